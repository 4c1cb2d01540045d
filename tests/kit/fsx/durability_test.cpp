// What WriteFileAtomic syncs. This test binary defines fsync(2) itself, ahead
// of the C library's, to record each descriptor's file before passing the call
// on: a rename is durable only once its directory is synced too.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <utility>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"

namespace {

std::mutex g_syncedMutex;
std::vector<std::pair<dev_t, ino_t>> g_synced;  // guarded by g_syncedMutex

std::pair<dev_t, ino_t> Identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Inode numbers of removed files come back: each test starts afresh.
void ForgetSyncs() {
  std::lock_guard lock(g_syncedMutex);
  g_synced.clear();
}

bool WasSynced(const std::string& path) {
  std::lock_guard lock(g_syncedMutex);
  for (const auto& id : g_synced)
    if (id == Identity(path)) return true;
  return false;
}

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    std::lock_guard lock(g_syncedMutex);
    g_synced.emplace_back(st.st_dev, st.st_ino);
  }
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace kit::fsx {
namespace {

TEST(FsxDurabilityTest, AtomicWriteSyncsTheFileAndItsDirectory) {
  ForgetSyncs();
  tests::testing::TempDir dir;
  const std::string file = dir.File("sub/org.json");
  ASSERT_TRUE(MakeDirs(dir.File("sub"), 0755));
  ASSERT_TRUE(WriteFileAtomic(file, "{\"org\":1}", 0644));
  EXPECT_TRUE(WasSynced(file)) << "the content before the rename";
  EXPECT_TRUE(WasSynced(dir.File("sub"))) << "the rename itself";
  EXPECT_FALSE(WasSynced(dir.path())) << "nothing above it";
}

}  // namespace
}  // namespace kit::fsx
