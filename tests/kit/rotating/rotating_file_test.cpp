/*
 * Exercises RotatingFile in a fresh temporary directory. A write that would push the live file
 * past its size limit first moves it to a backup named by the clock's time. Backups are pruned by
 * count and by the age read from their names, and with compression they become gzip files. The
 * fixture's clock returns now_, so every backup name is set by the test; the mill tests gate clock
 * reads made off the test's thread to hold a background pass open mid-run, and the buffered and
 * concurrent tests check when bytes reach the file and that lines never interleave.
 */
#include "kit/rotating/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wait.h"

namespace kit::rotating {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

// 2026-03-04T05:06:07.089Z
system_clock::time_point At(int day_offset = 0, int ms_offset = 0) {
  // Returns the fixed base instant plus 89 ms, plus ms_offset milliseconds and day_offset whole
  // days; At(0, 5) lands 94 ms past the second, which is why the later backup in the pruning test
  // ends in .094.
  return system_clock::from_time_t(1772600767) + std::chrono::milliseconds(89 + ms_offset) +
         std::chrono::hours(24) * day_offset;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // maxsize counts mebibytes: 1 here is the 1048576-byte limit named in the oversize error. The
  // logs subdirectory is not made beforehand, so the first write has to create it.
  Config Cfg() const { return Config{.filename = dir_ + "/logs/app.log", .maxsize = 1}; }

  // The file names in the log directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    // directory_iterator yields entries in no set order, hence the sort before comparing against
    // exact vectors.
    for (const auto& e : fs::directory_iterator(dir_ + "/logs")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Read(const std::string& name) const { return *kit::fsx::ReadFile(dir_ + "/logs/" + name); }
  void Touch(const std::string& name) const {
    fs::create_directories(dir_ + "/logs");
    // Every seeded file is written at the moment of the test, so the pruning tests can only pass
    // if a backup's age comes from the time stamp in its name rather than from its modification
    // time.
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir_ + "/logs/" + name, "old", 0644));
  }

  tests::testing::TempDir tmp_;
  // Built from tmp_, which is declared above it and so is constructed first.
  const std::string dir_ = tmp_.path();
  system_clock::time_point now_ = At();
  // Reads now_ on each call, so assigning now_ later changes the time seen by every RotatingFile
  // holding a copy of this clock.
  RotatingFile::Clock clock_ = [this] { return now_; };
};

TEST_F(RotatingFileTest, WriteOverTheSizeLimitMovesTheFileToATimestampedName) {
  RotatingFile file(Cfg(), clock_);
  // 600 KiB plus the 5-byte line is 614405 bytes, under the limit; another 614400 bytes would make
  // 1228805, so the third write rotates first and lands alone in the new file.
  const std::string half(600 * 1024, 'a');
  ASSERT_TRUE(file.Write(half));
  ASSERT_TRUE(file.Write("line\n"));
  EXPECT_EQ(Names(), std::vector<std::string>{"app.log"}) << "creates the directory, no rotation yet";
  ASSERT_TRUE(file.Write(half));
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2026-03-04T05-06-07.089.log", "app.log"}));
  EXPECT_EQ(Read("app-2026-03-04T05-06-07.089.log"), half + "line\n");
  EXPECT_EQ(Read("app.log"), half);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/logs/app.log").c_str(), &st), 0);
  // No earlier file existed to take a mode from, so 0600 is the mode files are created with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndRotatesItWhenFull) {
  // Seeds app.log with "old" at mode 0644; opening appends to it rather than truncating.
  Touch("app.log");
  {
    RotatingFile file(Cfg(), clock_);
    ASSERT_TRUE(file.Write("-new\n"));
  }
  EXPECT_EQ(Read("app.log"), "old-new\n");
  // Leaves 2 bytes of room, so the 3-byte write below must rotate; the mode becomes 0640 to see it
  // carried over to the new file.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir_ + "/logs/app.log", std::string(1024 * 1024 - 2, 'x'), 0640));
  // A new instance, so the size it starts from is the file's size on opening.
  RotatingFile file(Cfg(), clock_);
  ASSERT_TRUE(file.Write("abc"));
  EXPECT_EQ(Names().size(), 2u);
  EXPECT_EQ(Read("app.log"), "abc");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/logs/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the new file keeps the old one's mode";
}

