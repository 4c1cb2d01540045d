/*
 * Reads a caller identity from the ORG and USER headers and keeps it in the request context under
 * a key no other package names. OrgUserFromRequest parses ORG with ParseOrg and requires a
 * non-empty USER. WithUser stores the pair, and OrgUserFrom reads it back. Middleware adds the
 * identity only when parsing succeeds, and always passes the request on.
 */
#include "kit/auth/naive/naive.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace kit::auth::naive {
namespace {

// The package's private context key.
constexpr std::string_view kKey = "kit.auth.naive.keyType";

bool ParseOrg(std::string_view s, int64_t* out) {
  // A single '+' is allowed, but "+-5" is refused, because from_chars would otherwise read the
  // "-5" left after the '+'.
  if (!s.empty() && s.front() == '+') {  // from_chars takes '-' but not '+'
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be consumed: "12x" fails, and so does a value past int64 range (ec is
  // result_out_of_range).
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

kit::gerr::Result<OrgUser> OrgUserFromRequest(const httplib::Request& req) {
  const std::string org = req.get_header_value("ORG");
  if (org.empty()) return kit::gerr::Fail("empty org");
  OrgUser id;
  if (!ParseOrg(org, &id.Org)) return kit::gerr::Fail("bad org: " + org);
  id.User = req.get_header_value("USER");
  if (id.User.empty()) return kit::gerr::Fail("empty user");
  return id;
}

kit::ctx::Context WithUser(const kit::ctx::Context& ctx, int64_t org, std::string user) {
  return ctx.WithValue(std::string(kKey), OrgUser{org, std::move(user)});
}

const OrgUser* OrgUserFrom(const kit::ctx::Context& ctx) { return ctx.ValueAs<OrgUser>(kKey); }

kit::http::Middleware Middleware() {
  return [](kit::http::Exchange& ex, const kit::http::Next& next) {
    if (auto id = OrgUserFromRequest(ex.req)) ex.ctx = WithUser(ex.ctx, id->Org, std::move(id->User));
    next(ex);
  };
}

}  // namespace kit::auth::naive
