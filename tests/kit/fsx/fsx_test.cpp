#include "kit/fsx/fsx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kit/fsx/tree.h"
#include "kit/fsx/unique_fd.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/umask.h"
#include "tools/common/child_process.h"

namespace kit::fsx {
namespace {

// The size is meant to span more than one buffer, and the extra 7 bytes leave a final partial
// chunk. i * 31 cast to char makes neighbouring bytes differ, zero bytes included.
TEST(FsxTest, WriteAllThenReadAllRoundTripsMoreThanOneBuffer) {
  tests::testing::TempDir dir;
  const std::string file = dir.File("data");
  std::string data(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(WriteAll(fd.get(), data, file));
    // Close returns 0 on success and is checked; the inner block ends before the file is reopened
    // for reading.
    ASSERT_EQ(fd.Close(), 0);
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto back = ReadAll(fd.get(), file);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, data);
  auto whole = ReadFile(file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, data);
}

// Errors read as "verb path: system message". The path argument is only a label, as "the pipe"
// shows for a descriptor that was opened on a file.
TEST(FsxTest, ErrorsNameThePathAndTheCause) {
  tests::testing::TempDir dir;
  const std::string file = dir.Write("ro", "x");
  UniqueFd ro(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ro.valid());
  auto written = WriteAll(ro.get(), "data", file);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "write " + file + ": Bad file descriptor");

  UniqueFd wo(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  char buf[4];
  // A descriptor opened write-only makes the read fail, so the same file shows the read error.
  auto read = Read(wo.get(), buf, sizeof buf, file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "read " + file + ": Bad file descriptor");
  auto all = ReadAll(wo.get(), "the pipe");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "read the pipe: Bad file descriptor");

  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("missing") + ": No such file or directory");
}

// Reset closes the writer, so after the three written bytes the reader sees the end as a count of
// 0 instead of blocking, and not as an error.
TEST(FsxTest, ReadReportsTheEndAsZero) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  ASSERT_TRUE(WriteAll(out.get(), "abc", "pipe"));
  out.Reset();
  char buf[16];
  auto n = Read(in.get(), buf, sizeof buf, "pipe");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  n = Read(in.get(), buf, sizeof buf, "pipe");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// The replacement takes the mode passed, not the old 0666, and leaves exactly one entry in the
