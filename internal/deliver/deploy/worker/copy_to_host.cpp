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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/command/local.h"
#include "internal/deliver/deploy/worker/package_deps.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"
#include "kit/task/task.h"

namespace internal::deliver::deploy::worker {
namespace {

using kit::gerr::Error;
using kit::gerr::Result;

// No error when the file can be opened for reading and is no directory (as
// reading it for its digest needs).
Result<void> Readable(const std::string& path) {
  kit::fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(kit::fsx::PosixError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(kit::fsx::PosixError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(kit::fsx::PosixError("read", path, EISDIR));
  return {};
}

// One package of a delivery: where its directory lies here and goes on the
// host, and why it cannot be sent, when that is known before the stream.
struct PackageFile {
  PackagePtr pkg;
  std::string local_dir;       // <static dir>/<group>/<name>, sent whole
  std::string local_archive;   // <local_dir>/<name>.tar.gz, whose digest decides
  std::string remote_group;    // <remote merx dir>/<group>, which receives local_dir
  std::string remote_archive;  // where the host keeps the archive
  std::optional<Error> unsendable;
};

// One copy of the host's stream: a package's directory, or its group's
// deps.yaml ahead of the group's first package that is sent.
struct StreamCopy {
  command::DirCopy copy;
  std::string group;
  std::optional<size_t> package;  // its place in the list; none for deps.yaml
};

std::vector<PackageFile> LocatePackages(const PathConfig& paths, const std::vector<PackagePtr>& pkgs) {
  std::vector<PackageFile> files;
  files.reserve(pkgs.size());
  for (const PackagePtr& pkg : pkgs) {
    const std::string archive = pkg->Name + ".tar.gz";
    std::string local_dir = kit::path::Join({paths.StaticDir, pkg->Group, pkg->Name});
    std::string remote_group = kit::path::Join({paths.RemoteMerxDir, pkg->Group});
    std::string local_archive = kit::path::Join({local_dir, archive});
    std::string remote_archive = kit::path::Join({remote_group, pkg->Name, archive});
    files.push_back(PackageFile{pkg, std::move(local_dir), std::move(local_archive), std::move(remote_group),
                                std::move(remote_archive), std::nullopt});
  }
  return files;
}

// A missing or unreadable archive fails its package before anything is sent
// (the digest is read later, and only for a host that has the archive); so
// does a host without a connection.
void FindUnsendable(std::vector<PackageFile>& files, bool connected, const slog::LoggerPtr& logger) {
  for (PackageFile& file : files) {
    if (auto readable = Readable(file.local_archive); !readable) {
      logger->Errorf("md5sum fail:{}", file.local_archive);
      file.unsendable = readable.error();
    } else if (!connected) {
      file.unsendable = Error(std::string(kNoClientText));
    }
  }
}

// The local archive's digest, read only when the host has an archive to
// compare it with; an error fails the package's copy.
std::function<Result<std::string>()> DigestOf(SharedDigests& digests, const slog::LoggerPtr& logger,
                                              const std::string& local_archive) {
  return [&digests, logger, local_archive] {
    auto sum = digests.Get(local_archive);
    if (!sum) logger->Errorf("md5sum fail:{}", local_archive);
    return sum;
  };
}

// The sendable packages in list order, each group's deps.yaml ahead of its
// first one. A group without the file sends none (its packages are reported
// with an empty version).
std::vector<StreamCopy> PlanStream(const PathConfig& paths, const std::vector<PackageFile>& files,
                                   SharedDigests& digests, const slog::LoggerPtr& logger) {
  std::vector<StreamCopy> stream;
  std::set<std::string> groups;  // met so far
  for (size_t i = 0; i < files.size(); ++i) {
    const PackageFile& file = files[i];
    if (file.unsendable) continue;
    const std::string& group = file.pkg->Group;
    std::string deps = kit::path::Join({paths.StaticDir, group, std::string(kDepsFileName)});
    if (groups.insert(group).second && command::PathExists(deps)) {
      stream.push_back({command::DirCopy{deps, file.remote_group, "", nullptr}, group, std::nullopt});
    }
    stream.push_back({command::DirCopy{file.local_dir, file.remote_group, file.remote_archive,
                                       DigestOf(digests, logger, file.local_archive)},
                      group, i});
  }
  return stream;
}

// Reads the sendable packages' digests on every processor while the host's
// listing is on its way, so that the copies find them ready. The reading
// stops, and is waited for, when the returned task goes.
Result<kit::task::Task> PrefetchDigests(SharedDigests& digests, const std::vector<PackageFile>& files) {
  std::vector<std::string> archives;
  for (const PackageFile& file : files)
    if (!file.unsendable) archives.push_back(file.local_archive);
  return kit::task::Task::Start(kit::ctx::Background(),
                                [&digests, archives = std::move(archives)](const kit::ctx::Context& ctx) {
                                  digests.Prefetch(ctx, archives, std::max(1u, std::thread::hardware_concurrency()));
                                });
}

// Tells the caller about every package in list order: a package that could
// not be sent is told about (started, then ended with why) when the copy of a
// later package starts, or at the end.
class ListOrderReport {
 public:
  ListOrderReport(const std::vector<PackageFile>& files, const DeliverReport& report)
      : files_(files), report_(report) {}

  void CopyStarted(size_t i) {
    UnsendableBefore(i);
    next_ = i + 1;
    Started(i);
  }
  void CopyEnded(size_t i, const Result<void>& result) { Ended(i, result); }
  void Finish() { UnsendableBefore(files_.size()); }
  const std::string& Name(size_t i) const { return files_[i].pkg->Name; }

 private:
  void UnsendableBefore(size_t end) {
    for (; next_ < end; ++next_) {
      if (!files_[next_].unsendable) continue;
      Started(next_);
      Ended(next_, std::unexpected(*files_[next_].unsendable));
    }
  }
  void Started(size_t i) {
    if (report_.started) report_.started(files_[i].pkg);
  }
  void Ended(size_t i, const Result<void>& result) {
    if (report_.ended) report_.ended(files_[i].pkg, result);
  }

  const std::vector<PackageFile>& files_;
  const DeliverReport& report_;
  size_t next_ = 0;  // the first package not told about yet
};

// Sends the stream to the host and tells about each package as its copy
// starts and ends. A package whose group's deps.yaml did not arrive fails with
// that.
class HostStream {
 public:
  HostStream(const std::string& ip, const std::vector<StreamCopy>& stream, ListOrderReport& told,
             slog::LoggerPtr logger)
      : ip_(ip), stream_(stream), told_(told), logger_(std::move(logger)) {}

  void Send(command::Client& client) {
    std::vector<command::DirCopy> copies;
    copies.reserve(stream_.size());
    for (const StreamCopy& entry : stream_) copies.push_back(entry.copy);
    client.CopyDirs(copies, command::DirCopyObserver{
                                .started = [this](size_t k) { Started(stream_[k]); },
                                .ended = [this](size_t k, const command::DirCopyEnd& end) { Ended(stream_[k], end); },
                            });
  }

 private:
  void Started(const StreamCopy& entry) {
    if (entry.package) told_.CopyStarted(*entry.package);
  }
  void Ended(const StreamCopy& entry, const command::DirCopyEnd& end) {
    if (!entry.package) return DepsEnded(entry.group, end);
    if (end.unchanged) logger_->Infof("ignore deliver, pkg:{} exists in the host:{}", told_.Name(*entry.package), ip_);
    told_.CopyEnded(*entry.package, PackageResult(entry.group, end));
  }
  void DepsEnded(const std::string& group, const command::DirCopyEnd& end) {
    if (!end.err) return;
    group_failures_.emplace(group,
                            Error("deliver " + group + "/" + std::string(kDepsFileName) + ": " + end.err->Text()));
  }
  Result<void> PackageResult(const std::string& group, const command::DirCopyEnd& end) const {
    if (end.err) return std::unexpected(*end.err);
    if (auto failed = group_failures_.find(group); failed != group_failures_.end()) {
      return std::unexpected(failed->second);
    }
    return {};
  }

  const std::string& ip_;
  const std::vector<StreamCopy>& stream_;
  ListOrderReport& told_;
  const slog::LoggerPtr logger_;
  std::map<std::string, Error> group_failures_;  // the groups whose deps.yaml did not arrive
};

}  // namespace

kit::gerr::Result<void> SshWorker::DeliverPackage(const std::string& ip, const Package& pkg) {
  auto one = std::make_shared<Package>(pkg);
  kit::gerr::Result<void> result = kit::gerr::Fail("the package copy did not run");
  DeliverPackages(ip, {one},
                  DeliverReport{nullptr, [&](const PackagePtr&, const kit::gerr::Result<void>& r) { result = r; }});
  return result;
}

void SshWorker::DeliverPackages(const std::string& ip, const std::vector<PackagePtr>& pkgs,
                                const DeliverReport& report) {
  ConnMap conns = Connections();
  auto conn = conns.find(ip);
  std::vector<PackageFile> files = LocatePackages(pathConfig_, pkgs);
  FindUnsendable(files, conn != conns.end(), logger_);
  std::vector<StreamCopy> stream = PlanStream(pathConfig_, files, digests_, logger_);
  auto prefetch = PrefetchDigests(digests_, files);
  ListOrderReport told(files, report);
  if (!stream.empty()) HostStream(ip, stream, told, logger_).Send(*conn->second.client);
  told.Finish();
}

}  // namespace internal::deliver::deploy::worker
