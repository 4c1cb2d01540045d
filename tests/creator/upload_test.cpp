// POST /offline/upload-pkg with real sizes and a real small disk: a 1 GiB part
// streams through with flat memory and leaves no file; an upload past the
// disk's room is refused before it fills the disk; a disk that fills up
// mid-upload gives a clear error; neither leaves a partial file. And the
// files of a killed service's uploads go at the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include "creator/upload.h"
#include "kit/fsx/unique_fd.h"
#include "tests/creator/controller_server.h"
#include "tests/testing/small_file_system.h"
#include "tests/testing/temp_dir.h"
#include "tools/fakes/fake_feedback.h"
#include "tools/fakes/recording_service.h"

namespace creator {
namespace {

namespace fs = std::filesystem;
using testing::Server;
using tools::fakes::FakeFeedback;
using tools::fakes::RecordingService;

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
  return 0;
}

// A file of `size` bytes that takes no disk (reads as zeros).
std::string SparseFile(const tests::testing::TempDir& dir, uint64_t size) {
  std::string path = dir.File("pkg.tar.gz");
  std::ofstream(path).close();
  fs::resize_file(path, size);
  return path;
}

// curl's status line for a multipart upload of `file` as the part "pkg".
std::string CurlUpload(int port, const std::string& file, const std::string& out) {
  std::string cmd = "curl -s -o " + out + " -w '%{http_code}' -F 'pkg=@" + file +
                    ";type=application/gzip' http://127.0.0.1:" + std::to_string(port) + "/offline/upload-pkg";
  std::string code;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[16];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) code.append(buf, n);
    ::pclose(p);
  }
  return code;
}

TEST(UploadTest, OneGibPartStreamsToDiskWithFlatMemoryAndNoFileLeft) {
  tests::testing::TempDir dir;
  fs::create_directories(dir.File("uploads"));
  auto service = std::make_shared<RecordingService>();
  Server server(service, std::make_shared<FakeFeedback>(), dir.File("uploads"));
  const uint64_t size = 1024 * kMiB;
  std::string src = SparseFile(dir, size);

  // Peak RSS from here on (writing 5 resets VmHWM to the current RSS).
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = StatusKiB("VmRSS");
  EXPECT_EQ(CurlUpload(server.port(), src, dir.File("reply")), "200");
  const uint64_t peak = StatusKiB("VmHWM");

  auto calls = service->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file_size, size);
  EXPECT_EQ(calls[0].file.filename, "pkg.tar.gz");
  EXPECT_TRUE(fs::is_empty(dir.File("uploads")));
  EXPECT_LT((peak - before) * 1024, 64 * kMiB) << "RSS grew from " << before << " KiB to " << peak << " KiB";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The upload takes a file system only as far as the intake's rule lets it
// (its free space less 1/20 of its size): past that it is refused (413) and
// its file goes, also when the disk itself could still take it, so the disk
// never fills. A package that fits goes through, on the same server.
TEST(UploadTest, AnUploadPastTheRoomOfItsFileSystemIsRefusedAndLeavesNoFile) {
  tests::testing::TempDir dir;
  tests::testing::SmallFileSystem small(dir.File("uploads"), "1m");
  MOUNT_OR_NOT_RUN(small);
  auto service = std::make_shared<RecordingService>();
  Server server(service, std::make_shared<FakeFeedback>(), dir.File("uploads"));
  const uint64_t free = small.Free();
  const uint64_t margin = free / 20;  // the whole 1 MiB is free
  struct Case {
    std::string name;
    uint64_t size;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"four times the disk", 4 * kMiB, "413"},
      {"more than the room, less than the free space", free - margin / 2, "413"},
      {"a package that fits", 64 * 1024, "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->Clear();
    const std::string src = dir.Write("pkg.tar.gz", std::string(c.size, 'x'));
    EXPECT_EQ(CurlUpload(server.port(), src, dir.File("reply")), c.status);
    const std::string reply = ReadAll(dir.File("reply"));
    if (c.status == "413") {
      // What was written and what was refused, against the room the rule
      // left when the refused piece came.
      std::smatch m;
      const bool matched = std::regex_match(
          reply, m,
          std::regex(R"(\{"code":100008,"codeExplain":"ERR_RESOURCE_EXHAUSTED","error":"save uploaded file failed: )"
                     R"((\d+) bytes written, (\d+) more would exceed the free space of the file system of )" +
                     dir.File("uploads") + R"( \((\d+) bytes\) less )" + std::to_string(margin) +
                     R"( bytes kept free","data":null\})"));
      EXPECT_TRUE(matched) << reply;
      if (matched) {
        const uint64_t written = std::stoull(m[1]), refused = std::stoull(m[2]), left = std::stoull(m[3]);
        EXPECT_LE(written, free - margin);
        EXPECT_GT(refused + margin, left);
      }
      EXPECT_TRUE(service->Calls().empty());
    } else {
      ASSERT_EQ(service->Calls().size(), 1u) << reply;
      EXPECT_EQ(service->Calls()[0].file_size, c.size);
    }
    EXPECT_TRUE(fs::is_empty(dir.File("uploads")));
  }
}

