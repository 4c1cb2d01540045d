#include "creator/staged_copy.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "creator/intake_journal.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/tree.h"

namespace creator {

namespace fs = std::filesystem;
using kit::gerr::Error;
using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

// What became of the working directory, and what failed.
struct StagedCopyFailure {
  std::string out;
  Error err;
};

// One change to the working directory. Before the swap `staged` holds the new
// content; after it, what `target` held (nothing, for an addition).
struct Change {
  using Kind = IntakeChange::Kind;
  Kind kind;
  fs::path source;  // in the package; empty for kRemove
  fs::path target;
  fs::path staged;
  fs::path aside;  // where an exchange by renames parks the target
};

// Runs the request's fault-injection hook, if any, before a step.
class Steps {
 public:
  explicit Steps(const std::function<void()>& hook) : hook_(hook) {}
  void operator()() const {
    if (hook_) hook_();
  }

 private:
  const std::function<void()>& hook_;
};

Result<void> Rename(const fs::path& from, const fs::path& to) { return kit::fsx::Rename(from.string(), to.string()); }

// `a` and `b` exchange places. Where the file system cannot exchange
// atomically (or `byRenames` says so), by three renames through `aside`; a
// failed rename puts back what the earlier ones moved.
Result<void> Exchange(const fs::path& a, const fs::path& b, const fs::path& aside, const Steps& step, bool byRenames) {
  if (!byRenames) {
    auto exchanged = kit::fsx::Exchange(a.string(), b.string());
    if (!exchanged) return std::unexpected(exchanged.error());
    if (*exchanged) return {};
  }
  if (auto moved = Rename(b, aside); !moved) return moved;
  step();
  if (auto moved = Rename(a, b); !moved) {
    (void)Rename(aside, b);
    return moved;
  }
  step();
  if (auto moved = Rename(aside, a); !moved) {
    (void)Rename(b, a);
    (void)Rename(aside, b);
    return moved;
  }
  return {};
}

Result<void> Swap(const Change& c, const Steps& step, bool byRenames) {
  switch (c.kind) {
    case Change::Kind::kAdd: return Rename(c.staged, c.target);
    case Change::Kind::kReplace: return Exchange(c.staged, c.target, c.aside, step, byRenames);
    case Change::Kind::kRemove: return Rename(c.target, c.staged);  // replaces the empty directory
  }
  return {};
}

Result<void> Unswap(const Change& c, const Steps& step, bool byRenames) {
  switch (c.kind) {
    case Change::Kind::kAdd: return Rename(c.target, c.staged);
    case Change::Kind::kReplace: return Exchange(c.staged, c.target, c.aside, step, byRenames);
    case Change::Kind::kRemove: return Rename(c.staged, c.target);
  }
  return {};
}

// The package's content moved to `staged` (across file systems, copied and
// then removed).
Result<void> Stage(const Change& c) {
  if (c.kind == Change::Kind::kRemove) {
    if (::mkdir(c.staged.c_str(), 0700) != 0) return Fail(kit::fsx::PosixError("mkdir", c.staged.string(), errno));
    return {};
  }
  return kit::fsx::Move(c.source, c.staged);
}

// A package tree may not bring a name the copy keeps for itself: it would be
// taken for a leftover, or collide with a staged name.
Result<void> RefuseIntakeNames(const fs::path& source, const std::string& rel) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) return {};
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsIntakeName(it->path().filename().string())) {
      return Fail(rel + "/" + it->path().lexically_relative(source).string() +
                  ": a name the intake keeps for its staging");
    }
  }
  if (ec) return Fail(kit::fsx::PosixError("read", source.string(), ec.value()));
  return {};
}

class Planner {
 public:
  explicit Planner(const StagedCopyRequest& request) : request_(request) {}

