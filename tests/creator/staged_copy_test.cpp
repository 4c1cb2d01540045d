// The staged copy of an offline package over the working directory, killed at
// each of its steps: a child process runs the copy and ends itself at step k
// (the copy's fault-injection hook), then the repair of the next start runs.
// Whatever the step, the working directory is afterwards exactly as it was or
// exactly as the package makes it, with no staging name left anywhere.

#include "creator/staged_copy.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "creator/intake_journal.h"
#include "kit/fsx/fsx.h"
#include "slog/logger.h"
#include "tests/testing/small_file_system.h"
#include "tests/testing/temp_dir.h"
#include "tools/common/child_process.h"

// Directory listings of this process, counted by directory while a test
// wants them: opendir(3) and fdopendir(3) are interposed (std::filesystem
// opens a directory with the latter).
static std::map<std::string, int>* g_listings = nullptr;

static std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

extern "C" DIR* opendir(const char* name) {
  using Real = DIR* (*)(const char*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "opendir"));
  if (g_listings != nullptr) ++(*g_listings)[RealPathOf(name)];
  return real(name);
}

extern "C" DIR* fdopendir(int fd) {
  using Real = DIR* (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdopendir"));
  if (g_listings != nullptr) ++(*g_listings)[RealPathOf("/proc/self/fd/" + std::to_string(fd))];
  return real(fd);
}

namespace creator {
namespace {

namespace fs = std::filesystem;

// Path under the root -> file content, or "<dir>".
using Tree = std::map<std::string, std::string>;

constexpr int kKilled = 77;

Tree Snapshot(const fs::path& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    tree[rel] = e.is_directory() ? "<dir>" : kit::fsx::ReadFile(e.path().string()).value_or("<unreadable>");
  }
  return tree;
}

void Write(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, text] : files) {
    fs::create_directories((root / rel).parent_path());
    if (text == "<dir>") {
      fs::create_directories(root / rel);
    } else {
      // Not through a temporary name: a name of 255 bytes has no room for one.
      std::ofstream out(root / rel, std::ios::binary | std::ios::trunc);
      out << text;
      ASSERT_TRUE(out.good()) << (root / rel);
    }
  }
}

class StagedCopyKillTest : public ::testing::Test {
 protected:
  fs::path Wd() const { return fs::path(dir_.path()) / "wd"; }
  fs::path Top() const { return fs::path(dir_.path()) / "tmp/top"; }

  // The working directory before the copy and the package, made anew.
  void Fixture() {
    fs::remove_all(Wd());
    fs::remove_all(Top());
    Write(Wd(), {{"conf/new_components.yaml", "old"},
                 {"conf/cluster-1.yaml", "mine"},
                 {"scripts/w.py", "old"},
                 {"static/logic/old.tar.gz", "old"},
                 {"static/runtime/r.tar.gz", "old"},
                 {"static/extra/keep", "mine"}});
    Write(Top(), {{"conf/new_components.yaml", "new"},
                  {"conf/cluster-3.yaml", "new"},
                  {"data", "<dir>"},
                  {"merx_file", "{}"},
                  {"scripts/w.py", "new"},
                  {"static/logic/deps.yaml", "new"},
                  {"static/extra/new", "new"},
                  {"tools/t.sh", "new"}});
  }

  StagedCopyRequest Request(bool byRenames) const {
    return {.top = Top(),
            .names = {"conf", "data", "merx_file", "scripts", "static", "tools"},
            .wd = Wd(),
            .groupDirs = {Wd() / "static/logic", Wd() / "static/runtime"},
            .beforeStep = nullptr,
            .exchangeByRenames = byRenames};
  }

  // The copy in a child process that ends itself before step `kill` (with
  // `sabotage` run before step `sabotageAt`); its exit status.
  int CopyInChild(StagedCopyRequest request, int kill, int sabotageAt = -1,
                  const std::function<void()>& sabotage = nullptr) {
    auto child = tools::common::ChildProcess::Fork({}, [&] {
      int step = 0;
      request.beforeStep = [&] {
        if (step == sabotageAt) sabotage();
        if (step++ == kill) ::_exit(kKilled);
      };
      return StagedCopy(request, *slog::NewNop()) ? 0 : 1;
    });
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return -1;
    const int status = (*child)->Wait();
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }

