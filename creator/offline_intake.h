#pragma once
// The offline package intake of merixd: an archive written by kestrav, uploaded
// or picked up from `offline_pkg_path`, is unpacked into `offline_tmp`, its
// marker checked against the current run, and its top directory copied over
// the working directory, where `static`, `conf`, `scripts` and `tools` then
// take effect.
//
// Only the format's own top-level entries are copied (kOfflinePkgEntries);
// anything else in a package is skipped and named in a warning, so an upload
// cannot replace the program or other files of the working directory. The
// service's own conf/conf.yaml and conf/conf.default.yaml are never replaced
// (a package from an older builder may carry the builder's).
//
// What a package unpacks to is bounded before it is written (kMaxPackageEntries
// entries; bytes: the free space of the unpack area's and the working
// directory's file systems, less 1/20 of each, at most 1 GiB), and the unpack
// area is emptied after every intake, also a failed one.
//
// The copy is staged: every file or directory that the package adds or
// replaces is first written beside its target, under a hidden name on the
// same file system, and only when all of it is there is each swapped in by a
// rename (the package groups of the static directory are replaced whole).
// A failure on the way leaves the working directory as it was. Before the
// copy, every YAML file of the package that a later stage reads is checked
// as that stage reads it (package_yaml.h): a package with one that cannot be
// read is refused (invalid argument) and nothing is copied.
//
// Thread safety: the program's wiring makes one OfflineIntake, and its
// intakes run one at a time (a second waits for the first), because they
// share the unpack area, the static directory and the working directory.

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "creator/config.h"
#include "creator/message/extract_offline_pkg_request.pb.h"
#include "creator/message/extract_offline_pkg_response.pb.h"
#include "creator/service_interfaces.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"

namespace internal::creator {
class RunState;
}

namespace creator {

// The marker file in a package's top directory and the entries an intake copies.
inline constexpr std::string_view kMerxFileName = "merx_file";
inline constexpr std::array<std::string_view, 6> kOfflinePkgEntries = {"conf",    "data",   "merx_file",
                                                                       "scripts", "static", "tools"};

// The most entries (files and directories) a package may hold: a real one
// holds a few hundred.
inline constexpr uint64_t kMaxPackageEntries = 20000;

// The marker: {"is_install":true} for an installation package. A missing
// member reads as false; other members are ignored.
struct MerxFile {
  bool is_install = false;
};
// The marker's bytes, without blanks: {"is_install":true}
std::string EncodeMerxFile(const MerxFile& marker);
// A member "is_install" that is not a boolean is a decoding error.
kit::gerr::Result<MerxFile> DecodeMerxFile(std::string_view text);

// Reads the marker at `path` and checks it against the run: an installation
// run takes only installation packages, any other (or no run) only upgrade
// packages. Read and decode failures are plain errors; a mismatch is an
// invalid argument.
kit::gerr::Result<void> validatePkg(const std::string& path, bool runIsInstall);

// The run an intake serves: the program's run state (NewIntakeRun); tests
// give their own.
class IntakeRun {
 public:
  virtual ~IntakeRun() = default;

  // Whether the current run's action is "install"; false when there is no run.
  virtual bool IsInstall() const = 0;

  // The package groups the package replaces: directories of these names in
  // the run's static directory (`dir` empty when it is not known, before the
  // first run, which fails the intake).
  struct PackageGroups {
    std::string dir;
    std::vector<std::string> names;
  };
  virtual PackageGroups Groups() const = 0;

  // Called before anything is touched; a failure refuses the intake (failed
  // precondition). End is called when an intake that began ends.
  virtual kit::gerr::Result<void> Begin() = 0;
  virtual void End() = 0;
};

// The run state as the run an intake serves: its action, its static
// directory with the groups a downloader clears, and its exclusion of a
// running downloader.
std::shared_ptr<IntakeRun> NewIntakeRun(std::shared_ptr<internal::creator::RunState> runState);

class OfflineIntake {
 public:
  // `config` is section `creator`; its two directories are removed with
  // everything in them by each intake, which first checks them again with
  // CheckOfflineDirs against `staticDir` (section path's static_dir).
  OfflineIntake(Config config, std::string staticDir, std::shared_ptr<IntakeRun> run);

  // Takes in the uploaded archive at pkg.path. The file itself is left where
  // it is (the HTTP layer owns it). Readying the deployment afterwards is
  // the caller's.
  kit::gerr::Result<void> UploadOfflinePkg(const kit::ctx::Context& ctx, const UploadedFile& pkg);

  // Takes in the one file in `offline_pkg_path`; the run identifier is not
  // used. Readying the deployment afterwards is the caller's.
  kit::gerr::Result<::message::ExtractOfflinePkgResponse> ExtractOfflinePkg(
      const kit::ctx::Context& ctx, const ::message::ExtractOfflinePkgRequest& req);

  // The intake proper, shared by both: unpack, validate, copy, clean up.
  kit::gerr::Result<void> untarAndValidateOfflinePkg(const kit::ctx::Context& ctx, std::istream& archive);

 private:
  Config config_;
  std::string staticDir_;
  std::shared_ptr<IntakeRun> run_;
  std::mutex mutex_;  // held for a whole intake
};

// The start-up check of both programs: `offline_tmp` and `offline_pkg_path`
// are removed with everything in them by an intake, so each must be set, must
// not be "/", the working directory or one of its ancestors, and must not be
// `staticDir`. Relative paths count from the working directory.
kit::gerr::Result<void> CheckOfflineDirs(const Config& config, const std::string& staticDir);

}  // namespace creator
