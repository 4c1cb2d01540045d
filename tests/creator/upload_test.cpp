// Route 7 with real sizes and a real full disk: a 1 GiB part streams through
// with flat memory and leaves no file; a disk that fills up mid-upload gives
// a clear error and leaves no partial file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/creator/controller_server.h"
#include "tests/creator/recording_service.h"
#include "tests/testing/temp_dir.h"

namespace creator {
namespace {

namespace fs = std::filesystem;
using testing::FakeFeedback;
using testing::RecordingService;
using testing::Server;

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

TEST(UploadTest, FullDiskIsAClearErrorAndLeavesNoPartialFile) {
  tests::testing::TempDir dir;
  fs::create_directories(dir.File("uploads"));
  // A 1 MiB file system of our own, in a mount namespace of this test process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.File("uploads").c_str(), "tmpfs", 0, "size=1m") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "cannot mount a small tmpfs (needs root): " << std::strerror(errno);
    GTEST_SKIP() << "NOT RUN: cannot mount a small tmpfs (needs root): " << std::strerror(errno);
  }
  auto service = std::make_shared<RecordingService>();
  Server server(service, std::make_shared<FakeFeedback>(), dir.File("uploads"));
  std::string src = dir.Write("pkg.tar.gz", std::string(4 * kMiB, 'x'));

  EXPECT_EQ(CurlUpload(server.port(), src, dir.File("reply")), "500");
  std::ifstream in(dir.File("reply"));
  std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(
      reply.starts_with(R"({"code":100011,"codeExplain":"ERR_INTERNAL","error":"save uploaded file failed: write )"))
      << reply;
  EXPECT_NE(reply.find("No space left on device"), std::string::npos) << reply;
  EXPECT_TRUE(fs::is_empty(dir.File("uploads")));
  EXPECT_TRUE(service->Calls().empty());

  // The server goes on serving, and a package that fits goes through.
  std::string small = dir.Write("small.tar.gz", std::string(64 * 1024, 'y'));
  EXPECT_EQ(CurlUpload(server.port(), small, dir.File("reply")), "200");
  ASSERT_EQ(service->Calls().size(), 1u);
  EXPECT_EQ(service->Calls()[0].file_size, 64u * 1024);
  EXPECT_TRUE(fs::is_empty(dir.File("uploads")));
  ::umount(dir.File("uploads").c_str());
}

}  // namespace
}  // namespace creator
