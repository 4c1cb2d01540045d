/*
 * Implements the online/offline probe and the two info providers. CheckOnline splits "host:port",
 * resolves it with getaddrinfo and hands the address list to ConnectAny, which makes one
 * nonblocking connect per address under a single shared deadline and closes each socket at once.
 * OnlineInfoProvider fetches each layout file to a ".part" name and renames it into the conf
 * directory. It draws organisation numbers, checking them against CUSTOMER and reserving them in
 * ORGPOOL through the cmdb client. OfflineInfoProvider reads the stored number from storage
 * instead.
 */
#include "creator/infoprovider/infoprovider.h"
#include "kit/clock/local_time.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "internal/download/download.h"
#include "internal/edition/edition.h"
#include "internal/id/id.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"
#include "slog/context/context.h"

namespace creator::infoprovider {
namespace {

using kit::gerr::Error;
using kit::gerr::Fail;
using kit::gerr::Result;

// The number of draws GenerateOrg makes before it gives up.
constexpr int kOrgTries = 5;
// kCustomer and kOrgPool name the cmdb objects that GenerateOrg searches and writes; kOrgVersion
// is the Version written into each ORGPOOL record.
constexpr char kCustomer[] = "CUSTOMER";
constexpr char kOrgPool[] = "ORGPOOL";
constexpr char kOrgVersion[] = "merix";

// The local date as YYYY-MM-DD, written as InstallDate.
std::string Today() { return kit::clock::FormatLocal(std::chrono::system_clock::now(), "%Y-%m-%d"); }

// One connection attempt; nullopt when it was made.
std::optional<std::string> Connect(const addrinfo* ai, int timeoutMs) {
  // Nonblocking, so connect returns at once with EINPROGRESS and poll bounds the wait; UniqueFd
  // closes the socket on every return, including after success.
  kit::fsx::UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (s.get() < 0) return std::strerror(errno);
  // An immediate success, as a local address can give.
  if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) return std::nullopt;
  if (errno != EINPROGRESS) return std::strerror(errno);
  pollfd p{s.get(), POLLOUT, 0};
  int rc;
  // poll is retried after a signal interrupts it, each time with the same timeout.
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  // poll returning 0 means the timeout passed before the socket became writable.
  if (rc == 0) return "i/o timeout";
  if (rc < 0) return std::strerror(errno);
  // Writability alone does not mean success: SO_ERROR holds the outcome of the pending connect,
  // such as a refusal.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return std::strerror(err);
  return std::nullopt;
}

}  // namespace

Result<bool> CheckOnline(const std::string& addr, int timeoutSec) {
  if (addr.empty()) return Fail("creator.check_addr is empty: merixd runs offline");
  // Split at the last colon, so "[::1]:443" gives host "[::1]" and port "443"; the brackets are
  // then stripped to "::1".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("connect to " + addr + ": the address has no port");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host, as in ":8080", passes nullptr; without AI_PASSIVE, getaddrinfo then answers
  // loopback addresses.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail("connect to " + addr + ": look up " + host + ": " + gai_strerror(rc));
  }
  // Owns the resolved list, so it is freed on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::optional<std::chrono::milliseconds> limit;
  // Zero or a negative value leaves no limit.
  if (timeoutSec > 0) limit = std::chrono::seconds(timeoutSec);
  if (auto ok = ConnectAny(found, limit); !ok) return Fail("connect to " + addr + ": " + ok.error().Text());
  return true;
}

Result<void> ConnectAny(const addrinfo* addresses, std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  // Without a limit, the deadline is never read.
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  // This is the error returned when the list holds no address.
  std::string last = "no address";
  for (const addrinfo* ai = addresses; ai != nullptr; ai = ai->ai_next) {
    // -1 makes poll wait without bound.
    int timeoutMs = -1;
    if (limit) {
      // Recomputed before each address, so all attempts share one budget. With a 3 s limit and a
      // first address that times out, the second iteration finds left <= 0 and fails. ceil turns
      // 0.4 ms left into 1 rather than 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail("i/o timeout");
      // Clamped because poll takes an int.
      timeoutMs = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    }
    auto err = Connect(ai, timeoutMs);
    if (!err) return {};
    last = *err;
  }
  return Fail(last);
}

bool CheckOfflineInstallMode(const std::string& staticDir) {
  struct stat st {};
  // Any kind of entry named "logic" counts; stat follows symlinks, and any stat failure reads as
  // not offline.
  return ::stat(kit::path::Join({staticDir, "logic"}).c_str(), &st) == 0;
}

std::string LayoutDownloadUri(const std::string& downloadUrlPrefix, const std::string& layoutUriPrefix,
                              const std::string& edition) {
  // Slashes are not trimmed: "a/", "b" and "c" give "a//b/c".
  return downloadUrlPrefix + "/" + layoutUriPrefix + "/" + edition;
}

