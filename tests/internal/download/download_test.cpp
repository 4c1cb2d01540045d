#include "internal/download/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST_F(DownloadTest, ResumeTable) {
  struct Case {
    const char* name;
    int64_t local;                    // -1: no local file
    Json fault;                       // null: none
    std::vector<std::string> ranges;  // Range headers of the GETs sent
  };
  const int64_t size = 300 * 1024;
  const Case cases[] = {
      {"fresh", -1, nullptr, {""}},
      {"partial", 1000, nullptr, {"bytes=1000-"}},
      {"complete", size, nullptr, {}},
      {"longer than the server's", size + 10, nullptr, {""}},
      {"server without ranges", 1000, Json{{"path", kPath}, {"no_ranges", true}}, {""}},
      {"range answered with the whole file",
       1000,
       Json{{"path", kPath}, {"method", "GET"}, {"no_ranges", true}},
       {"bytes=1000-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "out");
    repo_->ClearFaults();
    repo_->ClearLog();
    if (c.local >= 0) {
      std::filesystem::create_directories(dir_ / "out/sub");
      std::string local = content_.substr(0, std::min<size_t>(c.local, content_.size()));
      local.resize(c.local, 'x');
      ASSERT_TRUE(kit::fsx::WriteFileAtomic(dest_, local, 0644));
    }
    if (!c.fault.is_null()) repo_->AddFault(c.fault);
    Outcome out = Run(dest_, Url());
    EXPECT_EQ(out.done_calls, 1);
    EXPECT_FALSE(out.err.has_value()) << out.err->Text();
    EXPECT_EQ(out.path, dest_);
    EXPECT_EQ(out.total, size);
    EXPECT_EQ(out.completed, size);
    EXPECT_TRUE(Local() == content_);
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
    std::string local;  // the partial file before the call
    Json fault;
    std::vector<std::string> ranges;  // Range headers of the GETs sent
  };
  const Case cases[] = {
      // Answered 206 with the whole file from byte 0: not appended onto the part.
      {"range answered from byte 0",
       content_.substr(0, 1000),
       Json{{"path", kPath}, {"method", "GET"}, {"range_from_zero", true}},
       {"bytes=1000-", ""}},
      // The part belongs to another version of the file than the one on the
      // server now: the server sees that in If-Range and sends the whole file.
      {"changed since it was looked at",
       std::string(1000, 'x'),
       Json{{"path", kPath}, {"method", "HEAD"}, {"etag", "\"old\""}},
       {"bytes=1000-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo_->ClearFaults();
    repo_->ClearLog();
    std::filesystem::create_directories(dir_ / "out/sub");
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(dest_, c.local, 0644));
    repo_->AddFault(c.fault);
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
