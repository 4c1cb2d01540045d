/*
 * Converts the CMDB records to and from JSON by hand. Each record type has a static table of JSON
 * key and member pointer pairs; WriteRecord walks it to write members in table order, and
 * ReadRecord walks it to fill them. List replies read page, page_size and total through GetInt,
 * which checks each against the range of the field it fills. Decoding failures are thrown as
 * nlohmann json exceptions, as the library's typed conversions would throw them.
 */
#include "internal/cmdb/types.h"

#include <fmt/format.h>

#include <limits>

namespace internal::cmdb {
namespace {

// A text member when present; a present member of another type fails the
// decoding, as it would for the typed record.
void GetText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A null member counts as absent and the field keeps its old value; a number or object throws
  // from get<std::string>.
  if (it != j.end() && !it->is_null()) out = it->get<std::string>();
}

template <class T>
void GetInt(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Floats and numeric strings throw instead of being truncated or parsed.
  if (!it->is_number_integer()) {
    throw nlohmann::json::type_error::create(302, fmt::format("{} must be an integer", key), &*it);
  }
  const int64_t v = it->get<int64_t>();
  // Checked against T's own limits, so a total of 3000000000 throws for
  // ReleasePackageInstanceList's int32_t Total but would fit an int64_t field.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    throw nlohmann::json::out_of_range::create(406, fmt::format("{} out of range", key), &*it);
  }
  out = static_cast<T>(v);
}

void RequireObject(const nlohmann::json& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
}

// The JSON key of each text member, in the order the record is written.
template <class T>
using TextMembers = std::vector<std::pair<const char*, std::string T::*>>;

// Overloaded on the record's pointer type only so that the templates can pick the right table; the
// pointer is never dereferenced.
const TextMembers<ReleasePackageInstance>& MembersOf(const ReleasePackageInstance*) {
  using R = ReleasePackageInstance;
  static const TextMembers<R> kMembers = {
      {"instanceId", &R::InstanceId},   {"name", &R::Name},           {"packageName", &R::PackageName},
      {"versionName", &R::VersionName}, {"packageId", &R::PackageId}, {"versionId", &R::VersionId},
      {"downloadUrl", &R::DownloadUrl}, {"changeLog", &R::ChangeLog}, {"group", &R::Group}};
  return kMembers;
}

// InstanceId belongs to RegularInstance; its member pointer converts implicitly to one of the
// derived type.
const TextMembers<OrgPoolInstance>& MembersOf(const OrgPoolInstance*) {
  using R = OrgPoolInstance;
  static const TextMembers<R> kMembers = {
      {"instanceId", &R::InstanceId}, {"name", &R::Name}, {"version", &R::Version}, {"install_date", &R::InstallDate}};
  return kMembers;
}

const TextMembers<CustomerInstance>& MembersOf(const CustomerInstance*) {
  using R = CustomerInstance;
  static const TextMembers<R> kMembers = {{"instanceId", &R::InstanceId},
                                          {"name", &R::Name},
                                          {"ORG", &R::Org},
                                          {"version", &R::Version},
                                          {"install_date", &R::InstallDate}};
  return kMembers;
}

// Writes the members in order; the first `always` ones even when empty.
template <class J, class T>
void WriteRecord(J& j, const T& r, size_t always) {
  // Starts from an empty object, so anything already in j is dropped.
  j = J::object();
  const auto& members = MembersOf(&r);
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& v = r.*(members[i].second);
    // With always = 2 and an empty record, instanceId and name are still written as "" while an
    // empty version is left out, since those two keys come first in both tables.
    if (i < always || !v.empty()) j[members[i].first] = v;
  }
}

template <class T>
void ReadRecord(const nlohmann::json& j, T& r) {
  // A null value leaves the record as it was instead of failing.
  if (j.is_null()) return;
  RequireObject(j);
  for (const auto& [key, member] : MembersOf(&r)) GetText(j, key, r.*member);
}

template <class L>
void ReadListMeta(const nlohmann::json& j, L& l) {
  RequireObject(j);
  GetInt(j, "page", l.Page);
  GetInt(j, "page_size", l.PageSize);
  GetInt(j, "total", l.Total);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ListOptions& o) {
  j = nlohmann::ordered_json::object();
  // Zero means unset, so a request for page 0 goes out with no page member at all.
  if (o.page != 0) j["page"] = o.page;
  if (o.page_size != 0) j["page_size"] = o.page_size;
  if (!o.query.empty()) j["query"] = o.query.Json();
  if (!o.fields.empty()) j["fields"] = o.fields.Json();
  if (!o.sort.empty()) j["sort"] = o.sort.Json();
}

std::string apiResponse::String() const { return fmt::format("code {}, message {}, error {}", code, message, error); }

void to_json(nlohmann::json& j, const ReleasePackageInstance& r) { WriteRecord(j, r, 0); }
void to_json(nlohmann::ordered_json& j, const ReleasePackageInstance& r) { WriteRecord(j, r, 0); }
void from_json(const nlohmann::json& j, ReleasePackageInstance& r) { ReadRecord(j, r); }

void from_json(const nlohmann::json& j, ReleasePackageInstanceList& l) {
  // A null "data" leaves the list empty with zero total, which the release paging sees as nothing
  // to fetch.
  if (j.is_null()) return;
  ReadListMeta(j, l);
  if (auto it = j.find("list"); it != j.end() && !it->is_null())
    l.List = it->get<std::vector<ReleasePackageInstance>>();
}

void from_json(const nlohmann::json& j, InterfaceList& l) {
  if (j.is_null()) return;
  ReadListMeta(j, l);
  if (auto it = j.find("list"); it != j.end() && !it->is_null()) {
    // Checked here because assign would otherwise take an object's values or a lone scalar as the
    // list, since nlohmann iterates both.
    if (!it->is_array()) throw nlohmann::json::type_error::create(302, "list must be an array", &*it);
    l.List.assign(it->begin(), it->end());
  }
}

// "instanceId" and "name" are always written.
void to_json(nlohmann::ordered_json& j, const OrgPoolInstance& r) { WriteRecord(j, r, 2); }
void from_json(const nlohmann::json& j, OrgPoolInstance& r) { ReadRecord(j, r); }
void to_json(nlohmann::ordered_json& j, const CustomerInstance& r) { WriteRecord(j, r, 2); }
void from_json(const nlohmann::json& j, CustomerInstance& r) { ReadRecord(j, r); }

}  // namespace internal::cmdb
