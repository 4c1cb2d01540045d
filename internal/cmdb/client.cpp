/*
 * Client for the configuration repository's open API. cmdbClient checks its settings, sends
 * search, create and update requests through openapiRequest, and decodes every reply with
 * HandleReply. releasePackageCmdbClient adapts it to ReleasePackageCmdbInterface and ignores the
 * context it is given. Its release queries page through the search, keep the highest version for
 * each requested name, and refuse names, groups or versions that are not plain tokens.
 * NewReleasePackageCmdbClient wires the two together.
 */
#include "internal/cmdb/client.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "internal/extends/extends.h"
#include "internal/http/request.h"
#include "internal/version/semver.h"

namespace internal::cmdb {
namespace {

using kit::gerr::Error;
using kit::gerr::Fail;
using kit::gerr::Result;

internal::http::Endpoint EndpointOf(const CmdbClientConfig& c) {
  // Aggregate order matters: access key, secret key, host, then gateway host must match the
  // Endpoint fields in that order.
  return {c.access_key, c.secret_key, c.host, c.gateway_host};
}

// A request without these cannot reach or convince the repository: name the
// setting rather than the transport's failure.
Result<void> CheckSettings(const CmdbClientConfig& c) {
  // Checked in order host, access key, secret key, and only the first empty one is reported;
  // gateway_host is not checked.
  for (const auto& [key, value] : {std::pair{"cmdb.host", &c.host}, std::pair{"cmdb.access_key", &c.access_key},
                                   std::pair{"cmdb.secret_key", &c.secret_key}}) {
    if (value->empty()) return Fail(fmt::format("{} is empty in conf/conf.yaml", key));
  }
  return {};
}

// Decodes the reply in two steps, so that the code counts even when "data"
// does not fit the target, then applies the reply rules.
template <class T>
Result<void> HandleReply(std::string_view op, const internal::http::Result& reply, T* target) {
  apiResponse resp;
  std::optional<Error> cause;
  bool has_code = false;
  nlohmann::json doc;
  // Any of these failures is only recorded as the cause, so the code can still be looked up below.
  if (auto decoded = reply.Into(doc); !decoded) {
    cause = decoded.error();
  } else if (!doc.is_object()) {
    cause = Error(reply.body);
  } else {
    // A member of the wrong type is a reply that does not decode; its error
    // text is the whole body, as for any reply that does not decode.
    bool fits = true;
    // A missing or null code leaves has_code false. Only an integer counts: 0 is accepted, while
    // "0" or 0.0 make the reply not fit.
    if (auto c = doc.find("code"); c != doc.end() && !c->is_null()) {
      if (c->is_number_integer()) {
        resp.code = c->get<int64_t>();
        has_code = true;
      } else {
        fits = false;
      }
    }
    // Message and error are optional, and each must be a string when present.
    for (auto [key, out] : {std::pair{"message", &resp.message}, std::pair{"error", &resp.error}}) {
      auto m = doc.find(key);
      if (m == doc.end() || m->is_null()) continue;
      if (m->is_string()) {
        *out = m->template get<std::string>();
      } else {
        fits = false;
      }
    }
    if (!fits) cause = Error(reply.body);
  }
  // A code that ErrorOfCode knows wins over any decode failure, and that shared error is returned
  // as is.
  if (const Error* known = ErrorOfCode(resp.code)) return Fail(*known);
  // A well-formed object without a numeric code is still a failure.
  if (!cause && !has_code) cause = Error("reply has no numeric code");
  if (!cause && target != nullptr) {
    try {
      // A missing data key leaves the target untouched and still succeeds. JSON targets take the
      // raw value by move; typed targets convert, and a conversion exception becomes a cause
      // carrying the body.
      if (auto d = doc.find("data"); d == doc.end()) {
      } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        *target = std::move(*d);
      } else {
        d->get_to(*target);
      }
    } catch (const nlohmann::json::exception&) {
      cause = Error(reply.body);
    }
  }
  // Success needs both no cause and code 0. A decoded reply with code 5 and no known error gives
  // "<op> failed: <resp.String()> <nil>".
  if (!cause && resp.code == 0) return {};
  return Fail(fmt::format("{} failed: {} {}", op, resp.String(), cause ? cause->Text() : "<nil>"));
}

std::string SearchPath(const std::string& object) {
  // For example, "ReleasePackage" gives "/cmdb_resource/object/ReleasePackage/instance/_search".
  return fmt::format("/cmdb_resource/object/{}/instance/_search", object);
}

// A name, group or version from the repository that will become part of a
// path or of a YAML line: plain characters only, never "." or "..".
bool PlainToken(const std::string& s, bool allow_plus) {
  // Dots are allowed inside a token, but "." or ".." alone is refused. "a/b" fails, and "1.2.3+b1"
  // passes only when allow_plus is set, as it is for versions.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || (allow_plus && c == '+');
    if (!ok) return false;
  }
  return true;
}

