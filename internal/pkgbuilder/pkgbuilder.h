#pragma once
// One build of an offline package inside kestrav: the installation service's
// own operations are driven in process in the order of an online run, the
// packages are downloaded into the static directory, and the static
// directory, the layouts (and for an installation the scripts and tools) are
// packed into "vantrel-private-<org>-<unix seconds>.tar.gz" in the working
// directory, the archive merixd takes in as an offline package.
//
// Paths are relative to the working directory (kestrav's root). Progress and
// results go to standard error. A PkgBuilder runs one build at a time; it is
// not meant to be shared between threads.

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "creator/message/creator.pb.h"
#include "creator/service_interfaces.h"
#include "internal/deliver/deploy/worker/package.h"
#include "internal/deliver/deploy/worker/path_config.h"
#include "internal/storage/storage.h"
#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "slog/logger.h"

namespace internal::pkgbuilder {

// How a build ended when it did not fail.
enum class BuildOutcome {
  kPackaged,          // the archive was written
  kNothingToUpgrade,  // an upgrade found every release installed; nothing written
};

class IBuilder {
 public:
  virtual ~IBuilder() = default;
  virtual kit::gerr::Result<BuildOutcome> Build(const kit::ctx::Context& ctx, ::message::Creator_Action action,
                                                const deliver::deploy::worker::Packages& installed, int clusterSize,
                                                int64_t org) = 0;
};

// "2026/12/14 19:20:00 <msg>" in local time: kestrav's dated console line.
std::string DatedLine(std::string_view msg);

// The builder's contact with the outside world, replaceable in tests.
struct Console {
  std::function<void(std::string_view line)> print;  // one line to standard error
  std::function<void(std::chrono::seconds)> sleep;   // the pause between progress polls
  std::function<std::time_t()> now;                  // Unix seconds of the archive name
};
Console StandardConsole();

class PkgBuilder : public IBuilder {
 public:
  // `cmdbHost` is the repository host named when the online check fails.
  PkgBuilder(std::shared_ptr<::creator::CreatorServiceLogic> creatorService, slog::LoggerPtr logger,
             deliver::deploy::worker::PathConfig pathConfig, std::shared_ptr<storage::IStorage> storage,
             std::string cmdbHost, Console console = StandardConsole());

  // The build: online check, run creation, organisation, layouts, releases,
  // downloads, packing. An upgrade with nothing newer prints the latest-version
  // line and answers kNothingToUpgrade; an installation without releases is an
  // error. Downloads still running when a build fails are left to the caller
  // (kestrav ends the process).
  kit::gerr::Result<BuildOutcome> Build(const kit::ctx::Context& ctx, ::message::Creator_Action action,
                                        const deliver::deploy::worker::Packages& installed, int clusterSize,
                                        int64_t org) override;

  // Removes the groups of "static" and recreates an empty "download".
  kit::gerr::Result<void> initEnv();
  // Polls the download progress until every component is downloaded or one failed.
  kit::gerr::Result<void> queryDownloadProgress(const kit::ctx::Context& ctx, const std::string& creatorID,
                                                const std::string& downloaderID);
  // Stages and packs the archive; the staging directory never outlives the call.
  kit::gerr::Result<void> tarPkg(bool isInstall, int64_t org);

 private:
  kit::gerr::Result<void> stage(const std::string& staging, bool isInstall);

  std::shared_ptr<::creator::CreatorServiceLogic> creatorService_;
  slog::LoggerPtr logger_;
  deliver::deploy::worker::PathConfig pathConfig_;
  std::shared_ptr<storage::IStorage> storage_;
  std::string cmdbHost_;
  Console console_;
};

}  // namespace internal::pkgbuilder
