// The check script on this machine: the limits it is handed are megabytes,
// for memory as for free disk space under /usr/local, the units of
// resource_limit in the shipped configuration.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <string>

#include "internal/command/local.h"
#include "internal/command/quote.h"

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

}  // namespace