  // The fixture with `count` more files in one directory that the copy
  // fills, each replaced by the package: a change each, in one directory.
  void ManyFilesFixture(int count) {
    Fixture();
    std::map<std::string, std::string> old, fresh;
    for (int i = 0; i < count; ++i) {
      old[fmt::format("tools/many/f{:04}", i)] = "old";
      fresh[fmt::format("tools/many/f{:04}", i)] = "new";
    }
    Write(Wd(), old);
    Write(Top(), fresh);
  }

  // The step before which the journal first says swapping, and the journal's
  // size in each phase, from a whole copy in this process.
  struct CopyFigures {
    int firstSwap = -1;
    uintmax_t stagingSize = 0;
    uintmax_t swappingSize = 0;
  };
  CopyFigures RunWholeCopy() {
    CopyFigures figures;
    const fs::path journal = Wd() / std::string(kIntakeJournalName);
    int step = 0;
    auto request = Request(false);
    request.beforeStep = [&] {
      const std::string text = kit::fsx::ReadFile(journal.string()).value_or("");
      if (text.find("phase swapping") != std::string::npos) {
        if (figures.firstSwap < 0) figures.firstSwap = step;
        figures.swappingSize = text.size();
      } else if (!text.empty()) {
        figures.stagingSize = text.size();
      }
      ++step;
    };
    EXPECT_TRUE(StagedCopy(request, *slog::NewNop()));
    return figures;
  }

  // The copy in a child process whose files may not grow beyond `limit`
  // bytes: the kernel ends it (SIGXFSZ) in the middle of the first write that
  // passes the limit. Its wait status.
  int CopyInChildWithFileLimit(rlim_t limit) {
    auto child = tools::common::ChildProcess::Fork({.limits = {{RLIMIT_CORE, 0}, {RLIMIT_FSIZE, limit}}},
                                                   [&] { return StagedCopy(Request(false), *slog::NewNop()) ? 0 : 1; });
    EXPECT_TRUE(child) << child.error().Text();
    return child ? (*child)->Wait() : -1;
  }

  // The entries of `dir` that are temporaries of a write or copy to `base`.
  static std::vector<fs::path> TemporariesOf(const fs::path& dir, const std::string& base) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (kit::fsx::IsTempOf(e.path().filename().string(), base)) found.push_back(e.path());
    }
    return found;
  }

  tests::testing::TempDir dir_;
};

const Tree kBefore = {{"conf", "<dir>"},
                      {"conf/new_components.yaml", "old"},
                      {"conf/cluster-1.yaml", "mine"},
                      {"scripts", "<dir>"},
                      {"scripts/w.py", "old"},
                      {"static", "<dir>"},
                      {"static/logic", "<dir>"},
                      {"static/logic/old.tar.gz", "old"},
                      {"static/runtime", "<dir>"},
                      {"static/runtime/r.tar.gz", "old"},
                      {"static/extra", "<dir>"},
                      {"static/extra/keep", "mine"}};
const Tree kAfter = {{"conf", "<dir>"},
                     {"conf/new_components.yaml", "new"},
                     {"conf/cluster-1.yaml", "mine"},
                     {"conf/cluster-3.yaml", "new"},
                     {"data", "<dir>"},
                     {"merx_file", "{}"},
                     {"scripts", "<dir>"},
                     {"scripts/w.py", "new"},
                     {"static", "<dir>"},
                     {"static/logic", "<dir>"},
                     {"static/logic/deps.yaml", "new"},
                     {"static/extra", "<dir>"},
                     {"static/extra/keep", "mine"},
                     {"static/extra/new", "new"},
                     {"tools", "<dir>"},
                     {"tools/t.sh", "new"}};

TEST_F(StagedCopyKillTest, AKillAtAnyStepIsRepairedToTheOldOrTheNewTreeWhole) {
  for (bool byRenames : {false, true}) {
    SCOPED_TRACE(byRenames ? "exchange by three renames" : "atomic exchange");
    int undone = 0;
    int completed = 0;
    int kill = 0;
    for (;; ++kill) {
      SCOPED_TRACE("killed before step " + std::to_string(kill));
      Fixture();
      const int status = CopyInChild(Request(byRenames), kill);
      if (status == 0) break;  // the copy has fewer steps: it ran through
      ASSERT_EQ(status, kKilled);
      auto repaired = RepairInterruptedIntake(Wd());
      ASSERT_TRUE(repaired) << repaired.error().Text();
      const Tree now = Snapshot(Wd());
      if (now == kBefore) {
        EXPECT_EQ(completed, 0) << "undone after an earlier kill was completed";
        ++undone;
        if (kill > 0) {
          ASSERT_TRUE(repaired->has_value());
          EXPECT_TRUE(
              (*repaired)->starts_with("an offline intake cut short before it changed the working directory "
                                       "was undone"))
              << **repaired;
        }
      } else {
        ASSERT_EQ(now, kAfter);
        ++completed;
        ASSERT_TRUE(repaired->has_value());
        EXPECT_TRUE((*repaired)->starts_with("an offline intake cut short while swapping was completed")) << **repaired;
      }
      // Nothing left to repair.
      EXPECT_FALSE(RepairInterruptedIntake(Wd()).value_or(std::optional<std::string>("?")));
    }
    EXPECT_EQ(Snapshot(Wd()), kAfter);
    EXPECT_GT(undone, 1);
    EXPECT_GT(completed, 8) << "a kill before, between and after every swap";
  }
}