// True when a is of higher precedence than b; a version that is not a strict
// semantic version ranks below every valid one.
bool Newer(const ReleasePackageInstance& a, const ReleasePackageInstance& b) {
  auto va = internal::version::Semver::ParseStrict(a.VersionName);
  auto vb = internal::version::Semver::ParseStrict(b.VersionName);
  // If either side does not parse, a is newer only when a parsed and b did not. Two invalid
  // versions are equal, so neither is newer.
  if (!va || !vb) return va.has_value() && !vb.has_value();
  return va->Compare(*vb) > 0;
}

// Whether a release search goes on after `page` (answered by `list`, with
// `received` releases in all so far): while page times page size is below
// the total, whether the page held anything or not. A reply that is not the
// page asked for, or has no page size, cannot be paged on: unless the
// releases received already make the total, the search fails, naming it.
Result<bool> MorePages(int page, const ReleasePackageInstanceList& list, int64_t received) {
  // With total 250 and page size 100: page 1 (100 received) goes on, since 100 is below 250. Page
  // 2 goes on, since 200 is below 250. Page 3 stops here once 250 are received. If page 3 held
  // only 40, received is 240, and 3×100 is not below 250, so the search also stops.
  if (received >= list.Total) return false;
  if (list.Page != page || list.PageSize <= 0) {
    return Fail(fmt::format(
        "packages: the repository answered page {} of the release search as page {} of size {} with a total of {}; "
        "it does not page",
        page, list.Page, list.PageSize, list.Total));
  }
  int64_t seen = 0;
  // If page times size overflows, the product is beyond any total, so paging stops.
  if (__builtin_mul_overflow(list.Page, list.PageSize, &seen)) return false;
  return seen < list.Total;
}

}  // namespace

Result<void> cmdbClient::ListInstance(const std::string& object, const ListOptions& options,
                                      nlohmann::json* target) const {
  if (auto ok = CheckSettings(config_); !ok) return ok;
  auto reply = internal::http::openapiRequest(EndpointOf(config_)).Post(SearchPath(object)).Body(options).Do();
  return HandleReply("ListInstance", reply, target);
}

Result<void> cmdbClient::ListReleases(const ListOptions& options, ReleasePackageInstanceList* target) const {
  if (auto ok = CheckSettings(config_); !ok) return ok;
  auto reply =
      internal::http::openapiRequest(EndpointOf(config_)).Post(SearchPath("ReleasePackage")).Body(options).Do();
  return HandleReply("ListInstance", reply, target);
}

Result<void> cmdbClient::ListInterfaces(const std::string& object, const ListOptions& options,
                                        InterfaceList* target) const {
  if (auto ok = CheckSettings(config_); !ok) return ok;
  auto reply = internal::http::openapiRequest(EndpointOf(config_)).Post(SearchPath(object)).Body(options).Do();
  return HandleReply("ListInstance", reply, target);
}

Result<void> cmdbClient::CreateInstance(const std::string& object, const nlohmann::ordered_json& record,
                                        nlohmann::json* target) const {
  if (auto ok = CheckSettings(config_); !ok) return ok;
  auto reply = internal::http::openapiRequest(EndpointOf(config_))
                   .Post(fmt::format("/cmdb_resource/object/{}/instance", object))
                   .Body(record)
                   .Do();
  return HandleReply("CreateInstance", reply, target);
}

Result<void> cmdbClient::UpdateInstance(const std::string& object, const std::string& instance_id,
                                        const nlohmann::ordered_json& record) const {
  if (auto ok = CheckSettings(config_); !ok) return ok;
  auto reply = internal::http::openapiRequest(EndpointOf(config_))
                   .Put(fmt::format("/cmdb_resource/object/{}/instance/{}", object, instance_id))
                   .Body(record)
                   .Do();
  // A typed null pointer lets the template deduce T; HandleReply then skips the data key.
  nlohmann::json* no_target = nullptr;
  return HandleReply("UpdateInstance", reply, no_target);
}

Result<void> releasePackageCmdbClient::CreateInstance(const kit::ctx::Context&, const std::string& object,
                                                      const nlohmann::ordered_json& record, nlohmann::json* target) {
  return client_->CreateInstance(object, record, target);
}

Result<void> releasePackageCmdbClient::ListInstance(const kit::ctx::Context&, const std::string& object,
                                                    const ListOptions& options, nlohmann::json* target) {
  return client_->ListInstance(object, options, target);
}

Result<void> releasePackageCmdbClient::UpdateInstance(const kit::ctx::Context&, const std::string& object,
                                                      const std::string& instance_id,
                                                      const nlohmann::ordered_json& record) {
  return client_->UpdateInstance(object, instance_id, record);
}

Result<void> releasePackageCmdbClient::ListInstanceOne(const kit::ctx::Context&, const std::string& object,
                                                       const QueryParams& query, const QueryParams& fields,
                                                       nlohmann::json* target) {
  // A page size of 1 asks for only the first match. An empty list becomes the NotFoundInstance
  // error, not an empty success.
  ListOptions options{.page = 1, .page_size = 1, .query = query, .fields = fields, .sort = {}};
  InterfaceList list;
  if (auto r = client_->ListInterfaces(object, options, &list); !r) return r;
  if (list.List.empty()) return Fail(NotFoundInstance());
  if (target != nullptr) *target = std::move(list.List.front());
  return {};
}