TEST_F(RotatingFileTest, WriteLargerThanTheLimitFails) {
  RotatingFile file(Cfg(), clock_);
  // One byte over the limit: even an empty file cannot hold it, so the write is refused instead of
  // rotating.
  auto r = file.Write(std::string(1024 * 1024 + 1, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write length 1048577 exceeds maximum file size 1048576");
}

TEST_F(RotatingFileTest, ZeroSizeMeansOneHundredMegabytes) {
  EXPECT_EQ(RotatingFile(Config{.filename = dir_ + "/x.log"}).MaxSizeBytes(), 100u * 1024 * 1024);
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondKeepEveryFile) {
  // The clock never moves, so all three rotations ask for the same name; each later one is pushed
  // one millisecond on (.089, .090, .091) instead of overwriting the previous backup.
  RotatingFile file(Cfg(), clock_);
  for (const char* text : {"1", "2", "3"}) {
    ASSERT_TRUE(file.Write(text));
    ASSERT_TRUE(file.Rotate());
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2026-03-04T05-06-07.089.log", "app-2026-03-04T05-06-07.090.log",
                                               "app-2026-03-04T05-06-07.091.log", "app.log"}));
  EXPECT_EQ(Read("app-2026-03-04T05-06-07.091.log"), "3");
}

TEST_F(RotatingFileTest, PrunesByCountThenByAgeAndLeavesOtherFiles) {
  Touch("app-2026-02-01T00-00-00.000.log");     // 31 days old
  Touch("app-2026-02-28T00-00-00.000.log.gz");  // 4 days old, compressed
  Touch("app-2026-03-01T00-00-00.000.log");     // 3 days old
  Touch("app-2026-03-02T00-00-00.000.log");     // 2 days old
  Touch("app-notastamp.log");
  // Neither this name nor app-notastamp.log is app-<time stamp>.log, so pruning must leave both
  // alone.
  Touch("other-2026-01-01T00-00-00.000.log");
  Config cfg = Cfg();
  cfg.maxbackups = 4;
  cfg.maxage = 30;
  // With the new backup there are five stamped backups, the .gz one included, against a limit of
  // four.
  RotatingFile file(cfg, clock_);
  ASSERT_TRUE(file.Write("x"));
  ASSERT_TRUE(file.Rotate());  // the fifth backup; the oldest exceeds the count and the age
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2026-02-28T00-00-00.000.log.gz", "app-2026-03-01T00-00-00.000.log",
                                               "app-2026-03-02T00-00-00.000.log", "app-2026-03-04T05-06-07.089.log",
                                               "app-notastamp.log", "app.log", "other-2026-01-01T00-00-00.000.log"}));
  cfg.maxbackups = 2;
  cfg.maxage = 3;
  now_ = At(0, 5);
  RotatingFile tighter(cfg, clock_);
  // Rotates with no write on this instance. Keeping the newest two leaves .089 and .094; the two
  // oldest also exceed three days, while the third oldest, about two days old, goes only because
  // of the count.
  ASSERT_TRUE(tighter.Rotate());
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2026-03-04T05-06-07.089.log", "app-2026-03-04T05-06-07.094.log",
                                               "app-notastamp.log", "app.log", "other-2026-01-01T00-00-00.000.log"}));
}

TEST_F(RotatingFileTest, AgeLimitAloneRemovesOnlyOldFiles) {
  Touch("app-2026-02-20T00-00-00.000.log");
  Touch("app-2026-03-02T00-00-00.000.log");
  Config cfg = Cfg();
  // No maxbackups is set, so only age applies: the backup older than seven days goes and the
  // two-day-old one stays.
  cfg.maxage = 7;
  RotatingFile file(cfg, clock_);
  ASSERT_TRUE(file.Write("x"));
  ASSERT_TRUE(file.Rotate());
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2026-03-02T00-00-00.000.log", "app-2026-03-04T05-06-07.089.log",
                                               "app.log"}));
}