// directory, so the temporary is gone. A missing parent fails at creating the temporary, whose
// name is the target plus .tmp. and a suffix.
TEST(FsxTest, WriteFileAtomicReplacesWithTheGivenModeAndLeavesNoTemporary) {
  tests::testing::TempDir dir;
  const std::string file = dir.Write("conf", "old");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomic(file, "new", 0600));
  EXPECT_EQ(*ReadFile(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  auto failed = WriteFileAtomic(dir.File("no/such/dir/conf"), "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("create " + dir.File("no/such/dir/conf.tmp.")));
}

TEST(FsxTest, AtomicWriteReplacesContentAndNarrowsMode) {
  tests::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  ASSERT_TRUE(MakeDirs((dir / "a/b").string(), 0755).has_value());
  std::string file = (dir / "a/b/secret.json").string();
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(file, "new", 0600).has_value());
  EXPECT_EQ(*ReadFile(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(ReadFile((dir / "missing").string()).has_value());
  // An empty path is refused rather than taken as the current directory.
  EXPECT_FALSE(MakeDirs("", 0755).has_value()) << "an empty directory setting is an error";
}

// Returns the permission and special bits, or 0 when stat fails, so a missing file compares as
// mode 0.
unsigned ModeOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The mode asked for is the most a rewrite gives group and others: a file an
// operator narrowed stays as narrow; the owner gets what the writer asked.
TEST(FsxTest, AtomicWriteKeepsANarrowerExistingMode) {
  // With no file, the mode asked is used. Otherwise group and others keep only the bits both modes
  // have: 0640 with 0644 asked gives 0640, and 0604 with 0640 asked gives 0600. In every case the
  // owner gets what was asked, so 0400 becomes 0600 with 0644 asked.
  struct Case {
    std::optional<unsigned> before;  // none: no file yet
    unsigned asked;
    unsigned after;
  } cases[] = {
      {std::nullopt, 0644, 0644}, {std::nullopt, 0600, 0600}, {0600, 0644, 0600}, {0640, 0644, 0640},
      {0666, 0644, 0644},         {0400, 0644, 0600},         {0000, 0644, 0600}, {0604, 0640, 0600},
  };
  tests::testing::TempDir dir;
  const std::string file = dir.File("org.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "before " << c.before.value_or(0) << ", asked " << c.asked);
    // The file is removed first, so a case without a before mode really starts with no file.
    std::filesystem::remove(file);
    if (c.before) {
      ASSERT_TRUE(WriteFileAtomic(file, "old", 0600));
      ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(WriteFileAtomic(file, "new", c.asked));
    EXPECT_EQ(ModeOf(file), c.after);
    EXPECT_EQ(ReadFile(file).value_or(""), "new");
  }
}

// A crash between the temporary file's creation and the rename leaves
// "<file>.tmp.XXXXXX" behind; only those of the file named go.
TEST(FsxTest, RemoveAtomicLeftoversTakesOnlyTheFilesTemporaries) {
  // Only the target's name followed by .tmp. and exactly six characters goes. Three or seven
  // characters, another or longer base name, or another infix stay. A missing directory counts as
  // success.
  tests::testing::TempDir dir;
  const std::string file = dir.Write("org.json", "{}");
  const char* gone[] = {"org.json.tmp.a1B2c3", "org.json.tmp.XXXXXX"};
  const char* kept[] = {"org.json",
                        "org.json.tmp.abc",
                        "org.json.tmp.abcdefg",
                        "hostConfig.json.tmp.a1B2c3",
                        "xorg.json.tmp.a1B2c3",
                        "org.json.bak.a1B2c3"};
  for (const char* name : gone) dir.Write(name, "partial");
  for (const char* name : kept) dir.Write(name, "mine");
  ASSERT_TRUE(RemoveAtomicLeftovers(file));
  for (const char* name : gone) EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
  EXPECT_TRUE(RemoveAtomicLeftovers(dir.File("absent/org.json"))) << "a missing directory has none";
}

// What a write or a copy killed in the middle of a file leaves beside its
// target is what the sweep removes: a child process may not grow a file
// beyond 64 KiB, so the kernel ends it (SIGXFSZ) inside the write. The sweep
// answers the temporary's path and leaves the target and every other entry.
TEST(FsxTest, TheSweepRemovesWhatAWriteOrCopyKilledMidFileLeft) {
  // Both the write and the source are 256 KiB, so each path crosses the 64 KiB limit set for the
  // child.
  const std::string big(256 * 1024, 'n');
  struct Case {
    std::string name;
    std::function<void(const std::string& source, const std::string& target)> write;
  } cases[] = {
      {"an atomic write", [&](const std::string&, const std::string& t) { (void)WriteFileAtomic(t, big, 0644); }},
      {"a copy", [](const std::string& s, const std::string& t) { (void)CopyTree(s, t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::testing::TempDir dir;
    const std::string target = dir.Write("org.json", "old");
    const std::string source = dir.Write("source", big);
    dir.Write("other.json", "mine");
    // The core limit of 0 keeps the killed child from dumping core, and the file size limit makes
    // the kernel kill it partway through writing.
    auto child = tools::common::ChildProcess::Fork({.limits = {{RLIMIT_CORE, 0}, {RLIMIT_FSIZE, 64 * 1024}}}, [&] {
      c.write(source, target);
      return 0;
    });
    ASSERT_TRUE(child) << child.error().Text();
    const int status = (*child)->Wait();
    // Death by SIGXFSZ shows the child was stopped inside the write rather than returning an
    // error, so a partial temporary is left.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
    // Only temporaries of the names given go: exactly one, for org.json. The old target,
    // other.json and source remain, and the target still reads old.
    auto removed = RemoveTempLeftovers(dir.path(), {"org.json", "other.json"});
    ASSERT_TRUE(removed) << removed.error().Text();
    ASSERT_EQ(removed->size(), 1u);
    EXPECT_TRUE(IsTempOf(std::filesystem::path(removed->front()).filename().string(), "org.json")) << removed->front();
    EXPECT_EQ(ListDir(dir.path()).value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"org.json", "other.json", "source"}));
    EXPECT_EQ(ReadFile(target).value_or(""), "old");
  }
}

// A directory that a copy was filling goes whole; one listing serves any
// number of names.
TEST(FsxTest, TheSweepTakesDirectoriesAndTheTemporariesOfEveryNameGiven) {
  // A temporary directory goes with everything under it. Returned paths are full paths, and
  // b.json's temporary stays because b.json was not named.
  tests::testing::TempDir dir;
  const std::string dirLeft = dir.File("group") + ".tmp.Ab12Cd";
  dir.Write("group.tmp.Ab12Cd/part/file", "partial");
  dir.Write("a.json.tmp.Zz9Yy8", "partial");
  dir.Write("b.json.tmp.Zz9Yy8", "not asked for");
  auto removed = RemoveTempLeftovers(dir.path(), {"group", "a.json"});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, (std::vector<std::string>{dir.File("a.json.tmp.Zz9Yy8"), dirLeft}));
  EXPECT_EQ(ListDir(dir.path()).value_or(std::vector<std::string>{}), (std::vector<std::string>{"b.json.tmp.Zz9Yy8"}));
  // A missing directory gives an empty list, not an error; the "?" fallback would show if it
  // failed.
  EXPECT_TRUE(RemoveTempLeftovers(dir.File("absent"), {"a.json"}).value_or(std::vector<std::string>{"?"}).empty());
}

// With umask 022, MakeDirs gives every directory it creates exactly 0775, parent included, while
// MakeDirsMasked gives 0775 less 022, that is 0755. A path below a regular file fails.
TEST(FsxTest, MakeDirsGivesTheModeAndMakeDirsMaskedLessTheUmask) {
  tests::testing::TempDir dir;
  tests::testing::ScopedUmask mask(022);
  ASSERT_TRUE(MakeDirs(dir.File("exact/inner"), 0775));
  ASSERT_TRUE(MakeDirsMasked(dir.File("masked/inner"), 0775));
  EXPECT_EQ(ModeOf(dir.File("exact")), 0775u);
  EXPECT_EQ(ModeOf(dir.File("exact/inner")), 0775u);
  EXPECT_EQ(ModeOf(dir.File("masked")), 0755u);
  EXPECT_EQ(ModeOf(dir.File("masked/inner")), 0755u);
  EXPECT_FALSE(MakeDirsMasked(dir.Write("file", "x") + "/below", 0755));
}

}  // namespace
}  // namespace kit::fsx
