#pragma once
// Caller identity from the ORG and USER request headers, stored in the
// request context as an OrgUser.
//
// The headers are not checked against anything: the identity is whatever the
// client sends. Never use it for authorisation.

#include <httplib.h>

#include <cstdint>
#include <string>

#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "kit/http/engine.h"

namespace kit::auth::naive {

struct OrgUser {
  int64_t Org = 0;
  std::string User;
};

// Tests, in this order: ORG empty or absent -> "empty org"; ORG not a decimal
// 64-bit integer (optional sign) -> "bad org: <value>"; USER empty or absent
// -> "empty user". Header names are matched without regard to case.
kit::gerr::Result<OrgUser> OrgUserFromRequest(const httplib::Request& req);

// A child of `ctx` carrying OrgUser{org, user}.
kit::ctx::Context WithUser(const kit::ctx::Context& ctx, int64_t org, std::string user);

// The stored identity, or null (for tests and diagnostics).
const OrgUser* OrgUserFrom(const kit::ctx::Context& ctx);

// For each request: when OrgUserFromRequest succeeds, the request context
// becomes WithUser of it. Never rejects, answers or logs anything.
kit::http::Middleware Middleware();

}  // namespace kit::auth::naive