  Result<std::vector<Change>> Plan() {
    // Groups in wd/static are replaced whole where the package has them;
    // every other group directory goes.
    const fs::path wdStatic = request_.wd / "static";
    std::error_code ec;
    for (const fs::path& dir : request_.groupDirs) {
      if (fs::equivalent(dir.parent_path(), wdStatic, ec)) {
        wholeGroups_[wdStatic / dir.filename()] = false;
      } else {
        // Absolute, as the journal keeps every target.
        removed_.push_back(fs::absolute(dir, ec));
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
    for (const fs::path& target : removed_) changes_.push_back({Change::Kind::kRemove, {}, target, {}, {}});
    // Short hidden names, unique within the copy.
    for (size_t i = 0; i < changes_.size(); ++i) {
      changes_[i].staged = StagedName(changes_[i].target, i);
      changes_[i].aside = AsideName(changes_[i].target, i);
    }
    return std::move(changes_);
  }

 private:
  Result<void> Entry(const fs::path& source, const fs::path& target, const std::string& rel) {
    if (IsIntakeName(target.filename().string())) return Fail(rel + ": a name the intake keeps for its staging");
    std::error_code ec;
    if (auto group = wholeGroups_.find(target); group != wholeGroups_.end()) {
      group->second = true;
      return Add(Change::Kind::kReplace, source, target, rel);
    }
    const fs::file_status there = fs::symlink_status(target, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(kit::fsx::PosixError("stat", target.string(), ec.value()));
    }
    if (!fs::exists(there)) return Add(Change::Kind::kAdd, source, target, rel);
    const bool packageDir = fs::is_directory(fs::symlink_status(source, ec));
    // A link to a directory in the working directory is filled like one.
    const bool targetDir = fs::is_directory(fs::status(target, ec));
    if (packageDir != targetDir) {
      return Fail(fmt::format("{}: a {} in the package, a {} in the working directory", rel,
                              packageDir ? "directory" : "file", targetDir ? "directory" : "file"));
    }
    if (!packageDir) return Add(Change::Kind::kReplace, source, target, rel);
    auto children = kit::fsx::ListDir(source);
    if (!children) return std::unexpected(children.error());
    for (const std::string& child : *children) {
      if (auto r = Entry(source / child, target / child, rel + "/" + child); !r) return r;
    }
    return {};
  }

  // A change that takes `source` whole: nothing below it may be a name of ours.
  Result<void> Add(Change::Kind kind, const fs::path& source, const fs::path& target, const std::string& rel) {
    if (auto ok = RefuseIntakeNames(source, rel); !ok) return ok;
    changes_.push_back({kind, source, target, {}, {}});
    return {};
  }

  const StagedCopyRequest& request_;
  std::map<fs::path, bool> wholeGroups_;  // group directory in wd/static -> the package has it
  std::vector<fs::path> removed_;
  std::vector<Change> changes_;
};

void RemoveStaged(const Change& c, slog::Logger& logger) {
  for (const fs::path& p : {c.staged, c.aside}) {
    // "offline intake: cannot remove <path>: <why>"
    if (auto removed = kit::fsx::RemoveAll(p); !removed)
      logger.Warnf("offline intake: cannot {}", removed.error().Text());
  }
}

// The hidden names of every change, and what writes cut short left beside
// them and beside the journal (each directory listed once): a copy in this
// process removes its own temporaries, so only an earlier one killed on the
// way leaves any.
void RemoveStagedAndLeftovers(const fs::path& wd, const std::vector<Change>& changes, slog::Logger& logger) {
  std::vector<fs::path> staged;
  for (const Change& c : changes) {
    RemoveStaged(c, logger);
    staged.push_back(c.staged);
  }
  if (auto removed = RemoveCopyLeftovers(wd, staged); !removed)
    logger.Warnf("offline intake: cannot {}", removed.error().Text());
}

// The journal of `changes` in its first phase.
IntakeJournal JournalOf(const std::vector<Change>& changes) {
  IntakeJournal journal{.phase = IntakeJournal::kStaging, .changes = {}};
  for (const Change& c : changes) journal.changes.push_back({.kind = c.kind, .target = c.target, .dev = 0, .ino = 0});
  return journal;
}

// The identity of each staged content, by which a repair finds it.
Result<void> NoteStaged(const std::vector<Change>& changes, IntakeJournal& journal) {
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].kind == Change::Kind::kRemove) continue;
    struct stat st {};
    if (::lstat(changes[i].staged.c_str(), &st) != 0)
      return Fail(kit::fsx::PosixError("stat", changes[i].staged.string(), errno));
    journal.changes[i].dev = st.st_dev;
    journal.changes[i].ino = st.st_ino;
  }
  return {};
}

constexpr char kUnchanged[] = "nothing replaced, the working directory is as it was";

// One copy's steps after its plan: stage everything, swap everything in,
// remove what was replaced; each journaled, each undone on a failure.
class Copy {
 public:
  Copy(const StagedCopyRequest& request, const std::vector<Change>& changes, slog::Logger& logger)
      : request_(request),
        changes_(changes),
        logger_(logger),
        step_(request.beforeStep),
        journal_(JournalOf(changes)) {}