// A kill in the middle of copying an entry across file systems leaves the
// copy's own temporary name beside the staged one (a file or a directory
// being filled): the repair removes those too.
TEST_F(StagedCopyKillTest, WhatACopyCutShortWroteBesideAStagedNameIsRemovedByTheRepair) {
  int staging = 0;
  for (int kill = 0;; ++kill) {
    SCOPED_TRACE("killed before step " + std::to_string(kill));
    Fixture();
    const int status = CopyInChild(Request(false), kill);
    if (status == 0) break;
    ASSERT_EQ(status, kKilled);
    auto journal = ReadIntakeJournal(Wd());
    ASSERT_TRUE(journal) << journal.error().Text();
    if (journal->has_value() && (*journal)->phase == IntakeJournal::kStaging) {
      ++staging;
      for (size_t i = 0; i < (*journal)->changes.size(); ++i) {
        // Temporaries named as the toolkit names them (its template filled in).
        std::string file = kit::fsx::TempTemplate(StagedName((*journal)->changes[i].target, i).string());
        std::string dir = file;
        file.replace(file.size() - 6, 6, "Ab12Cd");
        dir.replace(dir.size() - 6, 6, "Ef34Gh");
        Write(fs::path("/"), {{file, "part"}, {dir + "/file", "part"}});
      }
    }
    auto repaired = RepairInterruptedIntake(Wd());
    ASSERT_TRUE(repaired) << repaired.error().Text();
    const Tree now = Snapshot(Wd());
    EXPECT_TRUE(now == kBefore || now == kAfter);
  }
  EXPECT_GT(staging, 1);
}

