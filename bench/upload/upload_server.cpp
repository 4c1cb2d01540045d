// The two servers of the upload benchmark (bench/upload.sh), one per process:
//
//   upload_server route7 DIR   merixd's engine and CreatorController; POST
//                              /offline/upload-pkg streams the multipart part
//                              "pkg" into a temporary file under DIR, as merixd
//                              does (the service behind it only checks the file)
//   upload_server bare DIR     a bare cpp-httplib server that writes the raw
//                              body of PUT /upload to a file under DIR in
//                              writes of 128 KiB, as a user would buffer it
//
// Each prints its port on the first line of standard output and serves until
// killed.

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "creator/creator_controller.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/http/engine.h"
#include "slog/context/context.h"

namespace {

// Only UploadOfflinePkg is called; it checks that the file is there.
class UploadOnlyService : public creator::CreatorService {
 public:
  using Ctx = creator::Context;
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
    auto size = std::filesystem::file_size(pkg.path, ec);
    if (ec) return kit::gerr::Fail("no uploaded file: " + ec.message());
    std::fprintf(stderr, "received %ju bytes\n", static_cast<uintmax_t>(size));
    return {};
  }
};

int Route7(const std::string& dir) {
  kit::http::Engine engine;
  engine.Use([](kit::http::Exchange& ex, const kit::http::Next& next) {
    ex.ctx = slog::context::WithLogger(ex.ctx, slog::NewNop());
    next(ex);
  });
  creator::CreatorController controller(slog::NewNop(), std::make_shared<UploadOnlyService>(), dir);
  controller.Register(engine);
  auto port = engine.BindToAnyPort("127.0.0.1");
  if (!port) {
    std::cerr << port.error().Text() << "\n";
    return 1;
  }
  std::cout << *port << std::endl;
  auto served = engine.ListenAfterBind();
  if (!served) std::cerr << served.error().Text() << "\n";
  return served ? 0 : 1;
}

int Bare(const std::string& dir) {
  constexpr size_t kBuffer = 128 << 10;
  httplib::Server server;
  server.Put("/upload", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string path = dir + "/bare-upload";
    kit::fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      res.status = 500;
      return;
    }
    uint64_t total = 0;
    std::string buffer;
    buffer.reserve(kBuffer);
    bool ok = reader([&](const char* data, size_t n) {
      total += n;
      buffer.append(data, n);
      if (buffer.size() < kBuffer) return true;
      const bool written = kit::fsx::WriteAll(fd.get(), buffer, path).has_value();
      buffer.clear();
      return written;
    });
    ok = ok && kit::fsx::WriteAll(fd.get(), buffer, path).has_value();
    ok = (fd.Close() == 0) && ok;
    ::unlink(path.c_str());
    std::fprintf(stderr, "received %ju bytes\n", static_cast<uintmax_t>(total));
    res.status = ok ? 200 : 500;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  std::cout << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: upload_server route7|bare DIR\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "route7") return Route7(argv[2]);
  if (mode == "bare") return Bare(argv[2]);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