// A request that hands on one file part "pkg" of `content` in pieces of
// `piece` bytes, calling `between` after each piece.
struct FakeUpload {
  httplib::Request req;
  httplib::ContentReader reader;

  FakeUpload(
      std::string content, size_t piece, std::function<void()> between = [] {})
      : reader([](httplib::ContentReceiver) { return false; },
               [content = std::move(content), piece, between = std::move(between)](
                   httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
                 httplib::MultipartFormData part;
                 part.name = "pkg";
                 part.filename = "p.tar.gz";
                 if (!header(part)) return false;
                 for (size_t at = 0; at < content.size(); at += piece) {
                   if (!receiver(content.data() + at, std::min(piece, content.size() - at))) return false;
                   between();
                 }
                 return true;
               }) {
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
  }
};

// A disk that fills while the rule still saw room (another writer took it)
// is a clear error, and the partial file goes.
TEST(UploadTest, AFullDiskIsAClearErrorAndLeavesNoPartialFile) {
  tests::testing::TempDir dir;
  tests::testing::SmallFileSystem small(dir.File("uploads"), "1m");
  MOUNT_OR_NOT_RUN(small);
  const RoomCheck plenty = [](const std::string&) { return Room{.device = 0, .bytes = 1 << 30, .reason = ""}; };
  FakeUpload upload(std::string(4 * kMiB, 'x'), 128 * 1024);
  PkgUpload up = PkgUpload::Receive(upload.req, upload.reader, dir.File("uploads"), plenty);
  EXPECT_EQ(up.failure(), PkgUpload::Failure::kWrite);
  EXPECT_TRUE(up.error().starts_with("save uploaded file failed: write " + dir.File("uploads") + "/merixd-upload-"))
      << up.error();
  EXPECT_NE(up.error().find("No space left on device"), std::string::npos) << up.error();
  EXPECT_TRUE(fs::is_empty(dir.File("uploads")));
}

// Uploads left by a killed service go at the next start; those of a service
// at work (another one sharing the temporary directory) and everything else
// stay, also an upload that is being written while the start runs.
TEST(UploadTest, LeftUploadsAreRemovedAndHeldOnesKept) {
  tests::testing::TempDir dir;
  const std::string left = dir.Write("merixd-upload-Ab12Cd", "left by a killed service");
  const std::string held = dir.Write("merixd-upload-Ef34Gh", "another service's upload");
  kit::fsx::UniqueFd holder(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const std::string other = dir.Write("merixd-uploads.txt", "not an upload");
  fs::create_directories(dir.File("merixd-upload-dir"));
  fs::create_symlink(other, dir.File("merixd-upload-link"));

  auto removed = RemoveLeftUploads(dir.path());
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, std::vector<std::string>{left});
  for (const std::string& kept : {held, other, dir.File("merixd-upload-dir"), dir.File("merixd-upload-link")}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }

  // A start during an upload of this service.
  fs::remove(held);
  fs::remove(other);
  fs::remove(dir.File("merixd-upload-link"));
  fs::remove(dir.File("merixd-upload-dir"));
  std::vector<std::string> removed_during;
  FakeUpload upload(std::string(300 * 1024, 'y'), 64 * 1024, [&] {
    auto r = RemoveLeftUploads(dir.path());
    if (r) removed_during.insert(removed_during.end(), r->begin(), r->end());
  });
  PkgUpload up = PkgUpload::Receive(upload.req, upload.reader, dir.path());
  ASSERT_EQ(up.failure(), PkgUpload::Failure::kNone) << up.error();
  EXPECT_TRUE(removed_during.empty());
  EXPECT_EQ(fs::file_size(up.file().path), 300u * 1024);
}

}  // namespace
}  // namespace creator
