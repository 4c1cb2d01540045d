#pragma once
// Lookup of a named service of the platform: one instance chosen at random by
// weight (get_service) or all instances (get_all_service). Answers come from
// the local name-service agent, or from the mock file named by
// VANTREL_NAME_SERVICE_MOCK (read again at every fetch, never cached).
//
// Agent answers are cached per name: a cached answer at most 5 seconds old is
// used without asking the agent, and a cached answer of any age stands in
// when the agent cannot be asked. A NameService is safe to use from several
// threads; its cache lock is never held across socket or file work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vesk_sdk/common/error.h"
#include "vesk_sdk/name_service/agent_client.h"
#include "vesk_sdk/name_service/service_entry.h"

namespace vesk_sdk::name_service {

inline constexpr const char* kMockEnv = "VANTREL_NAME_SERVICE_MOCK";
inline constexpr std::string_view kGetNameServiceError = "get name service error";
inline constexpr std::string_view kGetClientFromServiceError = "get client from service error";
inline constexpr std::string_view kNoHostsError = "get host list length error,len=0";

// Unix time in milliseconds.
using Clock = std::function<std::int64_t()>;

struct Options {
  AgentExchange agent;  // socket path and I/O bound
  Clock clock;          // defaults to the system clock
  Draw draw;            // defaults to a per-thread generator seeded by the OS
};

class NameService {
 public:
  explicit NameService(Options options = {});

  common::Result<ServiceHost> get_service(std::string_view caller, std::string_view name);
  common::Result<ServiceHostList> get_all_service(std::string_view caller, std::string_view name);
  // One answer from the mock file or the agent; an agent answer is cached.
  common::Result<ServiceEntry> fetch_service(std::string_view caller, std::string_view name);

 private:
  std::optional<ServiceEntry> Cached(std::string_view name);
  std::int64_t NowMs() const { return options_.clock(); }

  Options options_;
  std::mutex cache_mutex_;
  std::unordered_map<std::string, ServiceEntry> cache_;  // guarded by cache_mutex_
};

// The process-wide lookups, on the agent's fixed socket path.
common::Result<ServiceHost> get_service(std::string_view caller, std::string_view name);
common::Result<ServiceHostList> get_all_service(std::string_view caller, std::string_view name);

}  // namespace vesk_sdk::name_service
