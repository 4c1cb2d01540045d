// The staged copy of an offline package over the working directory, killed at
// each of its steps: a child process runs the copy and ends itself at step k
// (the copy's fault-injection hook), then the repair of the next start runs.
// Whatever the step, the working directory is afterwards exactly as it was or
// exactly as the package makes it, with no staging name left anywhere.

#include "creator/staged_copy.h"

#include <gtest/gtest.h>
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
#include "tests/testing/temp_dir.h"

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
    const pid_t pid = ::fork();
    if (pid == 0) {
      int step = 0;
      request.beforeStep = [&] {
        if (step == sabotageAt) sabotage();
        if (step++ == kill) ::_exit(kKilled);
      };
      auto copied = StagedCopy(request, *slog::NewNop());
      ::_exit(copied ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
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
        const std::string staged = StagedName((*journal)->changes[i].target, i).string();
        Write(fs::path("/"), {{staged + ".tmp.Ab12Cd", "part"}, {staged + ".tmp.Ef34Gh/file", "part"}});
      }
    }
    auto repaired = RepairInterruptedIntake(Wd());
    ASSERT_TRUE(repaired) << repaired.error().Text();
    const Tree now = Snapshot(Wd());
    EXPECT_TRUE(now == kBefore || now == kAfter);
  }
  EXPECT_GT(staging, 1);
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
  const pid_t pid = ::fork();
  if (pid == 0) {
    request.beforeStep = [&] {
      if (kit::fsx::ReadFile(journal).value_or("").find("phase swapping") != std::string::npos) ::_exit(kKilled);
    };
    (void)StagedCopy(request, *slog::NewNop());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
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
