/*
 * Tests Untar, which reads a gzip-compressed tar stream and writes its entries under a destination
 * directory within entry and byte limits. Archives are built in memory with libarchive from Entry
 * descriptions. Each test runs Untar through the fixture, which clears the umask and captures the
 * summary line that Untar writes to stderr. The cases cover names that would leave the
 * destination, unsupported entry types, the limits, non-gzip input, modes and times of written
 * files, the summary counts, and links already present in the destination.
 */
#include "internal/untar/untar.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"

namespace internal::untar {
namespace {

namespace fs = std::filesystem;

// Describes one archive member; the defaults give a 0644 regular file with a fixed time and no
// content.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content = {};
  time_t mtime = 1600000000;
  std::string link = {};  // symlink target, or hard-link target for a regular entry
};

// libarchive write callback that appends each block to the std::string passed as user data and
// reports all n bytes as taken.
la_ssize_t Append(archive*, void* user, const void* data, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

std::string Tar(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  // Output goes to out through Append; no open or close callbacks are needed.
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    archive_entry_set_mtime(ae, e.mtime, 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    // A regular entry with a link becomes a hard link, so it gets no size and no data below.
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(ae, e.link.c_str());
    if (e.type == AE_IFREG && e.link.empty()) archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, ae);
    if (!e.content.empty() && e.link.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class UntarTest : public ::testing::Test {
 protected:
  // A zero umask lets the tests see the modes Untar chooses rather than modes masked by the
  // process; TearDown restores the old value.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }

  kit::gerr::Result<void> Run(const std::string& bytes, std::string* log = nullptr, const Limits& limits = {}) {
    std::istringstream in(bytes);
    ::testing::internal::CaptureStderr();
    // Always extracts into out/ under the temporary directory, so tests can place things beside
    // it, such as outside/.
    auto r = Untar(in, dir_ + "/out", limits);
    // The captured stderr holds Untar's summary or failure line, which some tests search.
    std::string err = ::testing::internal::GetCapturedStderr();
    if (log) *log = err;
    return r;
  }

  tests::testing::TempDir tmp_;
  // Initialised from tmp_, which is declared above it and so is constructed first.
  const std::string dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

TEST_F(UntarTest, RefusesNamesThatLeaveTheDirectory) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"../x", R"("../x")"},
      {"a/../../x", R"("a/../../x")"},
      {"/abs", R"("/abs")"},
      {"a\\b", R"("a\\b")"},
      {"a/..", R"("a/..")"},
      {"..", R"("..")"},
      {"../bad\nname", R"("../bad\nname")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(Tar({{.name = c.name, .content = "x"}}));
    ASSERT_FALSE(r);
    // The message quotes the name with escapes, so the newline appears as \n.
    EXPECT_EQ(r.error().Text(), "tar contained invalid name error " + c.quoted);
  }
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
}

TEST_F(UntarTest, RefusesEntriesOtherThanFilesAndDirectories) {
  struct Case {
    const char* name;
    Entry entry;
    std::string mode;
  };
  const Case cases[] = {
      {"symlink", {.name = "l", .type = AE_IFLNK, .perm = 0777, .link = "/etc/passwd"}, "Lrwxrwxrwx"},
      {"fifo", {.name = "p", .type = AE_IFIFO, .perm = 0644}, "prw-r--r--"},
      {"char device", {.name = "c", .type = AE_IFCHR, .perm = 0600}, "Dcrw-------"},
      {"block device", {.name = "b", .type = AE_IFBLK, .perm = 0660}, "Drw-rw----"},
      {"hard link", {.name = "h", .perm = 0644, .link = "f"}, "-rw-r--r--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(Tar({{.name = "f", .content = "data"}, c.entry}));
    ASSERT_FALSE(r);
    // The mode is shown as a type letter followed by rwx bits; the hard link shows as a plain
    // regular file, -rw-r--r--.
    EXPECT_EQ(r.error().Text(), "tar file entry " + c.entry.name + " contained unsupported file type " + c.mode);
    // The error_code overload keeps exists from throwing while it checks for the refused entry.
    EXPECT_FALSE(fs::exists(dir_ + "/out/" + c.entry.name, *std::make_unique<std::error_code>()));
    EXPECT_TRUE(fs::exists(dir_ + "/out/f"));  // what came before stays
  }
}

// The entry that would pass a bound fails the call before any of it is
// written; what came before stays (the caller empties the directory).
TEST_F(UntarTest, EntriesAndBytesStopAtTheirBoundsBeforeTheyAreWritten) {
  // Three entries, counting the directory, and 20 file bytes, so the cases sit exactly at each
  // bound or one past it.
  const std::string bytes = Tar({{.name = "d", .type = AE_IFDIR, .perm = 0755},
                                 {.name = "d/a", .content = std::string(10, 'a')},
                                 {.name = "d/b", .content = std::string(10, 'b')}});
  struct Case {
    std::string name;
    Limits limits;
    std::string error;  // empty: unpacked whole
    bool bWritten;
  } cases[] = {
      {"exactly at both bounds", {.maxEntries = 3, .maxBytes = 20}, "", true},
      {"one entry too many", {.maxEntries = 2, .maxBytes = 20}, "the archive holds more than 2 entries", false},
      {"one byte too many",
       {.maxEntries = 3, .maxBytes = 19, .maxBytesReason = "the room left"},
       R"(the archive unpacks to more than 19 bytes (at "d/b", 10 bytes): the room left)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/out");
    auto r = Run(bytes, nullptr, c.limits);
    // With maxBytes 19, the 10 bytes of d/a fit, but d/b would bring the total to 20. The failure
    // therefore names d/b and its 10 bytes and appends maxBytesReason.
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    EXPECT_TRUE(fs::exists(dir_ + "/out/d/a"));
    EXPECT_EQ(fs::exists(dir_ + "/out/d/b"), c.bWritten);
  }
}

TEST_F(UntarTest, RequiresGzip) {
  // An uncompressed tar, an empty body and one stray byte are all refused before anything is
  // written, so out/ is never created.
  for (const std::string& bytes : {Tar({{.name = "f", .content = "x"}}, false), std::string(), std::string("x")}) {
    auto r = Run(bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("requires gzip-compressed body: ")) << r.error().Text();
  }
  EXPECT_FALSE(fs::exists(dir_ + "/out"));

  std::string noise(20000, '\0');
  // Varied bytes compress poorly, so the compressed stream runs well past the 800-byte cut.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string corrupt = Tar({{.name = "f", .content = noise}});
  corrupt.resize(800);  // inside the compressed data (the writer pads to 10 KiB)
  std::string log;
  auto r = Run(corrupt, &log);
  ASSERT_FALSE(r);
  // A stream that starts as gzip but breaks while being read gives a tar error, and the reading
  // failure is also logged.
  EXPECT_TRUE(r.error().Text().starts_with("tar error: ")) << r.error().Text();
  EXPECT_NE(log.find("tar reading error: "), std::string::npos) << log;
}

TEST_F(UntarTest, EmptyArchivesSucceedWithNothingWritten) {
  // gzip of no bytes at all, and gzip of a tar holding only its end marker.
  const std::string empty_gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"  // header
      "\x03\x00"                                  // one empty block
      "\x00\x00\x00\x00\x00\x00\x00\x00",         // CRC and size
      20);
  for (const std::string& bytes : {empty_gzip, Tar({})}) {
    std::string log;
    auto r = Run(bytes, &log);
    ASSERT_TRUE(r) << r.error().Text();
    // Both inputs count zero files and zero dirs; the line continues after the parenthesis, so
    // only this prefix is matched.
    EXPECT_NE(log.find("extracted tarball into " + dir_ + "/out: 0 files, 0 dirs ("), std::string::npos) << log;
  }
}

TEST_F(UntarTest, WritesFilesWithModesAndTimes) {
  const time_t future = ::time(nullptr) + 100000;
  std::string log;
  auto r = Run(Tar({
                   {.name = "d/", .type = AE_IFDIR, .perm = 0700},
                   {.name = "d/setuid", .perm = 04755, .content = "run"},
                   {.name = "a/b", .perm = 0600, .content = "nested", .mtime = 1500000000},
                   {.name = "future", .content = "later", .mtime = future},
               }),
               &log);
  ASSERT_TRUE(r) << r.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/out/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/out/d/setuid").c_str(), &st), 0);
  // Mode 04755 comes out as 0755, so the setuid bit is dropped, while the 0700 directory above
  // came out 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/out/a/b").c_str(), &st), 0);  // parent made without its own entry
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1500000000);
  EXPECT_EQ(kit::fsx::ReadFile(dir_ + "/out/a/b").value(), "nested");
  ASSERT_EQ(::stat((dir_ + "/out/future").c_str(), &st), 0);
  // A modification time in the future is not kept as given; the file time is no later than now.
  EXPECT_LE(st.st_mtime, ::time(nullptr));
  // d, d's files reuse it, out/a for a/b, out for future.
  EXPECT_NE(log.find("extracted tarball into " + dir_ + "/out: 3 files, 3 dirs ("), std::string::npos) << log;
}

TEST_F(UntarTest, FailureLineCountsWhatWasWritten) {
  std::string log;
  auto r = Run(Tar({{.name = "one", .content = "1"}, {.name = "../two", .content = "2"}}), &log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(dir_ + "/out/one"));
  // The line counts out/ itself as the one directory, and the one file written before ../two was
  // refused.
  EXPECT_NE(log.find("error extracting tarball into " + dir_ + "/out after 1 files, 1 dirs, "), std::string::npos)
      << log;
  EXPECT_NE(log.find(": tar contained invalid name error \"../two\""), std::string::npos) << log;
}

// Links already in the destination are never followed: neither a link to a
// directory outside on the way to a file, nor a link where a file goes.
TEST_F(UntarTest, NeverWritesThroughLinksInTheDestination) {
  struct Case {
    const char* name;
    const char* link;  // made in out/ before extraction, pointing at outside/
    Entry entry;
  };
  const Case cases[] = {
      {"directory link on the path", "d", {.name = "d/f", .content = "x"}},
      {"directory link deeper", "d", {.name = "d/sub/f", .content = "x"}},
      {"directory link as a directory entry", "d", {.name = "d/", .type = AE_IFDIR, .perm = 0755}},
      {"link where the file goes", "f", {.name = "f", .content = "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/out");
    fs::remove_all(dir_ + "/outside");
    fs::create_directories(dir_ + "/out");
    fs::create_directories(dir_ + "/outside");
    // The outside file and directory are what a followed link would reach; their content and
    // listing are checked after each case.
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir_ + "/outside/f", "keep", 0644));
    const std::string target = std::string(c.link) == "f" ? dir_ + "/outside/f" : dir_ + "/outside";
    fs::create_symlink(target, dir_ + "/out/" + c.link);
    auto r = Run(Tar({c.entry}));
    ASSERT_FALSE(r);
    // Each refusal mentions a link in its message; outside/f keeps its content, and no sub
    // directory appears there.
    EXPECT_NE(r.error().Text().find("link"), std::string::npos) << r.error().Text();
    EXPECT_EQ(kit::fsx::ReadFile(dir_ + "/outside/f").value_or(""), "keep");
    EXPECT_FALSE(fs::exists(dir_ + "/outside/sub"));
  }
  // The destination itself may be reached through a link.
  fs::remove_all(dir_ + "/out");
  // Here out/ is itself a link to outside/; extraction succeeds and writes through it, so only
  // links below the destination are refused.
  fs::create_symlink(dir_ + "/outside", dir_ + "/out");
  auto r = Run(Tar({{.name = "g", .content = "in"}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(kit::fsx::ReadFile(dir_ + "/outside/g").value_or(""), "in");
}

TEST(QuoteTest, EscapesLikeALiteral) {
  // Quote and backslash get a backslash, and a control byte or an invalid UTF-8 byte becomes \xNN.
  // Valid UTF-8 such as é is kept, while a tab becomes \t.
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\x01\xff"), R"("\x01\xff")");
  EXPECT_EQ(Quote("é\t"), "\"é\\t\"");
}

}  // namespace
}  // namespace internal::untar