Result<std::vector<ReleasePackageInstance>> releasePackageCmdbClient::queryReleasePackages(
    const QueryParams& query, const std::vector<std::string>& names) {
  QueryParams fields;
  // Restricts the reply to the five attributes the chosen releases need.
  for (const char* f : {"packageName", "versionName", "downloadUrl", "changeLog", "group"}) fields.Set(f, true);
  std::map<std::string, std::vector<ReleasePackageInstance>> groups;
  // Creating an empty group for every requested name lets missing names be found later and drops
  // releases of other names at the push below.
  for (const std::string& name : names) groups[name];

  int64_t received = 0;
  for (int page = 1;; ++page) {
    ReleasePackageInstanceList list;
    ListOptions options{.page = page, .page_size = kReleasePageSize, .query = query, .fields = fields, .sort = {}};
    // Any page's failure ends the whole search; releases already received are discarded.
    if (auto r = client_->ListReleases(options, &list); !r) return std::unexpected(r.error());
    received += static_cast<int64_t>(list.List.size());
    for (ReleasePackageInstance& item : list.List) {
      if (auto g = groups.find(item.PackageName); g != groups.end()) g->second.push_back(std::move(item));
    }
    if (auto more = MorePages(page, list, received); !more) {
      return std::unexpected(more.error());
    } else if (!*more) {
      break;
    }
    // The cap is checked after the more-pages test, so a search whose last page is exactly
    // maxPages_ still succeeds.
    if (page >= maxPages_) {
      return Fail(fmt::format(
          "packages: the release search still reports more after {} pages (page size {}, total {}); the repository "
          "does not advance",
          page, list.PageSize, list.Total));
    }
  }

  std::vector<std::string> missing;
  std::vector<ReleasePackageInstance> chosen;
  for (const std::string& name : names) {
    // A name listed twice in names yields its chosen release twice.
    const auto& group = groups[name];
    if (group.empty()) {
      missing.push_back(name);
      continue;
    }
    // The highest version; of equal ones the last in reply order.
    const ReleasePackageInstance* best = &group.front();
    for (const ReleasePackageInstance& r : group) {
      // Whenever best is not newer, r replaces it, so equal versions move best to the later one.
      // For 1.2.0, 1.10.0, 1.10.0, the third wins; among only invalid versions, the last wins.
      if (!Newer(*best, r)) best = &r;
    }
    chosen.push_back(*best);
  }
  if (!missing.empty()) {
    // All missing names are reported together, joined by ", ".
    return Fail(fmt::format("packages: {} not exist", internal::extends::String{", "}.Join(missing)));
  }
  // Group, name and version become directory names and deps.yaml lines.
  for (const ReleasePackageInstance& r : chosen) {
    // Only chosen releases are checked, and one unusable release fails the whole call.
    if (!PlainToken(r.PackageName, false) || !PlainToken(r.Group, false) || !PlainToken(r.VersionName, true)) {
      return Fail(fmt::format("packages: release {} {} has an unusable name, group or version (group {})",
                              r.PackageName, r.VersionName, r.Group));
    }
  }
  return chosen;
}

Result<std::vector<ReleasePackageInstance>> releasePackageCmdbClient::GetLatestReleasePackagesWithOrgEdition(
    const kit::ctx::Context&, const std::vector<std::string>& names, int64_t org, const std::string& edition) {
  QueryParams query;
  // Matches any requested name, an org list holding this org or "*", and an editions list holding
  // the edition.
  query.Set("packageName", {{"$in", names}});
  query.Set("orgList", {{"$in", {std::to_string(org), "*"}}});
  query.Set("editions", {{"$in", {edition}}});
  return queryReleasePackages(query, names);
}

Result<std::vector<ReleasePackageInstance>> releasePackageCmdbClient::GetReleasePackages(
    const kit::ctx::Context&, const std::vector<ReleasePackageInstance>& packages) {
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  std::vector<std::string> names;
  for (const ReleasePackageInstance& p : packages) {
    pairs.push_back({{"packageName", p.PackageName}, {"versionName", p.VersionName}});
    names.push_back(p.PackageName);
  }
  QueryParams query;
  // Asks for the exact name and version pairs. If two pairs share a name, both entries get the
  // highest returned version of that name.
  query.Set("$or", pairs);
  return queryReleasePackages(query, names);
}

std::shared_ptr<ReleasePackageCmdbInterface> NewReleasePackageCmdbClient(const CmdbClientConfig& config) {
  // The inner client is shared as const, and only its const request methods are called.
  return std::make_shared<releasePackageCmdbClient>(std::make_shared<const cmdbClient>(config));
}

}  // namespace internal::cmdb
