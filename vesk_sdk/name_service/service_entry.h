#pragma once
// What one fetch knows about a service, and the two ways of answering from
// it: one host chosen at random by weight, or all hosts. The functions here
// are pure: the caller reads the clock once and passes the reading, so the
// age test and the result's code agree.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_sdk/protos/vant_packet/messages.h"

namespace vesk_sdk::name_service {

// Target of the module's error diagnostics.
inline constexpr std::string_view kDiagTarget = "vesk_sdk::name_service";

// An entry is fresh while it is at most this many seconds old.
inline constexpr std::int64_t kFreshSeconds = 6;

struct ServiceEntry {
  std::vector<protos::vant_packet::HostMessage> hosts;
  std::int64_t seq = 0;                   // the reply's seq, sign-extended; 0 in mock mode
  std::int64_t updated = 0;               // Unix seconds when the entry was built
  std::vector<std::uint32_t> cumulative;  // running weight sums modulo 2^32; empty in mock mode
  std::uint32_t total = 0;                // the last running sum; 0 in mock mode
};

struct ServiceHost {
  std::int64_t code = 0;
  std::string ip;
  std::uint32_t port = 0;
};

struct HostAddress {
  std::string ip;
  std::uint32_t port = 0;
};

struct ServiceHostList {
  std::int64_t code = 0;
  std::vector<HostAddress> hosts;
};

// Draws a uniform integer in [0, total); only called with total > 0.
using Draw = std::function<std::uint32_t(std::uint32_t total)>;

// An entry of an agent reply: hosts in reply order with their running sums.
ServiceEntry MakeAgentEntry(std::vector<protos::vant_packet::HostMessage> hosts, std::int64_t seq,
                            std::int64_t updated);

// Unix seconds of a Unix-milliseconds reading (rounded down).
std::int64_t SecondsOf(std::int64_t now_ms);

// Fresh while less than six seconds old; a clock that went back keeps it fresh.
bool IsFresh(const ServiceEntry& entry, std::int64_t now_ms);

// The code of a result: (now_ms mod 10000 + seq) mod 2^32 in the upper half of
// a signed 64-bit number. Negative whenever bit 31 of that sum is set.
std::int64_t ResultCode(std::int64_t now_ms, std::int64_t seq);

// One host, chosen with probability weight / total (the first when every
// weight is 0 or in mock mode). Nothing when check_age is set and the entry is
// stale, or when there is no host.
std::optional<ServiceHost> pick_host(const ServiceEntry& entry, bool check_age, std::int64_t now_ms, const Draw& draw);

// Every host in order; an empty list for no hosts. Nothing only when
// check_age is set and the entry is stale.
std::optional<ServiceHostList> list_hosts(const ServiceEntry& entry, bool check_age, std::int64_t now_ms);

}  // namespace vesk_sdk::name_service
