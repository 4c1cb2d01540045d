#pragma once
// Records of the repository's CMDB as they travel in JSON: the search body,
// the reply envelope and the instance records of the three objects used.
// Members written "omitted when empty" are left out of the JSON then.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace internal::cmdb {

// A filter, field selection or sort: a JSON object, nested where an operator
// applies ("$in", "$or").
class QueryParams {
 public:
  QueryParams() : value_(nlohmann::ordered_json::object()) {}
  QueryParams(nlohmann::ordered_json value) : value_(std::move(value)) {}  // NOLINT

  QueryParams& Set(const std::string& key, nlohmann::ordered_json value) {
    value_[key] = std::move(value);
    return *this;
  }
  QueryParams& Delete(const std::string& key) {
    value_.erase(key);
    return *this;
  }
  bool empty() const { return value_.empty(); }
  const nlohmann::ordered_json& Json() const { return value_; }

 private:
  nlohmann::ordered_json value_;
};

// The body of a search.
struct ListOptions {
  int page = 0;
  int page_size = 0;
  QueryParams query;
  QueryParams fields;
  QueryParams sort;
};
void to_json(nlohmann::ordered_json& j, const ListOptions& o);

// The repository's reply envelope; "data" goes to the caller's target.
struct apiResponse {
  int64_t code = 0;
  std::string error;
  std::string message;
  // "code %d, message %s, error %s"
  std::string String() const;
};

struct ListMeta {
  int64_t Page = 0;
  int64_t PageSize = 0;
  int64_t Total = 0;
};

struct ReleasePackageInstance {
  std::string InstanceId = {};
  std::string Name = {};
  std::string PackageName = {};
  std::string VersionName = {};
  std::string PackageId = {};
  std::string VersionId = {};
  std::string DownloadUrl = {};
  std::string ChangeLog = {};
  std::string Group = {};

  const std::string& GetInstanceID() const { return InstanceId; }
  bool operator==(const ReleasePackageInstance&) const = default;
};
void to_json(nlohmann::json& j, const ReleasePackageInstance& r);
void to_json(nlohmann::ordered_json& j, const ReleasePackageInstance& r);
void from_json(const nlohmann::json& j, ReleasePackageInstance& r);

struct ReleasePackageInstanceList {
  int64_t Page = 0;
  int64_t PageSize = 0;
  int32_t Total = 0;
  std::vector<ReleasePackageInstance> List;

  ListMeta GetListMeta() const { return {Page, PageSize, Total}; }
  const std::vector<ReleasePackageInstance>& GetListValue() const { return List; }
};
void from_json(const nlohmann::json& j, ReleasePackageInstanceList& l);

// A search reply of plain JSON objects.
struct InterfaceList {
  int64_t Page = 0;
  int64_t PageSize = 0;
  int64_t Total = 0;
  std::vector<nlohmann::json> List;
};
void from_json(const nlohmann::json& j, InterfaceList& l);

struct RegularInstance {
  std::string InstanceId;  // "instanceId", always written (empty for a new record)
  const std::string& GetInstanceID() const { return InstanceId; }
};

struct OrgPoolInstance : RegularInstance {
  std::string Name;
  std::string Version;
  std::string InstallDate;
};
void to_json(nlohmann::ordered_json& j, const OrgPoolInstance& r);
void from_json(const nlohmann::json& j, OrgPoolInstance& r);

struct CustomerInstance : RegularInstance {
  std::string Name;
  std::string Org;  // "ORG"
  std::string Version;
  std::string InstallDate;
};
void to_json(nlohmann::ordered_json& j, const CustomerInstance& r);
void from_json(const nlohmann::json& j, CustomerInstance& r);

}  // namespace internal::cmdb
