/*
 * Answers service lookups in three stages: a cached agent answer young enough for the age test,
 * then a fresh fetch, then, only when the fetch fails, a cached answer of any age. fetch_service
 * reads the mock file when the environment variable holds valid UTF-8, and otherwise asks the
 * agent and stores the reply under cache_mutex_. That lock covers only map reads and writes. The
 * constructor fills in the default clock and draw, so later calls use both without checks. The
 * free functions share one instance that is built on first use.
 */
#include "vesk_sdk/name_service/name_service.h"

#include <cstdlib>
#include <random>

#include "vesk_sdk/common/diag.h"
#include "vesk_sdk/common/utf8.h"
#include "vesk_sdk/name_service/mock_file.h"

namespace vesk_sdk::name_service {
namespace {

std::int64_t SystemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Relies on total > 0, because total - 1 would wrap at 0; pick_host never calls draw when the
// entry's total is 0.
std::uint32_t SystemDraw(std::uint32_t total) {
  // Each thread seeds its own generator once from four random_device words, so draws need no lock.
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937(seed);
  }();
  return std::uniform_int_distribution<std::uint32_t>(0, total - 1)(generator);
}

}  // namespace

NameService::NameService(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = SystemNowMs;
  if (!options_.draw) options_.draw = SystemDraw;
}

// Returns a copy of the entry, so the lock is released before the caller tests the entry's age or
// picks from it.
std::optional<ServiceEntry> NameService::Cached(std::string_view name) {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(std::string(name));
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

common::Result<ServiceHost> NameService::get_service(std::string_view caller, std::string_view name) {
  // With the age test, an entry built at second 100 is used up to second 105; from second 106 on,
  // the code fetches instead.
  if (auto entry = Cached(name)) {
    if (auto host = pick_host(*entry, /*check_age=*/true, NowMs(), options_.draw)) return *host;
  }
  // A mock fetch leaves the cache untouched, so the cache only ever holds agent answers.
  auto fetched = fetch_service(caller, name);
  if (fetched) {
    if (auto host = pick_host(*fetched, /*check_age=*/false, NowMs(), options_.draw)) return *host;
    // When the fetch succeeds but yields no host, the lookup fails without falling back to the
    // cache.
    return common::Fail(std::string(kGetNameServiceError));
  }
  common::EmitError(kDiagTarget, "get error," + fetched.error().Text());
  // The fallback drops the age test, so a cached entry of any age can answer while the agent
  // cannot be reached.
  if (auto entry = Cached(name)) {
    if (auto host = pick_host(*entry, /*check_age=*/false, NowMs(), options_.draw)) return *host;
  }
  return common::Fail(std::string(kGetNameServiceError));
}

common::Result<ServiceHostList> NameService::get_all_service(std::string_view caller, std::string_view name) {
  if (auto entry = Cached(name)) {
    if (auto list = list_hosts(*entry, /*check_age=*/true, NowMs())) return *list;
  }
  auto fetched = fetch_service(caller, name);
  if (fetched) {
    // The fetched entry is age-tested too: a clock that jumped six seconds or
    // more since it was built makes this fail.
    if (auto list = list_hosts(*fetched, /*check_age=*/true, NowMs())) return *list;
    return common::Fail(std::string(kGetClientFromServiceError));
  }
  common::EmitError(kDiagTarget, "get name service from remote error:" + fetched.error().Text());
  if (auto entry = Cached(name)) {
    if (auto list = list_hosts(*entry, /*check_age=*/false, NowMs())) return *list;
  }
  return common::Fail(std::string(kGetNameServiceError));
}

// A mock entry sets only hosts and updated; with an empty cumulative and a total of 0, pick_host
// answers its first host.
common::Result<ServiceEntry> NameService::fetch_service(std::string_view caller, std::string_view name) {
  // An empty value counts as set: it names the file "", which cannot be read.
  const char* mock = std::getenv(kMockEnv);
  // A value that is not valid UTF-8 is ignored, and the lookup goes to the agent.
  if (mock != nullptr && common::IsValidUtf8(mock)) {
    auto hosts = read_mock_file(mock, name);
    if (!hosts) return std::unexpected(hosts.error());
    ServiceEntry entry;
    entry.hosts = std::move(*hosts);
    entry.updated = SecondsOf(NowMs());
    return entry;
  }

  auto reply = AskAgent(options_.agent, caller, name);
  if (!reply) return std::unexpected(reply.error());
  // An absent error_code counts as 0; any other value becomes the failure text as its decimal
  // number, e.g. "3".
  if (reply->error_code.value_or(0) != 0) return common::Fail(std::to_string(*reply->error_code));
  if (reply->host.empty()) return common::Fail(std::string(kNoHostsError));

  // An absent seq becomes 0; the clock is read again here to stamp the entry.
  ServiceEntry entry = MakeAgentEntry(std::move(reply->host), reply->seq.value_or(0), SecondsOf(NowMs()));
  {
    std::lock_guard lock(cache_mutex_);
    // Replaces any older entry for the same name; the lock is taken only after the socket exchange
    // has finished.
    cache_.insert_or_assign(std::string(name), entry);
  }
  return entry;
}

namespace {

NameService& Process() {
  // A function-local static is built on the first call, with thread-safe initialization, using
  // default Options.
  static NameService service;
  return service;
}

}  // namespace

common::Result<ServiceHost> get_service(std::string_view caller, std::string_view name) {
  return Process().get_service(caller, name);
}

common::Result<ServiceHostList> get_all_service(std::string_view caller, std::string_view name) {
  return Process().get_all_service(caller, name);
}

}  // namespace vesk_sdk::name_service
