#pragma once
// The repository's CMDB: instances of named objects held in memory, searched
// with the query operators the system's client sends. Thread-safe: every
// operation takes the one mutex.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tools::repository {

using Json = nlohmann::ordered_json;

// Reply codes the client knows by number.
inline constexpr int kInstanceNotFound = 133116;
inline constexpr int kInstanceAlreadyExists = 133126;
// Reply codes of this server only (outside the client's table).
inline constexpr int kObjectNotFound = 40400;
inline constexpr int kBadRequest = 40000;

struct StoreReply {
  int code = 0;
  std::string message;
  Json data;  // null when there is none
};

class Store {
 public:
  // `objects`: {"<object>": [instance, ...]}; `unique`: {"<object>": "<key>"}.
  // Known objects are "ReleasePackage", "CUSTOMER", "ORGPOOL" and every object
  // named in `objects`.
  Store(const Json& objects, const Json& unique);

  // `options`: {"page", "page_size", "query", "fields"}. Query: every key must
  // match; a scalar equals (or is contained in an array field), {"$in": [...]}
  // matches a scalar in the list or an array sharing a member, "$or" takes a
  // list of sub-queries; a missing field never matches. "fields" keeps
  // instanceId and the requested keys that exist.
  StoreReply Search(const std::string& object, const Json& options) const;
  StoreReply Create(const std::string& object, Json record);
  StoreReply Update(const std::string& object, const std::string& id, const Json& record);
  Json Dump() const;

  static bool Matches(const Json& record, const Json& query);

 private:
  std::string NextId();

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::vector<Json>> objects_;
  std::map<std::string, std::string> unique_;
  unsigned long long next_id_ = 1;
};

}  // namespace tools::repository
