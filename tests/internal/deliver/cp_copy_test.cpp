/*
 * Checks that CpCopy leaves the same result as running `cp -a -r -f` itself. Each case builds two
 * identical sites in fresh temporary directories. It runs the real command in one site and CpCopy
 * in the other, each from that site as working directory. It then compares the error text and a
 * snapshot of each whole tree. The site holds an owner-only file, an executable, a private
 * directory and two symbolic links, so the comparison also covers modes and links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/command/local.h"
#include "internal/command/text.h"
#include "internal/deliver/deploy_control.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/tree_snapshot.h"

namespace internal::deliver {
namespace {

using tests::testing::TempDir;
using tests::testing::TreeSnapshot;

// What staging copies: layouts and the hosts file (owner-only) in conf, the
// init bundle in static, with a link and a private directory inside.
void Site(const TempDir& root) {
  root.Write("conf/cluster-3.yaml", "layout");
  root.Write("conf/vantrel_hosts.ini", "passwords");
  ::chmod(root.File("conf/vantrel_hosts.ini").c_str(), 0600);
  root.Write("static/deploy_init/conf/x.yaml", "x");
  root.Write("static/deploy_init/bin/run", "#!/bin/sh");
  ::chmod(root.File("static/deploy_init/bin/run").c_str(), 0755);
  ::chmod(root.File("static/deploy_init/bin").c_str(), 0700);
  ::symlink("bin/run", root.File("static/deploy_init/run").c_str());
  ::symlink("cluster-3.yaml", root.File("conf/cluster-link.yaml").c_str());
  std::filesystem::create_directories(root.File("data"));
}

// The command CpCopy stands for, run in `root`: its error text as CpCopy
// gave it when it ran the command.
std::string RunCp(const std::string& from, const std::string& to) {
  // -a keeps modes and copies links as links, -f replaces a file that is already there, and `--`
  // keeps a path that starts with a dash from being read as an option.
  auto out = command::Execute("cp", {"-a", "-r", "-f", "--", from, to});
  if (out.ok()) return "";
  // An empty string stands for success. A failure text joins the command and both paths, the
  // error's text and the trimmed output, in the form CpCopy is expected to give.
  return "cp " + from + " " + to + ": " + out.err->Text() + ": " + command::TrimSpace(out.out);
}

TEST(CpCopyTest, LeavesWhatTheCpCommandLeftAndSaysWhatItSaid) {
  struct Case {
    std::string name;
    std::string from, to;  // relative to the site
    std::function<void(const TempDir&)> before = nullptr;
  } cases[] = {
      {"a layout to a new name", "conf/cluster-3.yaml", "conf/cluster.yaml"},
      {"a layout over the one there", "conf/cluster-3.yaml", "conf/cluster.yaml",
       [](const TempDir& root) {
         root.Write("conf/cluster.yaml", "an older and longer layout");
         ::chmod(root.File("conf/cluster.yaml").c_str(), 0666);
       }},
      {"the hosts file into a directory", "conf/vantrel_hosts.ini", "static/deploy_init/conf"},
      {"the bundle into a directory", "static/deploy_init", "data"},
      {"the bundle to a new name", "static/deploy_init", "bundle"},
      {"a link as a link", "conf/cluster-link.yaml", "conf/cluster.yaml"},
      {"a missing layout", "conf/cluster-2.yaml", "conf/cluster.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two fresh sites per case, so neither run sees what the other one copied.
    TempDir byCommand, byUs;
    for (const TempDir* root : {&byCommand, &byUs}) {
      Site(*root);
      if (c.before) c.before(*root);
    }
    // The paths are relative, so each run must start from its own site; the working directory goes
    // back to / afterwards, before the trees are compared.
    ASSERT_EQ(::chdir(byCommand.path().c_str()), 0);
    const std::string said = RunCp(c.from, c.to);
    ASSERT_EQ(::chdir(byUs.path().c_str()), 0);
    auto copied = CpCopy(c.from, c.to);
    ASSERT_EQ(::chdir("/"), 0);
    // A success must match RunCp's empty string, and a failure must give exactly the same text.
    EXPECT_EQ(copied ? "" : copied.error().Text(), said);
    EXPECT_EQ(TreeSnapshot(byUs.path()), TreeSnapshot(byCommand.path()));
  }
}

}  // namespace
}  // namespace internal::deliver