// The same with real leftovers: the package lies on another file system, so
// each entry is copied beside its staged name (a file, or a directory being
// filled) and renamed; the copy is ended by the kernel in the middle of a
// file, once it passes the process's file size limit.
TEST_F(StagedCopyKillTest, ACopyAcrossFileSystemsKilledMidFileIsRemovedByTheRepair) {
  tests::testing::SmallFileSystem packageFs(dir_.File("tmp"), "16m");
  MOUNT_OR_NOT_RUN(packageFs);
  const std::string big(256 * 1024, 'b');
  struct Case {
    std::string name;
    std::string bigFile;  // in the package: the copy dies while writing it
    bool leftoverIsDir;
  } cases[] = {
      {"a file replaced", "conf/new_components.yaml", false},
      {"a group replaced whole", "static/logic/deps.yaml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture();
    Write(Top(), {{c.bigFile, big}});
    const int status = CopyInChildWithFileLimit(64 * 1024);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
    auto journal = ReadIntakeJournal(Wd());
    ASSERT_TRUE(journal && journal->has_value());
    std::vector<fs::path> left;
    for (size_t i = 0; i < (*journal)->changes.size(); ++i) {
      const fs::path staged = StagedName((*journal)->changes[i].target, i);
      for (const fs::path& p : TemporariesOf(staged.parent_path(), staged.filename().string())) left.push_back(p);
    }
    ASSERT_EQ(left.size(), 1u) << "the copy cut short leaves its temporary";
    EXPECT_EQ(fs::is_directory(left.front()), c.leftoverIsDir) << left.front();
    auto repaired = RepairInterruptedIntake(Wd());
    ASSERT_TRUE(repaired) << repaired.error().Text();
    EXPECT_EQ(Snapshot(Wd()), kBefore);
  }
}

// A kill while the journal is written leaves the temporary of that write
// beside it (a partial copy of the journal, with the working directory's
// paths); the repair removes it and puts the working directory right. The
// kernel ends the copy in the middle of the write: the process may not grow a
// file beyond a limit set between the sizes the journal reaches.
TEST_F(StagedCopyKillTest, AKillWhileTheJournalIsWrittenLeavesNothingAfterTheRepair) {
  ManyFilesFixture(200);
  const CopyFigures figures = RunWholeCopy();
  ASSERT_GT(figures.stagingSize, 4096u);
  ASSERT_GT(figures.swappingSize, figures.stagingSize + 512);
  const Tree before = [&] {
    ManyFilesFixture(200);
    return Snapshot(Wd());
  }();
  struct Case {
    std::string name;
    rlim_t limit;
    bool journalLeft;  // the journal written before stays beside the temporary
  } cases[] = {
      {"the first journal", figures.stagingSize / 2, false},
      {"the journal that says swapping", (figures.stagingSize + figures.swappingSize) / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManyFilesFixture(200);
    const int status = CopyInChildWithFileLimit(c.limit);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
    const auto left = TemporariesOf(Wd(), std::string(kIntakeJournalName));
    ASSERT_EQ(left.size(), 1u) << "the write cut short leaves its temporary";
    EXPECT_EQ(fs::file_size(left.front()), c.limit);
    EXPECT_EQ(fs::exists(Wd() / std::string(kIntakeJournalName)), c.journalLeft);

    // As at the start of the service.
    auto repaired = RepairInterruptedIntake(Wd(), dir_.File("offline_tmp"));
    ASSERT_TRUE(repaired) << repaired.error().Text();
    ASSERT_TRUE(repaired->has_value());
    EXPECT_NE((*repaired)->find("removed " + left.front().string() +
                                ", the journal of an offline intake whose "
                                "writing was cut short"),
              std::string::npos)
        << **repaired;
    EXPECT_EQ(Snapshot(Wd()), before);
  }
}

// Intake and repair cost as many listings of a directory as there are
// directories, not one per entry: with many files replaced in one directory,
// that directory is read at most once by the copy and once by a repair of a
// copy killed in the middle of its swaps.
TEST_F(StagedCopyKillTest, EachDirectoryIsListedOnceByAnIntakeAndByARepair) {
  constexpr int kFiles = 200;
  ManyFilesFixture(kFiles);
  std::map<std::string, int> listings;
  g_listings = &listings;
  const CopyFigures figures = RunWholeCopy();
  g_listings = nullptr;
  const std::string many = RealPathOf((Wd() / "tools/many").string());
  const std::string wd = RealPathOf(Wd().string());
  EXPECT_LE(listings[many], 1) << "listings of " << many << " by the copy";
  EXPECT_LE(listings[wd], 1) << "listings of " << wd << " by the copy";
  EXPECT_EQ(kit::fsx::ReadFile((Wd() / "tools/many/f0000").string()).value_or(""), "new");
  ASSERT_GT(figures.firstSwap, 0);

  ManyFilesFixture(kFiles);
  const int kill = figures.firstSwap + kFiles / 2;
  ASSERT_EQ(CopyInChild(Request(false), kill), kKilled);
  listings.clear();
  g_listings = &listings;
  auto repaired = RepairInterruptedIntake(Wd());
  g_listings = nullptr;
  ASSERT_TRUE(repaired) << repaired.error().Text();
  ASSERT_TRUE(repaired->has_value());
  EXPECT_TRUE((*repaired)->starts_with("an offline intake cut short while swapping was completed")) << **repaired;
  EXPECT_LE(listings[many], 1) << "listings of " << many << " by the repair";
  EXPECT_LE(listings[wd], 1) << "listings of " << wd << " by the repair";
  EXPECT_EQ(kit::fsx::ReadFile((Wd() / "tools/many/f0199").string()).value_or(""), "new");
}

// A swap that fails in the middle (the target of a late addition is taken
// meanwhile) swaps back what was swapped, also when a kill cuts that short.
TEST_F(StagedCopyKillTest, AFailedSwapIsUndoneAndAKillWhileUndoingIsRepaired) {
  const fs::path taken = Wd() / "static/extra/new";
  // Before the first swap: the staged names are all there by then.
  auto firstSwap = [&] {
    Fixture();
    const std::string journal = (Wd() / std::string(kIntakeJournalName)).string();
    int step = 0;
    auto request = Request(false);
    int found = -1;
    request.beforeStep = [&] {
      if (found < 0 && kit::fsx::ReadFile(journal).value_or("").find("phase swapping") != std::string::npos) {
        found = step;
      }
      ++step;
    };
    EXPECT_TRUE(StagedCopy(request, *slog::NewNop()));
    return found;
  };
  const int sabotageAt = firstSwap();
  ASSERT_GT(sabotageAt, 0);
  auto sabotage = [&] { Write(taken, {{"x", "in the way"}}); };
  // The sabotage is no part of either tree.
  auto withoutSabotage = [&](Tree tree) {
    if (auto it = tree.find("static/extra/new"); it != tree.end() && it->second == "<dir>") {
      tree.erase("static/extra/new");
      tree.erase("static/extra/new/x");
    }
    return tree;
  };

  int undone = 0;
  int completed = 0;
  for (int kill = sabotageAt;; ++kill) {
    SCOPED_TRACE("killed before step " + std::to_string(kill));
    Fixture();
    const int status = CopyInChild(Request(false), kill, sabotageAt, sabotage);
    if (status == 1) break;  // the copy failed and swapped everything back
    ASSERT_EQ(status, kKilled);
    auto repaired = RepairInterruptedIntake(Wd());
    ASSERT_TRUE(repaired) << repaired.error().Text();
    const Tree now = withoutSabotage(Snapshot(Wd()));
    if (now == kBefore) {
      ++undone;
    } else {
      ASSERT_EQ(now, kAfter);
      EXPECT_EQ(undone, 0) << "completed after an earlier kill was undone";
      ++completed;
    }
  }
  EXPECT_EQ(withoutSabotage(Snapshot(Wd())), kBefore);
  EXPECT_GT(completed, 0);
  EXPECT_GT(undone, 0);
}

// What the repair cannot put right stops it, naming the file, and leaves the
// journal for another try.
TEST_F(StagedCopyKillTest, ARepairThatCannotFindTheStagedContentFailsNamingIt) {
  Fixture();
  auto request = Request(false);
  // Killed right after the journal says swapping: found by the phase.
  const std::string journal = (Wd() / std::string(kIntakeJournalName)).string();
  auto child = tools::common::ChildProcess::Fork({}, [&] {
    request.beforeStep = [&] {
      if (kit::fsx::ReadFile(journal).value_or("").find("phase swapping") != std::string::npos) ::_exit(kKilled);
    };
    (void)StagedCopy(request, *slog::NewNop());
    return 0;
  });
  ASSERT_TRUE(child) << child.error().Text();
  const int status = (*child)->Wait();
  ASSERT_EQ(WEXITSTATUS(status), kKilled);
  auto read = ReadIntakeJournal(Wd());
  ASSERT_TRUE(read && read->has_value());
  // The staged content of the first change goes missing.
  const IntakeChange& first = (*read)->changes.front();
  fs::remove_all(StagedName(first.target, 0));
  auto repaired = RepairInterruptedIntake(Wd());
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().Text(),
            "repair of an interrupted offline intake failed (journal " + journal + "): " + first.target.string() +
                ": the package's content is neither there nor at " + StagedName(first.target, 0).string() + " or " +
                AsideName(first.target, 0).string());
  EXPECT_TRUE(fs::exists(journal));
}

// A name of 255 bytes is staged under a short name; a name of the intake's
// own, anywhere in the package (inside a group replaced whole too), is
// refused before anything is written.
TEST_F(StagedCopyKillTest, LongNamesAreTakenInAndTheIntakesOwnNamesAreRefused) {
  const std::string longName(255, 'n');
  Fixture();
  Write(Top(), {{"static/extra/" + longName, "long"}, {"data/" + longName, "<dir>"}});
  ASSERT_TRUE(StagedCopy(Request(false), *slog::NewNop()));
  EXPECT_EQ(kit::fsx::ReadFile((Wd() / "static/extra" / longName).string()).value_or(""), "long");
  EXPECT_TRUE(fs::is_directory(Wd() / "data" / longName));

  struct Case {
    std::string entry;
    std::string err;
  } cases[] = {
      {"static/logic/.deps.yaml.merix-intake", "static/logic/.deps.yaml.merix-intake"},
      {"static/logic/sub/.merix-intake.0", "static/logic/sub/.merix-intake.0"},
      {"tools/.merix-intake-old.3", "tools/.merix-intake-old.3"},
      {"conf/.x.merix-intake", "conf/.x.merix-intake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Fixture();
    Write(Top(), {{c.entry, "x"}});
    auto refused = StagedCopy(Request(false), *slog::NewNop());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "out=nothing replaced, the working directory is as it was, err=" + c.err +
                                          ": a name the intake keeps for its staging");
    EXPECT_EQ(Snapshot(Wd()), kBefore);
  }
}

}  // namespace
}  // namespace creator
