#include "internal/cmdb/types.h"

#include <fmt/format.h>

#include <limits>

namespace internal::cmdb {
namespace {

template <class J>
void PutIfSet(J& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// A text member when present; a present member of another type fails the
// decoding, as it would for the typed record.
void GetText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<std::string>();
}

template <class T>
void GetInt(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_integer()) {
    throw nlohmann::json::type_error::create(302, fmt::format("{} must be an integer", key), &*it);
  }
  const int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    throw nlohmann::json::out_of_range::create(406, fmt::format("{} out of range", key), &*it);
  }
  out = static_cast<T>(v);
}

template <class J>
void ReleaseToJson(J& j, const ReleasePackageInstance& r) {
  j = J::object();
  PutIfSet(j, "instanceId", r.InstanceId);
  PutIfSet(j, "name", r.Name);
  PutIfSet(j, "packageName", r.PackageName);
  PutIfSet(j, "versionName", r.VersionName);
  PutIfSet(j, "packageId", r.PackageId);
  PutIfSet(j, "versionId", r.VersionId);
  PutIfSet(j, "downloadUrl", r.DownloadUrl);
  PutIfSet(j, "changeLog", r.ChangeLog);
  PutIfSet(j, "group", r.Group);
}

void RequireObject(const nlohmann::json& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ListOptions& o) {
  j = nlohmann::ordered_json::object();
  if (o.page != 0) j["page"] = o.page;
  if (o.page_size != 0) j["page_size"] = o.page_size;
  if (!o.query.empty()) j["query"] = o.query.Json();
  if (!o.fields.empty()) j["fields"] = o.fields.Json();
  if (!o.sort.empty()) j["sort"] = o.sort.Json();
}

std::string apiResponse::String() const { return fmt::format("code {}, message {}, error {}", code, message, error); }

void to_json(nlohmann::json& j, const ReleasePackageInstance& r) { ReleaseToJson(j, r); }
void to_json(nlohmann::ordered_json& j, const ReleasePackageInstance& r) { ReleaseToJson(j, r); }

void from_json(const nlohmann::json& j, ReleasePackageInstance& r) {
  if (j.is_null()) return;
  RequireObject(j);
  GetText(j, "instanceId", r.InstanceId);
  GetText(j, "name", r.Name);
  GetText(j, "packageName", r.PackageName);
  GetText(j, "versionName", r.VersionName);
  GetText(j, "packageId", r.PackageId);
  GetText(j, "versionId", r.VersionId);
  GetText(j, "downloadUrl", r.DownloadUrl);
  GetText(j, "changeLog", r.ChangeLog);
  GetText(j, "group", r.Group);
}

void from_json(const nlohmann::json& j, ReleasePackageInstanceList& l) {
  if (j.is_null()) return;
  RequireObject(j);
  GetInt(j, "page", l.Page);
  GetInt(j, "page_size", l.PageSize);
  GetInt(j, "total", l.Total);
  if (auto it = j.find("list"); it != j.end() && !it->is_null()) l.List = it->get<std::vector<ReleasePackageInstance>>();
}

void from_json(const nlohmann::json& j, InterfaceList& l) {
  if (j.is_null()) return;
  RequireObject(j);
  GetInt(j, "page", l.Page);
  GetInt(j, "page_size", l.PageSize);
  GetInt(j, "total", l.Total);
  if (auto it = j.find("list"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw nlohmann::json::type_error::create(302, "list must be an array", &*it);
    l.List.assign(it->begin(), it->end());
  }
}

void to_json(nlohmann::ordered_json& j, const OrgPoolInstance& r) {
  j = {{"instanceId", r.InstanceId}, {"name", r.Name}};
  PutIfSet(j, "version", r.Version);
  PutIfSet(j, "install_date", r.InstallDate);
}

void from_json(const nlohmann::json& j, OrgPoolInstance& r) {
  if (j.is_null()) return;
  RequireObject(j);
  GetText(j, "instanceId", r.InstanceId);
  GetText(j, "name", r.Name);
  GetText(j, "version", r.Version);
  GetText(j, "install_date", r.InstallDate);
}

void to_json(nlohmann::ordered_json& j, const CustomerInstance& r) {
  j = {{"instanceId", r.InstanceId}, {"name", r.Name}};
  PutIfSet(j, "ORG", r.Org);
  PutIfSet(j, "version", r.Version);
  PutIfSet(j, "install_date", r.InstallDate);
}

void from_json(const nlohmann::json& j, CustomerInstance& r) {
  if (j.is_null()) return;
  RequireObject(j);
  GetText(j, "instanceId", r.InstanceId);
  GetText(j, "name", r.Name);
  GetText(j, "ORG", r.Org);
  GetText(j, "version", r.Version);
  GetText(j, "install_date", r.InstallDate);
}

}  // namespace internal::cmdb
