#include "creator/staged_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"

namespace creator {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedSuffix = ".merix-intake";
constexpr std::string_view kAsideSuffix = ".merix-intake-old";

// A hidden name beside `target`, in its own directory.
fs::path Beside(const fs::path& target, std::string_view suffix) {
  return target.parent_path() / ("." + target.filename().string() + std::string(suffix));
}

std::string SysError(std::string_view what, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

// One change to the working directory. Before the swap `staged` holds the new
// content; after it, what `target` held (nothing, for an addition).
struct Change {
  enum Kind {
    kAdd,      // target is missing
    kReplace,  // target is replaced whole
    kRemove,   // target goes; staged is an empty directory that takes it
  };
  Kind kind;
  fs::path source;  // in the package; empty for kRemove
  fs::path target;
  fs::path staged;
};

// `a` and `b` exchange places. Where the file system cannot exchange
// atomically, by three renames through a third name beside `b`.
std::expected<void, std::string> Exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return std::unexpected(SysError("exchange " + a.string() + " and", b, errno));
  }
  const fs::path aside = Beside(b, kAsideSuffix);
  if (::rename(b.c_str(), aside.c_str()) != 0) return std::unexpected(SysError("rename", b, errno));
  if (::rename(a.c_str(), b.c_str()) != 0) {
    const int err = errno;
    ::rename(aside.c_str(), b.c_str());
    return std::unexpected(SysError("rename", a, err));
  }
  if (::rename(aside.c_str(), a.c_str()) != 0) {
    const int err = errno;
    ::rename(b.c_str(), a.c_str());
    ::rename(aside.c_str(), b.c_str());
    return std::unexpected(SysError("rename", aside, err));
  }
  return {};
}

std::expected<void, std::string> Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(SysError("rename", from, errno));
  return {};
}

std::expected<void, std::string> Swap(const Change& c) {
  switch (c.kind) {
    case Change::kAdd: return Rename(c.staged, c.target);
    case Change::kReplace: return Exchange(c.staged, c.target);
    case Change::kRemove: return Rename(c.target, c.staged);  // replaces the empty directory
  }
  return {};
}

std::expected<void, std::string> Unswap(const Change& c) {
  switch (c.kind) {
    case Change::kAdd: return Rename(c.target, c.staged);
    case Change::kReplace: return Exchange(c.staged, c.target);
    case Change::kRemove: return Rename(c.staged, c.target);
  }
  return {};
}

// A copy of the file `from` at the new name `to`. By hand, so that a full
// disk is named as such (std::filesystem reports a short copy as an I/O error).
std::expected<void, std::string> CopyFile(const fs::path& from, const fs::path& to, mode_t mode) {
  kit::fsx::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(SysError("open", from, errno));
  kit::fsx::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return std::unexpected(SysError("create", to, errno));
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = kit::fsx::Read(in.get(), buf.data(), buf.size(), from.string());
    if (!n) return std::unexpected(n.error().Text());
    if (*n == 0) break;
    if (auto w = kit::fsx::WriteAll(out.get(), std::string_view(buf.data(), *n), to.string()); !w) {
      return std::unexpected(w.error().Text());
    }
  }
  if (::fchmod(out.get(), mode) != 0 || out.Close() != 0) return std::unexpected(SysError("close", to, errno));
  return {};
}

// A copy of the tree `from` at `to` (directories and regular files, with
// their permission bits).
std::expected<void, std::string> CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(from, ec);
  if (ec) return std::unexpected(fmt::format("stat {}: {}", from.string(), ec.message()));
  if (fs::is_directory(st)) {
    fs::create_directory(to, ec);
    if (!ec) fs::permissions(to, st.permissions(), ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", to.string(), ec.message()));
    std::vector<fs::path> children;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return std::unexpected(fmt::format("read {}: {}", from.string(), ec.message()));
    for (const fs::path& child : children) {
      if (auto r = CopyTree(child, to / child.filename()); !r) return r;
    }
    return {};
  }
  if (!fs::is_regular_file(st)) return std::unexpected(from.string() + ": not a directory or regular file");
  return CopyFile(from, to, static_cast<mode_t>(st.permissions()) & 07777);
}

