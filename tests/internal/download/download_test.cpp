#include "internal/download/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tools/repository/testing/process.h"

namespace internal::download {
namespace {

using tools::repository::Json;
using tools::repository::testing::RepositoryProcess;
namespace rt = tools::repository::testing;

constexpr char kPath[] = "/download/pkgs/a/1.0.0/a.tar.gz";

struct Outcome {
  int done_calls = 0;
  std::string path;
  int64_t total = -1;
  int64_t completed = -1;
  std::optional<kit::gerr::Error> err;
  std::vector<std::pair<int64_t, int64_t>> progress;
  bool progress_after_done = false;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY"}) ::unsetenv(v);
    dir_ = std::filesystem::temp_directory_path() / ("download_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "files/pkgs/a/1.0.0");
    content_.resize(300 * 1024);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    ASSERT_TRUE(kit::fsx::WriteFileAtomic((dir_ / "files/pkgs/a/1.0.0/a.tar.gz").string(), content_, 0644));
    auto started = RepositoryProcess::Start(rt::TestSeed(), (dir_ / "files").string());
    ASSERT_TRUE(started) << started.error().Text();
    repo_ = std::move(*started);
    dest_ = (dir_ / "out/sub/a.tar.gz").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Url(const std::string& path = kPath) const { return "http://" + repo_->HostPort() + path; }

  static Outcome Run(const std::string& dest, const std::string& url,
                     std::chrono::milliseconds tick = std::chrono::milliseconds(500)) {
    Outcome out;
    Downloader(tick).Download(
        dest, url,
        [&](int64_t total, int64_t completed) {
          if (out.done_calls > 0) out.progress_after_done = true;
          out.progress.emplace_back(total, completed);
        },
        [&](const std::string& path, int64_t total, int64_t completed, const std::optional<kit::gerr::Error>& err) {
          ++out.done_calls;
          out.path = path;
          out.total = total;
          out.completed = completed;
          out.err = err;
        });
    return out;
  }

  std::string Local() const {
    auto text = kit::fsx::ReadFile(dest_);
    return text ? *text : "<missing>";
  }

  // The validator the server announces for its file, as a download keeps it.
  std::string ServerValidator() const {
    const std::string scratch = (dir_ / "scratch/a.tar.gz").string();
    Outcome out = Run(scratch, Url());
    EXPECT_FALSE(out.err.has_value()) << out.err->Text();
    auto kept = kit::fsx::ReadFile(ValidatorPath(scratch));
    EXPECT_TRUE(kept) << kept.error().Text();
    std::filesystem::remove_all(dir_ / "scratch");
    return kept ? *kept : "";
  }

  std::vector<std::string> GetRanges() const {
    std::vector<std::string> ranges;
    for (const Json& e : repo_->Log(kPath)) {
      if (e["method"] == "GET") ranges.push_back(e["headers"].value("Range", ""));
    }
    return ranges;
  }

  std::filesystem::path dir_;
  std::string content_;
  std::string dest_;
  std::unique_ptr<RepositoryProcess> repo_;
};

// What is at the destination before a download, and whether it is known to
// be of the version the server has: a local file is used (counted complete,
// or continued) only when the validator kept beside it says so; anything
// else is fetched whole.
TEST_F(DownloadTest, ResumeTable) {
  enum Before {
    kNone,         // no file
    kSameVersion,  // an earlier download of the server's file, then cut to `size`
    kNoRecord,     // the server's bytes, cut to `size`, without a validator kept beside them
  };
  struct Case {
    const char* name;
    Before local;
    int64_t size;                     // of the local file (filled with 'x' beyond the server's)
    bool changed;                     // the server's file changes (same size) after the local one was made
    Json faults;                      // added in order
    std::vector<std::string> ranges;  // Range headers of the GETs sent
  };
  const int64_t size = 300 * 1024;
  const Json none = Json::array();
  const Case cases[] = {
      {"fresh", kNone, 0, false, none, {""}},
      {"partial", kSameVersion, 1000, false, none, {"bytes=1000-"}},
      {"complete", kSameVersion, size, false, none, {}},
      {"longer than the server's", kSameVersion, size + 10, false, none, {""}},
      {"server without ranges", kSameVersion, 1000, false, Json::array({{{"path", kPath}, {"no_ranges", true}}}), {""}},
      {"range answered with the whole file",
       kSameVersion,
       1000,
       false,
       Json::array({{{"path", kPath}, {"method", "GET"}, {"no_ranges", true}}}),
       {"bytes=1000-"}},
      // Bytes of unknown version are never taken as the server's.
      {"partial without a record", kNoRecord, 1000, false, none, {""}},
      {"full size without a record", kNoRecord, size, false, none, {""}},
      // A file that changed on the server between two runs is fetched whole:
      // neither a same-size stale copy nor an older part is taken.
      {"complete, then changed on the server", kSameVersion, size, true, none, {""}},
      {"partial, then changed on the server", kSameVersion, 1000, true, none, {""}},
      // A server that refuses HEAD still serves the file.
      {"HEAD refused",
       kSameVersion,
       1000,
       false,
       Json::array({{{"path", kPath}, {"method", "HEAD"}, {"status", 405}}}),
       {""}},
      // An unannounced length is never "complete", not even for an empty file.
      {"empty, length not announced",
       kSameVersion,
       0,
       false,
       Json::array({{{"path", kPath}, {"method", "HEAD"}, {"no_length", true}}}),
       {""}},
  };
  const std::string server = (dir_ / "files/pkgs/a/1.0.0/a.tar.gz").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "out");
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(server, content_, 0644));
    repo_->ClearFaults();
    std::string expected = content_;
    if (c.local == kSameVersion) {
      Outcome first = Run(dest_, Url());
      ASSERT_FALSE(first.err.has_value()) << first.err->Text();
      std::filesystem::resize_file(dest_, std::min(c.size, size));
      if (c.size > size) {
        ASSERT_TRUE(kit::fsx::WriteFileAtomic(dest_, content_ + std::string(c.size - size, 'x'), 0644));
      }
    } else if (c.local == kNoRecord) {
      std::filesystem::create_directories(dir_ / "out/sub");
      ASSERT_TRUE(kit::fsx::WriteFileAtomic(dest_, content_.substr(0, c.size), 0644));
    }
    if (c.changed) {
      expected = content_;
      std::reverse(expected.begin(), expected.end());
      ASSERT_TRUE(kit::fsx::WriteFileAtomic(server, expected, 0644));
      // A modification time of its own, whatever the clock's resolution.
      const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, server.c_str(), times, 0), 0);
    }
    repo_->ClearLog();
    for (const Json& f : c.faults) repo_->AddFault(f);
    Outcome out = Run(dest_, Url());
    EXPECT_EQ(out.done_calls, 1);
    EXPECT_FALSE(out.err.has_value()) << out.err->Text();
    EXPECT_EQ(out.path, dest_);
    EXPECT_EQ(out.total, size);
    EXPECT_EQ(out.completed, size);
    EXPECT_TRUE(Local() == expected);
    EXPECT_EQ(GetRanges(), c.ranges);
  }
}

