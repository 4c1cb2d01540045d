/*
 * Builds entries from agent replies and answers lookups from them. pick_host maps one draw onto a
 * host through the running weight sums, and list_hosts copies every host in order. Both stamp the
 * result with ResultCode, using the same reading they age-test with.
 */
#include "vesk_sdk/name_service/service_entry.h"

#include "vesk_sdk/name_service/ipv4.h"

namespace vesk_sdk::name_service {
namespace {

HostAddress AddressOf(const protos::vant_packet::HostMessage& host) {
  return HostAddress{FormatIpv4(host.address.value_or(0)), host.port.value_or(0)};
}

}  // namespace

// Weights 3, 0, 5 give cumulative 3, 3, 8 and total 8; a missing weight counts as 0.
ServiceEntry MakeAgentEntry(std::vector<protos::vant_packet::HostMessage> hosts, std::int64_t seq,
                            std::int64_t updated) {
  ServiceEntry entry;
  entry.seq = seq;
  entry.updated = updated;
  entry.cumulative.reserve(hosts.size());
  std::uint32_t sum = 0;
  for (const auto& h : hosts) {
    sum += h.weight.value_or(0);  // wraps modulo 2^32
    entry.cumulative.push_back(sum);
  }
  entry.total = sum;
  entry.hosts = std::move(hosts);
  return entry;
}

// Rounds toward negative infinity: -1500 gives -((1500 + 999) / 1000) = -2, while -1000 gives -1.
std::int64_t SecondsOf(std::int64_t now_ms) { return now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000); }

bool IsFresh(const ServiceEntry& entry, std::int64_t now_ms) {
  return SecondsOf(now_ms) - entry.updated < kFreshSeconds;
}

std::int64_t ResultCode(std::int64_t now_ms, std::int64_t seq) {
  // Brings the remainder into [0, 10000) for negative readings: -1 gives 9999. The reading 12345
  // with seq 7 gives 2352 << 32.
  const std::int64_t remainder = ((now_ms % 10000) + 10000) % 10000;
  const std::uint64_t low32 = (static_cast<std::uint64_t>(remainder) + static_cast<std::uint64_t>(seq)) & 0xFFFFFFFFu;
  return static_cast<std::int64_t>(low32 << 32);
}

std::optional<ServiceHost> pick_host(const ServiceEntry& entry, bool check_age, std::int64_t now_ms, const Draw& draw) {
  if (check_age && !IsFresh(entry, now_ms)) return std::nullopt;
  // For cumulative 3, 3, 8, draws 0 to 2 pick host 0 and draws 3 to 7 pick host 2, so a weight-0
  // host is never chosen. A total of 0 leaves i at 0.
  const std::uint32_t r = entry.total == 0 ? 0 : draw(entry.total);
  std::size_t i = 0;
  for (std::size_t k = 0; k < entry.cumulative.size(); ++k) {
    if (r < entry.cumulative[k]) {
      i = k;
      break;
    }
  }
  // Reached only when hosts is empty, because i stays 0 unless a running sum exceeds r.
  if (i >= entry.hosts.size()) return std::nullopt;
  HostAddress address = AddressOf(entry.hosts[i]);
  return ServiceHost{ResultCode(now_ms, entry.seq), std::move(address.ip), address.port};
}

std::optional<ServiceHostList> list_hosts(const ServiceEntry& entry, bool check_age, std::int64_t now_ms) {
  if (check_age && !IsFresh(entry, now_ms)) return std::nullopt;
  ServiceHostList list;
  list.code = ResultCode(now_ms, entry.seq);
  list.hosts.reserve(entry.hosts.size());
  for (const auto& h : entry.hosts) list.hosts.push_back(AddressOf(h));
  return list;
}

}  // namespace vesk_sdk::name_service