Result<void> OnlineInfoProvider::downloadFile(const std::string& name) const {
  // An empty prefix leaves "/layouts/<edition>", which no client can fetch.
  if (downloadUri_.find("://") == std::string::npos) {
    // Checked before any file is touched.
    return Fail("download.download_url_prefix in conf/conf.yaml is empty or not a URL (layouts from \"" + downloadUri_ +
                "\")");
  }
  const std::string path = kit::path::Join({confDir_, name});
  // Fetched to a name of its own: a failed fetch must not cost the layout in
  // place, and a stale part is never continued.
  const std::string part = path + ".part";
  // A part left by an earlier run is removed first, so the fetch starts from nothing.
  if (auto removed = internal::download::RemoveDownload(part); !removed) return removed;
  std::optional<Error> failure;
  // The callback keeps the error it is given, and that error is checked once Download returns.
  internal::download::Downloader().Download(
      part, downloadUri_ + "/" + name, nullptr,
      [&](const std::string&, int64_t, int64_t, const std::optional<Error>& err) { failure = err; });
  if (failure) {
    (void)internal::download::RemoveDownload(part);
    return Fail(*failure);
  }
  // The part sits in the same directory as its destination, so the rename replaces the old file in
  // one step.
  if (::rename(part.c_str(), path.c_str()) != 0) return Fail(kit::fsx::PosixError("rename", part, errno));
  // The part's validator record has nothing left to describe.
  return internal::download::RemoveDownload(part);
}

Result<void> OnlineInfoProvider::DownloadComponentsLayout() {
  std::vector<int> sizes;
  const std::string edition = internal::edition::CurrentEdition();
  // Any other edition fetches only new_components.yaml.
  if (edition == internal::edition::kPlenar) {
    sizes = {1, 3, 5, 7};
  } else if (edition == internal::edition::kKavro) {
    sizes = {1};
  }
  for (int n : sizes) {
    // The first failure returns; files already renamed into place stay.
    if (auto r = downloadFile("cluster-" + std::to_string(n) + ".yaml"); !r) return r;
  }
  return downloadFile("new_components.yaml");
}

Result<int64_t> OnlineInfoProvider::GenerateOrg(const kit::ctx::Context& ctx) {
  slog::LoggerPtr logger = slog::context::MustGetLogger(ctx);
  internal::cmdb::QueryParams fields;
  for (const char* f : {"InstanceId", "Name", "Org", "Version", "InstallDate"}) fields.Set(f, true);
  for (int attempt = 0; attempt < kOrgTries; ++attempt) {
    // A failure to draw ends GenerateOrg at once, with no further tries.
    auto drawn = internal::id::RandNum(minOrg_, maxOrg_);
    if (!drawn) return std::unexpected(drawn.error());
    const int64_t org = *drawn;
    nlohmann::json customer;
    // A customer found with this ORG means the number is taken.
    auto found = cmdbClient_->ListInstanceOne(
        ctx, kCustomer, internal::cmdb::QueryParams().Set("ORG", std::to_string(org)), fields, &customer);
    if (found) {
      logger->Errorf("generate org info [org={}] fail, org exist in {}", org, kCustomer);
      continue;
    }
    // Only "no such customer" makes the number free: a search that failed
    // says nothing about it, so the try fails.
    if (!found.error().Is(internal::cmdb::NotFoundInstance())) {
      logger->Errorf("generate org info [org={}] fail, {}", org, found.error().Text());
      continue;
    }
    // The free number is reserved by an ORGPOOL record whose Name is the number.
    internal::cmdb::OrgPoolInstance record;
    record.Name = std::to_string(org);
    record.Version = kOrgVersion;
    record.InstallDate = Today();
    auto created = cmdbClient_->CreateInstance(ctx, kOrgPool, record, nullptr);
    // A failed create is logged and another number is drawn.
    if (created) return org;
    logger->Errorf("generate org info [org={}] fail, {}", org, created.error().Text());
  }
  return Fail("can not generate org");
}

Result<void> OnlineInfoProvider::ReportCustomerInfo(const kit::ctx::Context& ctx, int64_t org) {
  internal::cmdb::CustomerInstance record;
  // A fresh UUID as the name, so repeated calls make distinct records.
  record.Name = internal::id::Uuid();
  record.Org = std::to_string(org);
  record.Version = internal::edition::CurrentEdition();
  record.InstallDate = Today();
  return cmdbClient_->CreateInstance(ctx, kCustomer, record, nullptr);
}

Result<int64_t> OfflineInfoProvider::GenerateOrg(const kit::ctx::Context&) {
  // No number stored yet (a fresh data directory) is the same as 0.
  auto stored = storage_->GetOrg();
  // Read errors other than "not exist" are returned as they are.
  if (!stored && !internal::storage::IsNotExist(stored.error())) return std::unexpected(stored.error());
  if (stored && *stored != 0) return *stored;
  // The draw is not written back, so while nothing is stored, two calls can answer different
  // numbers.
  return internal::id::RandNum(minOrg_, maxOrg_);
}

}  // namespace creator::infoprovider