  // Every change's content beside its target, journaled before and after.
  std::expected<void, StagedCopyFailure> StageAll() {
    // Leftovers of an intake that was cut short carry our hidden names.
    RemoveStagedAndLeftovers(request_.wd, changes_, logger_);
    step_();
    if (auto written = WriteIntakeJournal(request_.wd, journal_); !written) return Unstage(0, written.error());
    for (size_t i = 0; i < changes_.size(); ++i) {
      step_();
      if (auto staged = Stage(changes_[i]); !staged) return Unstage(i + 1, staged.error());
    }
    if (auto noted = NoteStaged(changes_, journal_); !noted) return Unstage(changes_.size(), noted.error());
    journal_.phase = IntakeJournal::kSwapping;
    step_();
    if (auto written = WriteIntakeJournal(request_.wd, journal_); !written) {
      return Unstage(changes_.size(), written.error());
    }
    return {};
  }

  // Every change swapped in; on a failure, those swapped are swapped back.
  std::expected<void, StagedCopyFailure> SwapAll() {
    for (size_t i = 0; i < changes_.size(); ++i) {
      step_();
      if (auto swapped = Swap(changes_[i], step_, request_.exchangeByRenames); !swapped) {
        return SwapBack(i, swapped.error());
      }
    }
    return {};
  }

  // The staged names now hold what was replaced: they go, then the journal.
  void Finish() {
    for (const Change& c : changes_) {
      step_();
      RemoveStaged(c, logger_);
    }
    step_();
    if (auto removed = RemoveIntakeJournal(request_.wd); !removed) {
      logger_.Warnf("offline intake: {}", removed.error().Text());
    }
  }

 private:
  // Nothing is swapped (any more): the staged names and the journal go.
  std::unexpected<StagedCopyFailure> Unstage(size_t count, const Error& err) {
    for (size_t i = 0; i < count; ++i) {
      step_();
      RemoveStaged(changes_[i], logger_);
    }
    step_();
    if (auto removed = RemoveIntakeJournal(request_.wd); !removed) {
      logger_.Warnf("offline intake: {}", removed.error().Text());
    }
    return std::unexpected(StagedCopyFailure{kUnchanged, err});
  }

  // Swaps back the first `swapped` changes after the next one failed with `err`.
  std::unexpected<StagedCopyFailure> SwapBack(size_t swapped, const Error& err) {
    for (size_t j = swapped; j-- > 0;) {
      step_();
      if (auto undone = Unswap(changes_[j], step_, request_.exchangeByRenames); !undone) {
        // What was replaced stays under the hidden names, and the journal
        // with it: the next start (or intake) completes the copy.
        return std::unexpected(StagedCopyFailure{
            fmt::format("replaced in part: putting back {} failed: {}; what it held is at {}",
                        changes_[j].target.string(), undone.error().Text(), changes_[j].staged.string()),
            err});
      }
    }
    // All swapped back: the journal must no longer send a repair forward
    // before the staged content goes.
    journal_.phase = IntakeJournal::kStaging;
    step_();
    if (auto written = WriteIntakeJournal(request_.wd, journal_); !written) {
      logger_.Warnf("offline intake: {}", written.error().Text());
      if (auto removed = RemoveIntakeJournal(request_.wd); !removed) {
        return std::unexpected(StagedCopyFailure{kUnchanged, Error(err.Text() + "; " + removed.error().Text())});
      }
    }
    return Unstage(changes_.size(), err);
  }

  const StagedCopyRequest& request_;
  const std::vector<Change>& changes_;
  slog::Logger& logger_;
  const Steps step_;
  IntakeJournal journal_;
};

std::expected<void, StagedCopyFailure> CopyStaged(const StagedCopyRequest& request, slog::Logger& logger) {
  // The journal of an earlier copy that was cut short is about to be
  // replaced: what it describes is put right first.
  if (auto repaired = RepairInterruptedIntake(request.wd); !repaired) {
    return std::unexpected(StagedCopyFailure{kUnchanged, repaired.error()});
  } else if (*repaired) {
    logger.Warnf("offline intake: {}", **repaired);
  }
  auto plan = Planner(request).Plan();
  if (!plan) return std::unexpected(StagedCopyFailure{kUnchanged, plan.error()});
  Copy copy(request, *plan, logger);
  if (auto staged = copy.StageAll(); !staged) return staged;
  if (auto swapped = copy.SwapAll(); !swapped) return swapped;
  copy.Finish();
  return {};
}

}  // namespace

kit::gerr::Error StagedCopyError(std::string_view out, std::string_view err) {
  return kit::gerr::Error(fmt::format("out={}, err={}", out, err));
}

kit::gerr::Result<void> StagedCopy(const StagedCopyRequest& request, slog::Logger& logger) {
  auto copied = CopyStaged(request, logger);
  if (!copied) return kit::gerr::Fail(StagedCopyError(copied.error().out, copied.error().err.Text()));
  return {};
}

}  // namespace creator
