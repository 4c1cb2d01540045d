// The two servers of the upload benchmark (bench/upload.sh), one per process:
//
//   upload_server upload-pkg DIR   merixd's engine and CreatorController; POST
//                                  /offline/upload-pkg streams the multipart
//                                  part "pkg" into a temporary file under DIR,
//                                  as merixd does (the service behind it only
//                                  checks the file)
//   upload_server plain DIR        the receiver a user would write for the job:
//                                  one connection at a time, the raw body of
//                                  any request copied to a file under DIR with
//                                  read and write of 1 MiB
//
// Each prints its port on the first line of standard output and serves until
// killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "creator/creator_controller.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/http/engine.h"
#include "slog/context/context.h"
#include "tools/common/loopback.h"
#include "tools/common/server_startup.h"

namespace {

// Only UploadOfflinePkg is called; it checks that the file is there.
class UploadOnlyService : public creator::CreatorService {
 public:
  using Ctx = creator::Context;
  // Every method other than UploadOfflinePkg returns this failure, so any other call fails instead
  // of doing work.
  template <class T>
  static creator::Result<T> No() {
    return kit::gerr::Fail("not part of the benchmark");
  }
  creator::Result<message::CheckEnvResponse> CheckEnv(const Ctx&, const message::CheckEnvRequest&) override {
    return No<message::CheckEnvResponse>();
  }
  creator::Result<void> CheckEnvPreviousStep(const Ctx&) override { return No<void>(); }
  creator::Result<message::CheckOnlineModeResponse> CheckOnlineMode(const Ctx&) override {
    return No<message::CheckOnlineModeResponse>();
  }
  creator::Result<message::CreateCreatorResponse> CreateCreator(const Ctx&,
                                                                const message::CreateCreatorRequest&) override {
    return No<message::CreateCreatorResponse>();
  }
  creator::Result<message::CreateDownloaderResponse> CreateDownloader(
      const Ctx&, const message::CreateDownloaderRequest&) override {
    return No<message::CreateDownloaderResponse>();
  }
  creator::Result<message::CreateRunnerResponse> CreateRunner(const Ctx&,
                                                              const message::CreateRunnerRequest&) override {
    return No<message::CreateRunnerResponse>();
  }
  creator::Result<void> DeployReport(const Ctx&, const message::DeployReportRequest&) override { return No<void>(); }
  creator::Result<void> DeployVersion(const Ctx&, const message::DeployVersionRequest&) override { return No<void>(); }
  creator::Result<void> EnterStage(const Ctx&, const message::EnterStageRequest&) override { return No<void>(); }
  creator::Result<message::ExtractOfflinePkgResponse> ExtractOfflinePkg(
      const Ctx&, const message::ExtractOfflinePkgRequest&) override {
    return No<message::ExtractOfflinePkgResponse>();
  }
  creator::Result<message::GatherPackagesInfoResponse> GatherPackagesInfo(const Ctx&) override {
    return No<message::GatherPackagesInfoResponse>();
  }
  creator::Result<message::GetDownloadProgressResponse> GetDownloadProgress(
      const Ctx&, const message::GetDownloadProgressRequest&) override {
    return No<message::GetDownloadProgressResponse>();
  }
  creator::Result<message::VantrelInfo> GetVantrelLoginInfo(const Ctx&) override { return No<message::VantrelInfo>(); }
  creator::Result<message::GetRunnerProgressResponse> GetRunnerProgress(
      const Ctx&, const message::GetRunnerProgressRequest&) override {
    return No<message::GetRunnerProgressResponse>();
  }
  creator::Result<message::GetStatusesV2Response> GetStatusesV2(const Ctx&) override {
    return No<message::GetStatusesV2Response>();
  }
  creator::Result<message::GetUpgradePkgListResponse> GetUpgradePkgList(
      const Ctx&, const message::GetUpgradePkgListRequest&) override {
    return No<message::GetUpgradePkgListResponse>();
  }
  creator::Result<void> RetryDownloadComponent(const Ctx&, const message::RetryDownloadComponentRequest&) override {
    return No<void>();
  }
  creator::Result<void> RetryRunner(const Ctx&, const message::RetryRunnerRequest&) override { return No<void>(); }
  creator::Result<void> SubmitInstallInfo(const Ctx&, const message::SubmitInstallInfoRequest&) override {
    return No<void>();
  }
  creator::Result<void> TerminationCreator(const Ctx&, const message::TerminationCreatorRequest&) override {
    return No<void>();
  }
  creator::Result<void> UploadOfflinePkg(const Ctx&, const message::UploadOfflinePkgRequest&,
                                         const creator::UploadedFile& pkg) override {
    std::error_code ec;
    // The error_code overload reports a missing file in ec instead of throwing; the size is only
    // printed, and the file is never read.
    auto size = std::filesystem::file_size(pkg.path, ec);
    if (ec) return kit::gerr::Fail("no uploaded file: " + ec.message());
    std::fprintf(stderr, "received %ju bytes\n", static_cast<uintmax_t>(size));
    return {};
  }
};

int ServeUploadPkg(const std::string& dir) {
  kit::http::Engine engine;
  // Puts a logger that discards everything into each request's context before passing the request
  // on.
  engine.Use([](kit::http::Exchange& ex, const kit::http::Next& next) {
    ex.ctx = slog::context::WithLogger(ex.ctx, slog::NewNop());
    next(ex);
  });
  // The controller is given dir as the place for the uploaded part's temporary file.
  creator::CreatorController controller(slog::NewNop(), std::make_shared<UploadOnlyService>(), dir);
  controller.Register(engine);
  return tools::common::ServeOnFreeLoopbackPort(engine);
}

// 1 MiB: the size of the one buffer the plain receiver reuses for every read on every connection.
constexpr size_t kPlainChunk = 1 << 20;

// send may write only part of the text, so the loop drops what was sent and goes on, retrying on
// EINTR. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Any other
// error, or a zero return, gives false.
bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The value of header `name` (lower case, with its colon) in the request head,
// or "" when absent.
std::string HeaderValue(const std::string& lower_head, std::string_view name) {
  // The leading CRLF makes a match possible only at the start of a header line, so the request
  // line and names ending another header are skipped: "\r\ncontent-length: 42\r\n" matches,
  // "x-content-length:" does not.
  const auto at = lower_head.find("\r\n" + std::string(name));
  if (at == std::string::npos) return "";
  // Spaces after the colon are skipped, and the value runs to the next CRLF. The caller keeps the
  // CRLF that ends the last header by cutting the head two bytes into the blank line.
  const auto from = lower_head.find_first_not_of(' ', at + 2 + name.size());
  return lower_head.substr(from, lower_head.find("\r\n", from) - from);
}

// One request on `conn`: its body, of the announced Content-Length, goes to a
// file that is removed once complete. curl waits for "100 Continue" before it
// sends a large body, so the receiver answers an Expect header.
void ReceivePlain(int conn, const std::string& dir, std::vector<char>& buffer) {
  std::string head;
  size_t head_end = std::string::npos;
  // Reads until the blank line that ends the head. Body bytes that arrive in the same read stay in
  // head and are written first below. End of stream or a read error before the blank line drops
  // the request without an answer.
  while (head_end == std::string::npos) {
    const ssize_t n = ::read(conn, buffer.data(), buffer.size());
    if (n <= 0) return;
    head.append(buffer.data(), static_cast<size_t>(n));
    head_end = head.find("\r\n\r\n");
  }
  std::string lower = head.substr(0, head_end + 2);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // strtoull of a missing or unparsable value gives 0, and the request then succeeds only if no
  // body bytes came with the head.
  const uint64_t length = std::strtoull(HeaderValue(lower, "content-length:").c_str(), nullptr, 10);
  if (HeaderValue(lower, "expect:") == "100-continue" && !SendAll(conn, "HTTP/1.1 100 Continue\r\n\r\n")) return;

  // Every request reuses this one name, truncated on open, which works because connections are
  // handled one at a time.
  const std::string path = dir + "/plain-upload";
  kit::fsx::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) {
    SendAll(conn, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string_view early = std::string_view(head).substr(head_end + 4);
  uint64_t total = early.size();
  bool ok = kit::fsx::WriteAll(file.get(), early, path).has_value();
  // Each read is capped at the bytes still expected, so nothing past Content-Length is consumed.
  // EINTR retries; end of stream or an error leaves total short and fails the check below.
  while (ok && total < length) {
    const ssize_t n = ::read(conn, buffer.data(), std::min<uint64_t>(buffer.size(), length - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    ok = kit::fsx::WriteAll(file.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), path).has_value();
  }
  // Close comes first in the expression so it runs whatever the outcome. Success needs the close,
  // every write and exactly length bytes.
  ok = (file.Close() == 0) && ok && total == length;
  ::unlink(path.c_str());
  std::fprintf(stderr, "received %ju bytes\n", static_cast<uintmax_t>(total));
  SendAll(conn, ok ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                   : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

int ServePlain(const std::string& dir) {
  auto listener = tools::common::LoopbackSocket::Listen(16);
  if (!listener) {
    std::cerr << "listen: " << listener.error().Text() << std::endl;
    return 1;
  }
  // The port goes out before any connection is accepted, and endl flushes it so a reader of the
  // pipe sees it at once.
  std::cout << listener->Port() << std::endl;
  std::vector<char> buffer(kPlainChunk);
  // One connection at a time, forever. UniqueFd closes each connection at the end of its
  // iteration, after the response, and a failed accept is simply skipped.
  for (;;) {
    kit::fsx::UniqueFd conn(::accept4(listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) ReceivePlain(conn.get(), dir, buffer);
  }
}

}  // namespace

// Usage errors and unknown modes exit with 2; ServePlain returns, with 1, only when it cannot
// listen.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: upload_server upload-pkg|plain DIR\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "upload-pkg") return ServeUploadPkg(argv[2]);
  if (mode == "plain") return ServePlain(argv[2]);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
