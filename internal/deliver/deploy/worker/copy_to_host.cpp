// Copying packages to a host: every package directory of the host in one
// stream, skipping those whose archive there has the same MD5, with progress
// reported per package. Each group's deps.yaml goes along, always, ahead of
// the group's packages: the worker script takes a deployed package's version
// from it. The local archives' digests are read on every processor while the
// host lists its own, once for all hosts and kept while the files are
// unchanged (SharedDigests).
#include "internal/deliver/deploy/worker/ssh_worker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "internal/command/local.h"
#include "internal/deliver/deploy/worker/package_deps.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"
#include "kit/task/task.h"

namespace internal::deliver::deploy::worker {
namespace {

// No error when the file can be opened for reading and is no directory (as
// reading it for its digest needs).
kit::gerr::Result<void> Readable(const std::string& path) {
  kit::fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(kit::fsx::PosixError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(kit::fsx::PosixError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(kit::fsx::PosixError("read", path, EISDIR));
  return {};
}

// Marks a copy of a group's deps.yaml in the list of copies' packages.
constexpr size_t kGroupFile = std::numeric_limits<size_t>::max();

}  // namespace

using kit::gerr::Error;
using kit::gerr::Fail;

kit::gerr::Result<void> SshWorker::DeliverPackage(const std::string& ip, const Package& pkg) {
  auto one = std::make_shared<Package>(pkg);
  kit::gerr::Result<void> result = Fail("the package copy did not run");
  DeliverPackages(ip, {one},
                  DeliverReport{nullptr, [&](const PackagePtr&, const kit::gerr::Result<void>& r) { result = r; }});
  return result;
}

bool SshWorker::DeliverPackages(const std::string& ip, const std::vector<PackagePtr>& pkgs,
                                const DeliverReport& report) {
  auto started = [&](const PackagePtr& pkg) {
    if (report.started) report.started(pkg);
  };
  auto ended = [&](const PackagePtr& pkg, const kit::gerr::Result<void>& r) {
    if (report.ended) report.ended(pkg, r);
  };
  ConnMap conns = Connections();
  auto it = conns.find(ip);
  // A package whose local digest fails is reported at its place in the list.
  std::vector<std::optional<kit::gerr::Error>> local_errors(pkgs.size());
  std::vector<command::DirCopy> copies;
  std::vector<size_t> copy_of;        // copies[k] is pkgs[copy_of[k]], or kGroupFile
  std::vector<std::string> group_of;  // the group of each copy
  std::vector<std::string> archives;  // the local archive of each package copy
  std::set<std::string> groups;       // groups met so far
  for (size_t i = 0; i < pkgs.size(); ++i) {
    const Package& pkg = *pkgs[i];
    std::string local_dir = kit::path::Join({pathConfig_.StaticDir, pkg.Group, pkg.Name});
    std::string remote_group = kit::path::Join({pathConfig_.RemoteMerxDir, pkg.Group});
    std::string archive = pkg.Name + ".tar.gz";
    std::string local_archive = kit::path::Join({local_dir, archive});
    // The digest is needed only for a host that has the archive; a missing
    // or unreadable archive fails the package before anything is sent.
    if (auto readable = Readable(local_archive); !readable) {
      logger_->Errorf("md5sum fail:{}", local_archive);
      local_errors[i] = readable.error();
      continue;
    }
    if (it == conns.end()) {
      local_errors[i] = Error(std::string(kNoClientText));
      continue;
    }
    // A group without the file has no versions to give (its packages are
    // reported with an empty version).
    std::string deps = kit::path::Join({pathConfig_.StaticDir, pkg.Group, std::string(kDepsFileName)});
    if (groups.insert(pkg.Group).second && command::PathExists(deps)) {
      copies.push_back(command::DirCopy{deps, remote_group, "", nullptr});
      copy_of.push_back(kGroupFile);
      group_of.push_back(pkg.Group);
    }
    auto digest = [this, local_archive]() -> kit::gerr::Result<std::string> {
      auto sum = digests_.Get(local_archive);
      if (!sum) logger_->Errorf("md5sum fail:{}", local_archive);
      return sum;
    };
    copies.push_back(
        command::DirCopy{local_dir, remote_group, kit::path::Join({remote_group, pkg.Name, archive}), digest});
    copy_of.push_back(i);
    group_of.push_back(pkg.Group);
    archives.push_back(local_archive);
  }
  // The local digests are read while the host's listing is on its way; the
  // copies' digest() then finds them ready. The reading stops, and is waited
  // for, when this call returns.
  auto prefetch = kit::task::Task::Start(kit::ctx::Background(), [this, &archives](const kit::ctx::Context& ctx) {
    digests_.Prefetch(ctx, archives, std::max(1u, std::thread::hardware_concurrency()));
  });
  size_t next = 0;  // the first package not reported yet
  // A package whose group's deps.yaml did not arrive fails with that.
  std::map<std::string, kit::gerr::Error> group_errors;
  auto group_file_ended = [&](size_t k, const command::DirCopyEnd& end) {
    if (!end.err) return;
    group_errors.emplace(group_of[k],
                         Error("deliver " + group_of[k] + "/" + std::string(kDepsFileName) + ": " + end.err->Text()));
  };
  auto report_local_errors_before = [&](size_t end) {
    for (; next < end; ++next) {
      if (!local_errors[next]) continue;
      started(pkgs[next]);
      ended(pkgs[next], std::unexpected(*local_errors[next]));
    }
  };
  if (!copies.empty()) {
    it->second.client->CopyDirs(copies, command::DirCopyObserver{
                                            .started =
                                                [&](size_t k) {
                                                  if (copy_of[k] == kGroupFile) return;
                                                  report_local_errors_before(copy_of[k]);
                                                  next = copy_of[k] + 1;
                                                  started(pkgs[copy_of[k]]);
                                                },
                                            .ended =
                                                [&](size_t k, const command::DirCopyEnd& end) {
                                                  if (copy_of[k] == kGroupFile) return group_file_ended(k, end);
                                                  const PackagePtr& pkg = pkgs[copy_of[k]];
                                                  auto group_error = group_errors.find(group_of[k]);
                                                  if (end.unchanged)
                                                    logger_->Infof("ignore deliver, pkg:{} exists in the host:{}",
                                                                   pkg->Name, ip);
                                                  if (end.err)
                                                    ended(pkg, std::unexpected(*end.err));
                                                  else if (group_error != group_errors.end())
                                                    ended(pkg, std::unexpected(group_error->second));
                                                  else
                                                    ended(pkg, {});
                                                },
                                        });
  }
  report_local_errors_before(pkgs.size());
  return true;
}

}  // namespace internal::deliver::deploy::worker