TEST_F(RotatingFileTest, CompressesRotatedFilesWithGzip) {
  Config cfg = Cfg();
  cfg.compress = true;
  RotatingFile file(cfg, clock_);
  const std::string content = "first line\nsecond line\n";
  ASSERT_TRUE(file.Write(content));
  // The test then expects only the .gz backup, with no .log left, as soon as the next write
  // returns, without waiting.
  ASSERT_TRUE(file.Rotate());
  ASSERT_TRUE(file.Write("after\n"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2026-03-04T05-06-07.089.log.gz", "app.log"}));
  EXPECT_EQ(Read("app.log"), "after\n");

  gzFile gz = gzopen((dir_ + "/logs/app-2026-03-04T05-06-07.089.log.gz").c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  char buf[256];
  // One read suffices for the 23-byte content; a negative n from a failed read becomes an empty
  // string.
  int n = gzread(gz, buf, sizeof buf);
  gzclose(gz);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), content);
}

// Holds each read of the clock made off the test's thread (a pass that prunes
// by age reads it) until Open: a pass in progress for as long as a test needs.
class ClockGate {
 public:
  // Counts the held read and wakes WaitHeld, then blocks until Open; the 60-second bound keeps a
  // test whose assertion fails before Open from hanging in the file's destructor.
  void Pass() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }
  // True once a read is held (within a minute).
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    // Returns false if no read arrives within the minute, so the caller's ASSERT reports it rather
    // than blocking.
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return held_ > 0; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // One condition variable serves both waits, so notify_all is needed to reach every held
    // reader.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

class RotatingFileMillTest : public RotatingFileTest {
 protected:
  // maxage makes each background pass read the clock, which is what lets the gate catch it;
  // compression gives that pass its work.
  Config MillCfg() const {
    Config cfg = Cfg();
    cfg.compress = true;
    cfg.maxage = 30;
    return cfg;
  }
  RotatingFile::Clock GatedClock() {
    // The thread id is taken when GatedClock runs on the test thread, so the writer's own reads,
    // which name backups, never block; only reads from other threads go through the gate.
    return [this, test_thread = std::this_thread::get_id()] {
      if (std::this_thread::get_id() != test_thread) gate_.Pass();
      return now_;
    };
  }
  std::string Gunzip(const std::string& name) const {
    gzFile gz = gzopen((dir_ + "/logs/" + name).c_str(), "rb");
    // A marker instead of a failure, so the EXPECT_EQ shows which file could not be opened.
    if (gz == nullptr) return "<cannot open " + name + ">";
    std::string out;
    char buf[64 * 1024];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
    gzclose(gz);
    return out;
  }

  ClockGate gate_;
};

TEST_F(RotatingFileMillTest, AWriteThatRotatesReturnsWhileTheBackupIsCompressedElsewhere) {
  // Two 700 KiB writes pass the 1 MiB limit, so the second rotates the first out.
  const std::string first(700 * 1024, 'a'), second(700 * 1024, 'b');
  {
    RotatingFile file(MillCfg(), GatedClock());
    ASSERT_TRUE(file.Write(first));
    ASSERT_TRUE(file.Write(second));  // rotates
    ASSERT_EQ(Names(), (std::vector<std::string>{"app-2026-03-04T05-06-07.089.log", "app.log"}))
        << "the write returned after the backup was compressed";
    // A pass is held on another thread while the backup above was still a plain .log, so the write
    // did not wait for compression.
    ASSERT_TRUE(gate_.WaitHeld()) << "no pass runs off the writer's thread";
    EXPECT_EQ(Read("app.log"), second);
    gate_.Open();
  }  // waits for the pass
  // Once released, the pass replaces the plain backup with its gzip form holding exactly the first
  // write.
  EXPECT_EQ(Names(), (std::vector<std::string>{"app-2026-03-04T05-06-07.089.log.gz", "app.log"}));
  EXPECT_EQ(Gunzip("app-2026-03-04T05-06-07.089.log.gz"), first);
}

TEST_F(RotatingFileMillTest, RotationsWhileAPassRunsAreAllCompressed) {
  const std::vector<std::string> contents = {std::string(700 * 1024, 'a'), std::string(700 * 1024, 'b'),
                                             std::string(700 * 1024, 'c'), std::string(700 * 1024, 'd')};
  {
    RotatingFile file(MillCfg(), GatedClock());
    ASSERT_TRUE(file.Write(contents[0]));
    ASSERT_TRUE(file.Write(contents[1]));  // rotates: a pass lists the first backup and is held
    ASSERT_TRUE(gate_.WaitHeld());
    // Each of these writes also rotates, making backups .090 and .091 after the held pass made its
    // listing.
    ASSERT_TRUE(file.Write(contents[2]));  // two more backups while it is held
    ASSERT_TRUE(file.Write(contents[3]));
    gate_.Open();
  }
  // All three backups must be compressed by the time destruction returns, so backups the held pass
  // never listed are picked up too.
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"app-2026-03-04T05-06-07.089.log.gz", "app-2026-03-04T05-06-07.090.log.gz",
                                      "app-2026-03-04T05-06-07.091.log.gz", "app.log"}));
  EXPECT_EQ(Gunzip("app-2026-03-04T05-06-07.089.log.gz"), contents[0]);
  EXPECT_EQ(Gunzip("app-2026-03-04T05-06-07.090.log.gz"), contents[1]);
  EXPECT_EQ(Gunzip("app-2026-03-04T05-06-07.091.log.gz"), contents[2]);
  EXPECT_EQ(Read("app.log"), contents[3]);
}

