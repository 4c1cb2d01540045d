// The offline intake as one process, for bench/offline_intake.sh:
//
//   offline_intake_driver intake WD PKG TMP          takes the archive PKG in
//       over the working directory WD through the upload route's intake
//       (OfflineIntake::UploadOfflinePkg), unpacking into TMP
//   offline_intake_driver kill-mid-swap WD PKG TMP   unpacks PKG into TMP and
//       runs the intake's staged copy over WD, and kills itself (SIGKILL)
//       halfway through the swaps
//   offline_intake_driver repair WD TMP              the start-up repair of
//       merixd: completes or undoes an intake cut short in WD, removes TMP
//
// The run served is an installation with the static directory WD/static.
// Exit status 0 on success; a failure is printed on standard error.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "creator/intake_journal.h"
#include "creator/offline_intake.h"
#include "creator/staged_copy.h"
#include "internal/creator/package_files.h"
#include "internal/untar/untar.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"
#include "slog/context/context.h"

namespace {

namespace fs = std::filesystem;

class InstallRun : public creator::IntakeRun {
 public:
  bool IsInstall() const override { return true; }
  PackageGroups Groups() const override {
    PackageGroups groups{.dir = "static", .names = {}};
    for (const char* g : internal::creator::kDownloaderClearedGroups) groups.names.emplace_back(g);
    return groups;
  }
  kit::gerr::Result<void> Begin() override { return {}; }
  void End() override {}
};

int Failed(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

int Intake(const std::string& pkg, const std::string& tmp) {
  creator::Config config;
  config.offline_tmp = tmp;
  config.offline_pkg_path = tmp + ".pkg";  // removed by a successful intake, as after an upload
  creator::OfflineIntake intake(config, "static", std::make_shared<InstallRun>());
  const auto ctx = slog::context::WithLogger(kit::ctx::Context(), slog::NewNop());
  auto taken = intake.UploadOfflinePkg(ctx, {"pkg.tar.gz", "application/gzip", pkg});
  return taken ? 0 : Failed(taken.error().Text());
}

// The number of changes the journal counts ("end N"), 0 when unknown.
size_t JournalChanges(const std::string& text) {
  const size_t end = text.rfind("end ");
  size_t n = 0;
  if (end != std::string::npos) std::from_chars(text.data() + end + 4, text.data() + text.size() - 1, n);
  return n;
}

int KillMidSwap(const fs::path& wd, const std::string& pkg, const std::string& tmp) {
  if (auto removed = kit::fsx::RemoveAll(tmp); !removed) return Failed(removed.error().Text());
  std::ifstream in(pkg, std::ios::binary);
  if (auto unpacked = internal::untar::Untar(in, tmp); !unpacked) return Failed(unpacked.error().Text());
  auto names = kit::fsx::ListDir(tmp);
  if (!names || names->empty()) return Failed("no top directory in " + tmp);
  const fs::path top = fs::path(tmp) / names->front();
  creator::StagedCopyRequest request{.top = top, .names = {}, .wd = wd, .groupDirs = {}};
  for (std::string_view entry : creator::kOfflinePkgEntries) {
    if (fs::exists(top / entry)) request.names.emplace_back(entry);
  }
  const std::string journal = (wd / std::string(creator::kIntakeJournalName)).string();
  size_t step = 0;
  size_t killAt = 0;
  request.beforeStep = [&] {
    ++step;
    if (killAt == 0 && step % 64 == 0) {
      const std::string text = kit::fsx::ReadFile(journal).value_or("");
      if (text.find("phase swapping") != std::string::npos) killAt = step + JournalChanges(text) / 2;
    }
    if (killAt != 0 && step >= killAt) ::kill(::getpid(), SIGKILL);
  };
  auto copied = creator::StagedCopy(request, *slog::NewNop());
  return Failed(copied ? "the copy ended before it was killed" : copied.error().Text());
}

int Repair(const fs::path& wd, const std::string& tmp) {
  auto repaired = creator::RepairInterruptedIntake(wd, tmp);
  if (!repaired) return Failed(repaired.error().Text());
  if (*repaired) std::printf("%s\n", (*repaired)->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool withPkg = mode == "intake" || mode == "kill-mid-swap";
  if (!(withPkg && argc == 5) && !(mode == "repair" && argc == 4)) {
    return Failed("usage: offline_intake_driver intake|kill-mid-swap WD PKG TMP | repair WD TMP");
  }
  // The intake works on the working directory; the other paths are taken
  // as given, relative ones from where the driver started.
  const fs::path wd = fs::absolute(argv[2]);
  const std::string pkg = withPkg ? fs::absolute(argv[3]).string() : "";
  const std::string tmp = fs::absolute(argv[withPkg ? 4 : 3]).string();
  std::error_code ec;
  fs::current_path(wd, ec);
  if (ec) return Failed("chdir " + wd.string() + ": " + ec.message());
  if (mode == "intake") return Intake(pkg, tmp);
  if (mode == "kill-mid-swap") return KillMidSwap(wd, pkg, tmp);
  return Repair(wd, tmp);
}
