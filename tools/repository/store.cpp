/*
 * Keeps CMDB object instances in memory, one JSON array per object name, behind a single mutex.
 * Search filters with Matches, then pages and can project fields. Create enforces a per-object
 * unique key and assigns a fresh instanceId, and Update merges fields into the instance with that
 * id. Each call returns a StoreReply whose code, message and data the server puts into its reply
 * envelope.
 */
#include "tools/repository/store.h"

#include <fmt/format.h>

#include <algorithm>

namespace tools::repository {
namespace {

constexpr int kMaxPageSize = 3000;
constexpr int kDefaultPageSize = 20;

// An array field matches when any element equals the value: {"tags":["a","b"]} matches "b".
bool ContainsOrEquals(const Json& field, const Json& value) {
  if (field.is_array()) return std::find(field.begin(), field.end(), value) != field.end();
  return field == value;
}

bool MatchesIn(const Json& field, const Json& list) {
  // A $in that is not an array matches nothing.
  if (!list.is_array()) return false;
  for (const Json& v : list) {
    if (ContainsOrEquals(field, v)) return true;
  }
  return false;
}

int IntOr(const Json& j, const char* key, int fallback) {
  auto it = j.find(key);
  // Only integer JSON values count, so a page given as "2" falls back to the default.
  if (it == j.end() || !it->is_number_integer()) return fallback;
  return it->get<int>();
}

}  // namespace

Store::Store(const Json& objects, const Json& unique) {
  // These three objects exist even when the seed names none of them, so searches on them find an
  // empty list rather than kObjectNotFound.
  for (const char* name : {"ReleasePackage", "CUSTOMER", "ORGPOOL"}) objects_[name];
  if (objects.is_object()) {
    for (const auto& [name, list] : objects.items()) {
      // Created before the array check, so a seed entry whose value is not an array still
      // registers an empty object.
      auto& stored = objects_[name];
      if (!list.is_array()) continue;
      for (Json record : list) {
        if (!record.is_object()) continue;
        // Seed records keep their own instanceId; NextId is drawn only for those without one.
        if (!record.contains("instanceId")) record["instanceId"] = NextId();
        stored.push_back(std::move(record));
      }
    }
  }
  if (unique.is_object()) {
    for (const auto& [name, key] : unique.items()) {
      if (key.is_string()) unique_[name] = key.get<std::string>();
    }
  }
}

// The counter in 24 zero-padded hex digits: 26 gives "00000000000000000000001a".
std::string Store::NextId() { return fmt::format("{:024x}", next_id_++); }

bool Store::Matches(const Json& record, const Json& query) {
  // Every key of the query must hold; a query that is not an object matches every record.
  if (!query.is_object()) return true;
  for (const auto& [key, want] : query.items()) {
    if (key == "$or") {
      if (!want.is_array()) return false;
      bool any = false;
      // $or needs at least one sub-query to match, so an empty $or array matches no record.
      for (const Json& sub : want) any = any || Matches(record, sub);
      if (!any) return false;
      continue;
    }
    auto field = record.find(key);
    // A field the record lacks fails the match even when the wanted value is null.
    if (field == record.end()) return false;
    if (want.is_object() && want.contains("$in")) {
      if (!MatchesIn(*field, want["$in"])) return false;
    } else if (!ContainsOrEquals(*field, want)) {
      return false;
    }
  }
  return true;
}

StoreReply Store::Search(const std::string& object, const Json& options) const {
  const int page = std::max(1, IntOr(options, "page", 1));
  int page_size = IntOr(options, "page_size", kDefaultPageSize);
  // Zero or negative sizes get the default of 20, and larger ones are capped at 3000.
  if (page_size <= 0) page_size = kDefaultPageSize;
  page_size = std::min(page_size, kMaxPageSize);
  const Json query = options.value("query", Json::object());
  const Json fields = options.value("fields", Json::object());

  std::lock_guard lock(mu_);
  auto it = objects_.find(object);
  if (it == objects_.end()) return {kObjectNotFound, "object not found: " + object, nullptr};
  std::vector<const Json*> found;
  for (const Json& record : it->second) {
    if (Matches(record, query)) found.push_back(&record);
  }
  Json list = Json::array();
  // Page 2 with size 20 takes matches 20 to 39; total still counts every match.
  const size_t first = static_cast<size_t>(page - 1) * page_size;
  for (size_t i = first; i < found.size() && i < first + page_size; ++i) {
    const Json& record = *found[i];
    if (!fields.is_object() || fields.empty()) {
      list.push_back(record);
      continue;
    }
    Json projected = Json::object();
    // A projection always carries instanceId, even when fields does not ask for it.
    projected["instanceId"] = record.value("instanceId", "");
    for (const auto& [key, on] : fields.items()) {
      if (on == true && record.contains(key)) projected[key] = record[key];
    }
    list.push_back(std::move(projected));
  }
  Json data = {{"page", page}, {"page_size", page_size}, {"total", found.size()}, {"list", std::move(list)}};
  return {0, "", std::move(data)};
}

StoreReply Store::Create(const std::string& object, Json record) {
  if (!record.is_object()) return {kBadRequest, "instance must be an object", nullptr};
  std::lock_guard lock(mu_);
  auto it = objects_.find(object);
  if (it == objects_.end()) return {kObjectNotFound, "object not found: " + object, nullptr};
  // Uniqueness is checked only when the new record has the key; a record without it is always
  // accepted.
  if (auto key = unique_.find(object); key != unique_.end() && record.contains(key->second)) {
    for (const Json& existing : it->second) {
      if (existing.contains(key->second) && existing[key->second] == record[key->second]) {
        return {kInstanceAlreadyExists, "InstanceAlreadyExists", nullptr};
      }
    }
  }
  // Any instanceId the caller sent is replaced.
  record["instanceId"] = NextId();
  it->second.push_back(record);
  return {0, "", record};
}

StoreReply Store::Update(const std::string& object, const std::string& id, const Json& record) {
  if (!record.is_object()) return {kBadRequest, "instance must be an object", nullptr};
  std::lock_guard lock(mu_);
  auto it = objects_.find(object);
  // An unknown object is reported as InstanceNotFound here, unlike Search and Create.
  if (it == objects_.end()) return {kInstanceNotFound, "InstanceNotFound", nullptr};
  for (Json& existing : it->second) {
    if (existing.value("instanceId", "") != id) continue;
    for (const auto& [k, v] : record.items()) {
      // instanceId cannot be changed; the other members overwrite or add, and members absent from
      // the update are kept.
      if (k != "instanceId") existing[k] = v;
    }
    return {0, "", existing};
  }
  return {kInstanceNotFound, "InstanceNotFound", nullptr};
}

Json Store::Dump() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  // A copy taken under the lock, so it reflects one consistent moment.
  for (const auto& [name, list] : objects_) out[name] = list;
  return out;
}

}  // namespace tools::repository