TEST_F(DownloadTest, CutConnectionThenResumeGivesTheSameBytes) {
  repo_->AddFault({{"path", kPath}, {"method", "GET"}, {"cut_after", 100000}, {"times", 1}});
  Outcome first = Run(dest_, Url());
  ASSERT_TRUE(first.err.has_value());
  const int64_t kept = static_cast<int64_t>(std::filesystem::file_size(dest_));
  EXPECT_GT(kept, 0);
  EXPECT_EQ(first.completed, kept);

  Outcome second = Run(dest_, Url());
  EXPECT_FALSE(second.err.has_value()) << second.err->Text();
  EXPECT_EQ(second.completed, static_cast<int64_t>(content_.size()));
  EXPECT_TRUE(Local() == content_);
  EXPECT_EQ(GetRanges().back(), "bytes=" + std::to_string(kept) + "-");
  struct stat st {};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

// A resume appends only the range asked for, of the file first looked at.
TEST_F(DownloadTest, ResumeAppendsOnlyTheRightRangeOfTheSameFile) {
  struct Case {
    const char* name;
    std::string local;                // the partial file before the call
    Json faults;                      // added in order
    std::vector<std::string> ranges;  // Range headers of the GETs sent
  };
  const Json changed = {{"path", kPath}, {"method", "HEAD"}, {"etag", "\"old\""}};
  const Case cases[] = {
      // Answered 206 with the whole file from byte 0: not appended onto the part.
      {"range answered from byte 0",
       content_.substr(0, 1000),
       Json::array({{{"path", kPath}, {"method", "GET"}, {"range_from_zero", true}}}),
       {"bytes=1000-", ""}},
      // The part belongs to another version of the file than the one on the
      // server now: the server sees that in If-Range and sends the whole file.
      {"changed since it was looked at", std::string(1000, 'x'), Json::array({changed}), {"bytes=1000-"}},
      // A server that serves the range all the same: the answer's ETag is not
      // the one the part was kept under, so its bytes are not appended.
      {"changed, and If-Range ignored",
       std::string(1000, 'x'),
       Json::array({changed, {{"path", kPath}, {"method", "GET"}, {"ignore_if_range", true}, {"times", 1}}}),
       {"bytes=1000-", ""}},
  };
  const std::string validator = ServerValidator();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_->ClearFaults();
    repo_->ClearLog();
    std::filesystem::create_directories(dir_ / "out/sub");
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(dest_, c.local, 0644));
    // The part is taken for the version the server announces.
    const Json& first = c.faults[0];
    const std::string announced = first.contains("etag") ? first["etag"].get<std::string>() : validator;
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(ValidatorPath(dest_), announced, 0644));
    for (const Json& f : c.faults) repo_->AddFault(f);
    Outcome out = Run(dest_, Url());
    EXPECT_FALSE(out.err.has_value()) << out.err->Text();
    EXPECT_EQ(out.completed, static_cast<int64_t>(content_.size()));
    EXPECT_EQ(std::filesystem::file_size(dest_), content_.size());
    EXPECT_TRUE(Local() == content_);
    EXPECT_EQ(GetRanges(), c.ranges);
  }
  // An unchanged file is resumed with its validator.
  repo_->ClearFaults();
  repo_->ClearLog();
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dest_, content_.substr(0, 1000), 0644));
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(ValidatorPath(dest_), validator, 0644));
  Outcome resumed = Run(dest_, Url());
  EXPECT_FALSE(resumed.err.has_value()) << resumed.err->Text();
  EXPECT_TRUE(Local() == content_);
  Json gets = Json::array();
  for (const Json& e : repo_->Log(kPath)) {
    if (e["method"] == "GET") gets.push_back(e);
  }
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_TRUE(gets[0]["headers"].value("If-Range", "").starts_with("\"")) << gets[0].dump();
}

