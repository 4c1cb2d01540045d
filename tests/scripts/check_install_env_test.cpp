// The check script on this machine: the limits it is handed are megabytes,
// for memory as for free disk space under /usr/local, the units of
// resource_limit in the shipped configuration. It fails a host that lacks
// what the worker script needs, and says so when it cannot read a figure.

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/command/local.h"
#include "internal/command/quote.h"
#include "tests/testing/temp_dir.h"

namespace {

using internal::command::ShellQuote;

std::string Script() {
  const char* source = std::getenv("MERIX_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tools/check_install_env.sh";
}

internal::command::CmdResult Check(const std::string& mem_mb, const std::string& disk_mb) {
  return internal::command::ExecShell("/bin/bash " + ShellQuote(Script()) + " " + ShellQuote(mem_mb) + " " +
                                      ShellQuote(disk_mb));
}

// Free megabytes under /usr/local as df counts them (blocks for unprivileged users).
long long FreeDiskMb() {
  struct statvfs st {};
  if (::statvfs("/usr/local", &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize) / (1024 * 1024);
}

TEST(CheckInstallEnvScriptTest, DiskLimitIsInMegabytes) {
  const long long free_mb = FreeDiskMb();
  ASSERT_GT(free_mb, 16) << "too little free space under /usr/local for this test";

  // Half the free megabytes passes; read as gigabytes it would ask for a
  // thousand times the free space.
  auto half = Check("0", std::to_string(free_mb / 2));
  EXPECT_TRUE(half.ok()) << half.out;
  EXPECT_NE(half.out.find("磁盘检查通过"), std::string::npos) << half.out;

  auto twice = Check("0", std::to_string(free_mb * 2 + 1024));
  EXPECT_FALSE(twice.ok()) << twice.out;
  EXPECT_NE(twice.out.find("\x1b[31m磁盘空间不足: /usr/local 需要 " + std::to_string(free_mb * 2 + 1024) + "MB"),
            std::string::npos)
      << twice.out;
}

TEST(CheckInstallEnvScriptTest, ALimitThatIsNoNumberFails) {
  for (const auto& [mem, disk] : {std::pair{"1G", "0"}, {"0", "5 GB"}, {"0", "-1"}, {"", ""}}) {
    auto r = Check(mem, disk);
    EXPECT_FALSE(r.ok()) << mem << " " << disk;
    EXPECT_NE(r.out.find("检查参数无效"), std::string::npos) << r.out;
  }
}

// A host made of this machine's tools: a directory of links to the commands
// the check uses, which is the check's whole PATH, and a directory placed
// first on python3's module path. A test removes or replaces entries of
// either to take something away from the host.
class ShimHost {
 public:
  ShimHost() {
    std::filesystem::create_directories(Bin());
    std::filesystem::create_directories(Modules());
    for (const char* tool : {"awk", "df", "cat", "python3", "tar", "md5sum", "scp"}) Link(tool);
  }
  std::string Bin() const { return dir_.File("bin"); }
  std::string Modules() const { return dir_.File("modules"); }

  void Remove(const std::string& tool) const { std::filesystem::remove(Bin() + "/" + tool); }
  void Shim(const std::string& tool, const std::string& body) const {
    Remove(tool);
    dir_.Write("bin/" + tool, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(Bin() + "/" + tool, std::filesystem::perms(0755));
  }
  // A module of that name that cannot be imported.
  void Unimportable(const std::string& module) const {
    dir_.Write("modules/" + module + ".py", "raise ImportError('not on this host')\n");
  }
  // python3 that says it is another version.
  void PythonVersion(int major, int minor, int micro) const {
    dir_.Write("modules/sitecustomize.py", "import sys\nsys.version_info = (" + std::to_string(major) + ", " +
                                               std::to_string(minor) + ", " + std::to_string(micro) +
                                               ", 'final', 0)\n");
  }

  // The line that runs the check on this host (nothing of this machine's
  // environment reaches it); `wrap` may run it in another way.
  std::string Line(const std::string& mem_mb, const std::string& disk_mb) const {
    return "/usr/bin/env -i PATH=" + ShellQuote(Bin()) + " PYTHONPATH=" + ShellQuote(Modules()) + " /bin/bash " +
           ShellQuote(Script()) + " " + ShellQuote(mem_mb) + " " + ShellQuote(disk_mb);
  }
  internal::command::CmdResult Check(const std::string& mem_mb, const std::string& disk_mb) const {
    return internal::command::ExecShell(Line(mem_mb, disk_mb));
  }

 private:
  void Link(const std::string& tool) const {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/"}) {
      if (std::filesystem::exists(dir + tool)) {
        std::filesystem::create_symlink(dir + tool, Bin() + "/" + tool);
        return;
      }
    }
    ADD_FAILURE() << tool << " is not on this machine";
  }
  tests::testing::TempDir dir_;
};

std::string Red(const std::string& text) { return "\x1b[31m" + text + "\x1b[0m\n"; }

// Texts of a check that read a value it could not read, or of a shell error.
const std::vector<std::string> kNeverShown = {"实际 MB", "可用 MB", "syntax error", "command not found", "Traceback"};

TEST(CheckInstallEnvScriptTest, AHostWithoutWhatTheWorkerNeedsFailsNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const ShimHost&)> take_away;
    std::string red;     // the one red line; empty: the host passes
    std::string absent;  // never in the output
  } cases[] = {
      {"everything there", [](const ShimHost&) {}, "", "\x1b[31m"},
      {"no python3", [](const ShimHost& h) { h.Remove("python3"); }, "缺少命令: python3", "Python模块"},
      {"no scp", [](const ShimHost& h) { h.Remove("scp"); }, "缺少命令: scp", ""},
      {"no PyYAML", [](const ShimHost& h) { h.Unimportable("yaml"); }, "缺少Python模块: yaml (PyYAML)", ""},
      {"no tarfile", [](const ShimHost& h) { h.Unimportable("tarfile"); }, "缺少Python模块: tarfile", ""},
      // Imported only inside the function that reads the hosts file.
      {"no configparser", [](const ShimHost& h) { h.Unimportable("configparser"); }, "缺少Python模块: configparser",
       ""},
      {"python3 too old", [](const ShimHost& h) { h.PythonVersion(3, 6, 8); },
       "python3 版本过低: 需要 3.8 或更高, 实际 3.6.8", ""},
      {"python3 new enough", [](const ShimHost& h) { h.PythonVersion(3, 8, 0); }, "", "\x1b[31m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShimHost host;
    c.take_away(host);
    auto r = host.Check("0", "0");
    EXPECT_NE(r.out.find("内存检查通过"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("磁盘检查通过"), std::string::npos) << r.out;
    if (c.red.empty()) {
      EXPECT_TRUE(r.ok()) << r.out;
    } else {
      EXPECT_FALSE(r.ok()) << r.out;
      EXPECT_NE(r.out.find(Red(c.red)), std::string::npos) << r.out;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
    }
    for (const auto& never : kNeverShown) EXPECT_EQ(r.out.find(never), std::string::npos) << r.out;
  }
}

TEST(CheckInstallEnvScriptTest, AFreeSpaceItCannotReadIsNamedAsSuch) {
  struct Case {
    const char* name;
    std::string df;  // the df of the host
    std::string red;
  } cases[] = {
      {"df fails", "echo 'df: /usr/local: Input/output error' >&2; exit 1",
       "无法读取 /usr/local 的可用磁盘空间: df: /usr/local: Input/output error"},
      {"df prints no figure", "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'",
       "无法读取 /usr/local 的可用磁盘空间: df 的输出中没有可用空间: Filesystem 1024-blocks Used Available "
       "Capacity Mounted on"},
      {"df prints a word for the figure", "printf 'Filesystem\\n/dev/x 10 5 lots 50%% /usr/local\\n'",
       "无法读取 /usr/local 的可用磁盘空间: df 的输出中没有可用空间: Filesystem /dev/x 10 5 lots 50% /usr/local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShimHost host;
    host.Shim("df", c.df);
    auto r = host.Check("0", "0");
    EXPECT_FALSE(r.ok()) << r.out;
    EXPECT_NE(r.out.find(Red(c.red)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("磁盘检查通过"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("磁盘空间不足"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("内存检查通过"), std::string::npos) << "the other checks still run: " << r.out;
    for (const auto& never : kNeverShown) EXPECT_EQ(r.out.find(never), std::string::npos) << r.out;
  }
}

// /proc/meminfo is replaced in a mount namespace of the check's own.
TEST(CheckInstallEnvScriptTest, AMemorySizeItCannotReadIsNamedAsSuch) {
  if (::geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "replacing /proc/meminfo needs root (a mount namespace)";
    GTEST_SKIP() << "NOT RUN: replacing /proc/meminfo needs root (a mount namespace)";
  }
  struct Case {
    const char* name;
    std::string meminfo;
    std::string red;  // empty: passes
  } cases[] = {
      {"no MemTotal", "MemFree:         1000 kB\nMemAvailable:    2000 kB\n",
       "无法读取内存大小: /proc/meminfo 中没有可读的 MemTotal"},
      {"MemTotal without a figure", "MemTotal:\n", "无法读取内存大小: /proc/meminfo 中没有可读的 MemTotal"},
      {"an empty file", "", "无法读取内存大小: /proc/meminfo 中没有可读的 MemTotal"},
      {"too little", "MemTotal:          524288 kB\n", "内存不足: 需要 1024MB, 实际 512MB"},
      {"enough", "MemTotal:         1048576 kB\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShimHost host;
    tests::testing::TempDir dir;
    const std::string meminfo = dir.Write("meminfo", c.meminfo);
    auto r = internal::command::ExecShell(
        "unshare --mount --propagation private -- /bin/sh -c " +
        ShellQuote("mount --bind " + ShellQuote(meminfo) + " /proc/meminfo && exec " + host.Line("1024", "0")));
    if (c.red.empty()) {
      EXPECT_TRUE(r.ok()) << r.out;
      EXPECT_NE(r.out.find("内存检查通过: 1024MB"), std::string::npos) << r.out;
    } else {
      EXPECT_FALSE(r.ok()) << r.out;
      EXPECT_NE(r.out.find(Red(c.red)), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("磁盘检查通过"), std::string::npos) << "the other checks still run: " << r.out;
    for (const auto& never : kNeverShown) EXPECT_EQ(r.out.find(never), std::string::npos) << r.out;
  }
}

}  // namespace
