/*
 * Answers questions about a decoded host list and converts HostConfig to and from the
 * hostConfig.json text; decoding reads each field through jsonfields::Fields, so the first
 * mistyped value stops the decode with an error naming its key.
 */
#include "internal/storage/host_config.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/storage/json_fields.h"

namespace internal::storage {

using kit::gerr::Error;
using kit::gerr::Result;
using nlohmann::json;
using nlohmann::ordered_json;

// A list that is null or holds a single host is not a cluster.
bool HostConfig::IsCluster() const { return ClusterSize() > 1; }

std::size_t HostConfig::ClusterSize() const { return HostConfigList ? HostConfigList->size() : 0; }

const SingleHostConfig* HostConfig::FindSingleHostConfigByIp(std::string_view ip) const {
  if (!HostConfigList) return nullptr;
  for (const auto& host : *HostConfigList)
    if (host.Ip == ip) return &host;
  return nullptr;
}

SingleHostConfig* HostConfig::FindSingleHostConfigByIp(std::string_view ip) {
  // The mutable overload reuses the const search; the cast only drops the const that the search
  // added.
  return const_cast<SingleHostConfig*>(std::as_const(*this).FindSingleHostConfigByIp(ip));
}

std::vector<std::string> HostConfig::Hosts() const {
  std::vector<std::string> ips;
  if (HostConfigList)
    for (const auto& host : *HostConfigList) ips.push_back(host.Ip);
  return ips;
}

namespace {

// ordered_json keeps insertion order, so the keys come out in struct order; the password is
// written as it is stored.
ordered_json ToJson(const SingleHostConfig& host) {
  ordered_json out = ordered_json::object();
  out["id"] = host.Id;
  out["ip"] = host.Ip;
  out["port"] = host.Port;
  out["username"] = host.Username;
  out["auth"] = host.Auth;
  out["password"] = host.Password;
  out["key_file"] = host.KeyFile;
  return out;
}

Result<SingleHostConfig> SingleFromJson(const json& in) {
  SingleHostConfig host;
  // A null entry inside the list is refused, whereas a null field within an entry just leaves that
  // field empty.
  if (in.is_null()) return std::unexpected(Error("host_config_list: a host entry is null"));
  if (!in.is_object()) return std::unexpected(Error("host_config_list: a host entry is not an object"));
  jsonfields::Fields fields(in);
  fields.Text("id", host.Id)
      .Text("ip", host.Ip)
      .Int("port", host.Port)
      .Text("username", host.Username)
      .Text("auth", host.Auth)
      .Text("password", host.Password)
      .Text("key_file", host.KeyFile);
  if (auto ok = fields.Done(); !ok) return std::unexpected(ok.error());
  return host;
}

}  // namespace

std::string EncodeHostConfig(const HostConfig& config) {
  ordered_json out = ordered_json::object();
  if (config.HostConfigList) {
    out["host_config_list"] = ordered_json::array();
    for (const auto& host : *config.HostConfigList) out["host_config_list"].push_back(ToJson(host));
  } else {
    // A never-filled list is written as null so that decoding restores an empty optional, not an
    // empty vector.
    out["host_config_list"] = nullptr;
  }
  out["master"] = config.Master;
  out["slave"] = config.Slave;
  out["arbiter"] = config.Arbiter;
  return jsonfields::Dump(out);
}

Result<HostConfig> DecodeHostConfig(std::string_view text) {
  auto doc = jsonfields::ParseObject(text);
  if (!doc) return std::unexpected(doc.error());
  HostConfig config;
  // The text null decodes to a default record with no list.
  if (doc->is_null()) return config;
  // An absent or null host_config_list leaves the optional empty; [] yields an engaged empty list.
  if (auto it = doc->find("host_config_list"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(Error("host_config_list: not a list"));
    config.HostConfigList.emplace();
    for (const auto& entry : *it) {
      auto host = SingleFromJson(entry);
      // The first bad entry fails the whole decode; no partial list is returned.
      if (!host) return std::unexpected(host.error());
      config.HostConfigList->push_back(std::move(*host));
    }
  }
  jsonfields::Fields fields(*doc);
  fields.Text("master", config.Master).Text("slave", config.Slave).Text("arbiter", config.Arbiter);
  if (auto ok = fields.Done(); !ok) return std::unexpected(ok.error());
  return config;
}

}  // namespace internal::storage