TEST_F(RotatingFileTest, LocalTimeNamesFollowTheZone) {
  // The POSIX TZ value CST-8 is eight hours east of UTC, and tzset makes the C library reload it,
  // so hour 05 becomes 13 in the local name.
  setenv("TZ", "CST-8", 1);
  tzset();
  Config cfg = Cfg();
  cfg.localtime = true;
  EXPECT_EQ(RotatingFile(cfg).BackupName(At()), dir_ + "/logs/app-2026-03-04T13-06-07.089.log");
  EXPECT_EQ(RotatingFile(Cfg()).BackupName(At()), dir_ + "/logs/app-2026-03-04T05-06-07.089.log");
}

TEST_F(RotatingFileTest, BufferedLinesReachTheFileBySizeTimeFlushAndDestruction) {
  {
    // A 1000-byte buffer and an hour's interval, so in this block only size, Flush and destruction
    // write anything out.
    RotatingFile file(Cfg(), clock_, Buffering{1000, std::chrono::hours(1)});
    ASSERT_TRUE(file.Write("first\n"));
    EXPECT_EQ(Read("app.log"), "") << "the file is there from the first line on";
    ASSERT_TRUE(file.Flush());
    EXPECT_EQ(Read("app.log"), "first\n");
    const std::string line(600, 'b');
    ASSERT_TRUE(file.Write(line));
    EXPECT_EQ(Read("app.log"), "first\n");
    // 600 buffered plus 600 more exceeds 1000, so both lines are written together.
    ASSERT_TRUE(file.Write(line));
    EXPECT_EQ(Read("app.log"), "first\n" + line + line) << "a full buffer goes out at once";
    ASSERT_TRUE(file.Write("last\n"));
  }
  EXPECT_TRUE(Read("app.log").ends_with("last\n")) << "destruction writes out the rest";

  RotatingFile file(Cfg(), clock_, Buffering{1000, std::chrono::milliseconds(50)});
  ASSERT_TRUE(file.Write("timed\n"));
  tests::testing::WaitUntil([&] { return Read("app.log").ends_with("timed\n"); }, std::chrono::seconds(30));
  // WaitUntil's result is not checked, so this line fails the test if 30 seconds pass first.
  EXPECT_TRUE(Read("app.log").ends_with("timed\n")) << "the interval writes out a quiet buffer";
}

class ConcurrentWritersTest : public RotatingFileTest, public ::testing::WithParamInterface<Buffering> {};
// The default Buffering and a 4096-byte, 5 ms buffer, so lines are checked both when writes go
// straight through and when they are batched.
INSTANTIATE_TEST_SUITE_P(UnbufferedAndBuffered, ConcurrentWritersTest,
                         ::testing::Values(Buffering{}, Buffering{4096, std::chrono::milliseconds(5)}));

TEST_P(ConcurrentWritersTest, NeverInterleaveLines) {
  {
    RotatingFile file(Cfg(), clock_, GetParam());
    std::vector<std::thread> threads;
    // 4 threads × 500 lines × 1001 bytes is 2002000 bytes, over the limit, so rotation happens
    // mid-run.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&file, t] {
        const std::string line = std::string(1000, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(file.Write(line));
      });
    }
    for (auto& th : threads) th.join();
  }  // a buffered file writes out the rest here
  size_t lines = 0;
  for (const auto& name : Names()) {
    std::string content = Read(name);
    // Each line is 1000 copies of one letter plus a newline, so it must start at a multiple of
    // 1001 in its file; a line split by a rotation or mixed with another breaks this.
    for (size_t pos = 0; pos < content.size(); pos += 1001) {
      ASSERT_EQ(content.find_first_not_of(content[pos], pos), pos + 1000) << name;
      ++lines;
    }
  }
  // 2000 whole lines across all files means rotation lost and duplicated none.
  EXPECT_EQ(lines, 2000u);
  EXPECT_GT(Names().size(), 1u);
}

}  // namespace
}  // namespace kit::rotating