// The archive replaced on the server between a cut and the resume, within
// the same second: a part is continued only under a strong ETag, which
// changes with the file. Under a weak ETag or a modification time alone it is
// fetched anew; two versions are never spliced into one file.
TEST_F(DownloadTest, AnArchiveReplacedBetweenACutAndTheResumeIsNeverSpliced) {
  struct Case {
    const char* name;
    Json validators;  // fault fields of every answer
  };
  const Case cases[] = {
      {"strong ETag", Json::object()},
      {"weak ETag", {{"etag", "W/\"v1\""}}},
      {"Last-Modified alone", {{"no_etag", true}}},
  };
  const std::string server = (dir_ / "files/pkgs/a/1.0.0/a.tar.gz").string();
  std::string replaced = content_;
  std::reverse(replaced.begin(), replaced.end());
  // Two versions within one second: the same Last-Modified.
  auto place = [&](const std::string& bytes, long nanos) {
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(server, bytes, 0644));
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, server.c_str(), times, 0), 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "out");
    place(content_, 100);
    repo_->ClearFaults();
    Json cut = c.validators;
    cut.update({{"path", kPath}, {"method", "GET"}, {"cut_after", 100000}, {"times", 1}});
    repo_->AddFault(cut);
    Json every = c.validators;
    every["path"] = kPath;
    repo_->AddFault(every);
    Outcome first = Run(dest_, Url());
    ASSERT_TRUE(first.err.has_value());
    ASSERT_GT(std::filesystem::file_size(dest_), 0u);
    ASSERT_LT(std::filesystem::file_size(dest_), content_.size());

    place(replaced, 200);
    repo_->ClearLog();
    Outcome second = Run(dest_, Url());
    EXPECT_FALSE(second.err.has_value()) << second.err->Text();
    EXPECT_TRUE(Local() == replaced) << "spliced: " << (Local().substr(0, 100000) == content_.substr(0, 100000));
    EXPECT_EQ(GetRanges(), std::vector<std::string>{""});
  }
}

TEST_F(DownloadTest, Failures) {
  Outcome missing = Run(dest_, Url("/download/pkgs/none.tar.gz"));
  EXPECT_EQ(missing.done_calls, 1);
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_EQ(missing.err->Text(), "server returned 404 Not Found");
  EXPECT_EQ(missing.path, dest_);
  EXPECT_FALSE(std::filesystem::exists(dest_));  // an error page is never written

  repo_->ClearLog();
  for (const char* bad : {"http://[::1", "ftp://127.0.0.1/x", "not a url"}) {
    SCOPED_TRACE(bad);
    Outcome out = Run(dest_, bad);
    EXPECT_EQ(out.done_calls, 1);
    EXPECT_TRUE(out.err.has_value());
    EXPECT_EQ(out.path, "");
    EXPECT_EQ(out.total, 0);
  }
  EXPECT_TRUE(repo_->Log().empty());

  // A failed look at the server's size keeps the partial file.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dest_, "part", 0644));
  repo_->AddFault({{"path", kPath}, {"status", 503}});
  Outcome unavailable = Run(dest_, Url());
  ASSERT_TRUE(unavailable.err.has_value());
  EXPECT_EQ(unavailable.err->Text(), "server returned 503 Service Unavailable");
  EXPECT_EQ(Local(), "part");
}

TEST_F(DownloadTest, ProgressWhileSlowNoneWhenFast) {
  // A transfer that ends before the first tick gets no progress call (the
  // tick is far away, so a loaded machine cannot make the transfer late).
  Outcome fast = Run(dest_, Url(), std::chrono::hours(1));
  EXPECT_TRUE(fast.progress.empty());

  std::filesystem::remove(dest_);
  repo_->AddFault({{"path", kPath}, {"method", "GET"}, {"throttle", 150 * 1024}});
  Outcome slow = Run(dest_, Url(), std::chrono::milliseconds(200));
  EXPECT_FALSE(slow.err.has_value());
  ASSERT_GE(slow.progress.size(), 2u);
  for (size_t i = 1; i < slow.progress.size(); ++i) {
    EXPECT_GE(slow.progress[i].second, slow.progress[i - 1].second);
  }
  EXPECT_FALSE(slow.progress_after_done);
  EXPECT_TRUE(Local() == content_);
}

}  // namespace
}  // namespace internal::download