// The package's content moved (same file system) or copied to `staged`.
std::expected<void, std::string> Stage(const Change& c) {
  if (c.kind == Change::kRemove) {
    if (::mkdir(c.staged.c_str(), 0700) != 0) return std::unexpected(SysError("mkdir", c.staged, errno));
    return {};
  }
  if (::rename(c.source.c_str(), c.staged.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(SysError("rename", c.source, errno));
  return CopyTree(c.source, c.staged);
}

class Planner {
 public:
  explicit Planner(const StagedCopyRequest& request) : request_(request) {}

  std::expected<std::vector<Change>, std::string> Plan() {
    // Groups in wd/static are replaced whole where the package has them;
    // every other group directory goes.
    const fs::path wdStatic = request_.wd / "static";
    std::error_code ec;
    for (const fs::path& dir : request_.groupDirs) {
      if (fs::equivalent(dir.parent_path(), wdStatic, ec)) {
        wholeGroups_[wdStatic / dir.filename()] = false;
      } else {
        removed_.push_back(dir);
      }
    }
    std::vector<std::string> names = request_.names;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (auto r = Entry(request_.top / name, request_.wd / name, name); !r) return std::unexpected(r.error());
    }
    for (const auto& [target, taken] : wholeGroups_) {
      if (!taken) removed_.push_back(target);
    }
    for (const fs::path& target : removed_) {
      changes_.push_back({Change::kRemove, {}, target, Beside(target, kStagedSuffix)});
    }
    return std::move(changes_);
  }

 private:
  std::expected<void, std::string> Entry(const fs::path& source, const fs::path& target, const std::string& rel) {
    const std::string name = target.filename().string();
    if (name.ends_with(kStagedSuffix) || name.ends_with(kAsideSuffix)) {
      return std::unexpected(rel + ": a name the intake keeps for its staging");
    }
    std::error_code ec;
    if (auto group = wholeGroups_.find(target); group != wholeGroups_.end()) {
      group->second = true;
      Add(Change::kReplace, source, target);
      return {};
    }
    const fs::file_status there = fs::symlink_status(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(fmt::format("stat {}: {}", target.string(), ec.message()));
    }
    if (!fs::exists(there)) {
      Add(Change::kAdd, source, target);
      return {};
    }
    const bool packageDir = fs::is_directory(fs::symlink_status(source, ec));
    // A link to a directory in the working directory is filled like one.
    const bool targetDir = fs::is_directory(fs::status(target, ec));
    if (packageDir != targetDir) {
      return std::unexpected(fmt::format("{}: a {} in the package, a {} in the working directory", rel,
                                         packageDir ? "directory" : "file", targetDir ? "directory" : "file"));
    }
    if (!packageDir) {
      Add(Change::kReplace, source, target);
      return {};
    }
    std::vector<std::string> children;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(fmt::format("read {}: {}", source.string(), ec.message()));
    std::sort(children.begin(), children.end());
    for (const std::string& child : children) {
      if (auto r = Entry(source / child, target / child, rel + "/" + child); !r) return r;
    }
    return {};
  }

  void Add(Change::Kind kind, const fs::path& source, const fs::path& target) {
    changes_.push_back({kind, source, target, Beside(target, kStagedSuffix)});
  }

  const StagedCopyRequest& request_;
  std::map<fs::path, bool> wholeGroups_;  // group directory in wd/static -> the package has it
  std::vector<fs::path> removed_;
  std::vector<Change> changes_;
};

void RemoveStaged(const std::vector<Change>& changes, size_t count, slog::Logger& logger) {
  for (size_t i = 0; i < count; ++i) {
    for (const fs::path& p : {changes[i].staged, Beside(changes[i].target, kAsideSuffix)}) {
      std::error_code ec;
      fs::remove_all(p, ec);
      if (ec) logger.Warnf("offline intake: cannot remove {}: {}", p.string(), ec.message());
    }
  }
}

}  // namespace

std::expected<void, StagedCopyFailure> StagedCopy(const StagedCopyRequest& request, slog::Logger& logger) {
  constexpr char kUnchanged[] = "nothing replaced, the working directory is as it was";
  auto plan = Planner(request).Plan();
  if (!plan) return std::unexpected(StagedCopyFailure{kUnchanged, plan.error()});
  const std::vector<Change>& changes = *plan;

  // Leftovers of an intake that was cut short carry our hidden names.
  RemoveStaged(changes, changes.size(), logger);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (auto staged = Stage(changes[i]); !staged) {
      RemoveStaged(changes, i + 1, logger);
      return std::unexpected(StagedCopyFailure{kUnchanged, staged.error()});
    }
  }

  for (size_t i = 0; i < changes.size(); ++i) {
    auto swapped = Swap(changes[i]);
    if (swapped) continue;
    for (size_t j = i; j-- > 0;) {
      if (auto undone = Unswap(changes[j]); !undone) {
        // What was replaced stays under the hidden names, for the operator.
        return std::unexpected(
            StagedCopyFailure{fmt::format("replaced in part: putting back {} failed: {}; what it held is at {}",
                                          changes[j].target.string(), undone.error(), changes[j].staged.string()),
                              swapped.error()});
      }
    }
    RemoveStaged(changes, changes.size(), logger);
    return std::unexpected(StagedCopyFailure{kUnchanged, swapped.error()});
  }
  // The staged names now hold what was replaced.
  RemoveStaged(changes, changes.size(), logger);
  return {};
}

}  // namespace creator
