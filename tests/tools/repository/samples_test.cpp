#include "tools/repository/samples.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "kit/fsx/fsx.h"

namespace tools::repository {
namespace {

// The member paths of a gzip-compressed tar.
std::set<std::string> Members(const std::string& path) {
  std::set<std::string> out;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 10240) != ARCHIVE_OK) return out;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) out.insert(archive_entry_pathname(e));
  return out;
}

// The text of one member of a gzip-compressed tar ("" when it is missing).
std::string Member(const std::string& path, const std::string& name) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 10240) != ARCHIVE_OK) return "";
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    if (name != archive_entry_pathname(e)) continue;
    std::string text(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (archive_read_data(a.get(), text.data(), text.size()) != static_cast<la_ssize_t>(text.size())) return "";
    return text;
  }
  return "";
}

// The names a "host: [names]" layout written one "  - name" per line places.
std::set<std::string> LayoutNames(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  - ")) out.insert(line.substr(4));
  }
  return out;
}

// Every component an installation or an upgrade of either edition asks for
// is a release of that edition whose archive lies where the download address
// points (<downloadUrl>/<name>.tar.gz) and holds <name>/main/package.conf.yaml;
// the agent bundle is "agent_download" in the layouts, on disk and for an
// upgrade, but an installation asks for it under the edition's installation
// name.
TEST(SamplesTest, EveryLayoutNameHasADownloadableArchive) {
  char tmpl[] = "/tmp/samples_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto seed = WriteSamples(dir, {.access_key = "ak", .secret_key = "sk", .payload_size = 8});
  ASSERT_TRUE(seed) << seed.error().Text();
  const Json& releases = (*seed)["objects"]["ReleasePackage"];

  struct Edition {
    std::string name;
    std::vector<int> sizes;
    std::string agent;
  };
  const Edition editions[] = {{"plenar", {1, 3, 5, 7}, "agent_download_install"},
                              {"kavro", {1}, "agent_download_install_kavro"}};
  for (const Edition& edition : editions) {
    for (int size : edition.sizes) {
      const std::string layout = "layouts/" + edition.name + "/cluster-" + std::to_string(size) + ".yaml";
      SCOPED_TRACE(layout);
      auto text = kit::fsx::ReadFile(dir + "/files/" + layout);
      ASSERT_TRUE(text) << text.error().Text();
      const std::set<std::string> names = LayoutNames(*text);
      EXPECT_TRUE(names.contains("agent_download"));
      // The deployment gives the master host the entry holding both
      // databases: a single host must find one.
      if (size == 1) {
        EXPECT_TRUE(names.contains("mongodb") && names.contains("mysql"));
      }
      for (const std::string& name : names) {
        for (bool install : {true, false}) {
          const std::string asked = install && name == "agent_download" ? edition.agent : name;
          SCOPED_TRACE(asked);
          const Json* release = nullptr;
          for (const Json& r : releases) {
            const Json& eds = r["editions"];
            if (r["packageName"] == asked && std::find(eds.begin(), eds.end(), edition.name) != eds.end()) release = &r;
          }
          ASSERT_NE(release, nullptr);
          const std::string archive =
              dir + "/files/" + (*release)["downloadUrl"].get<std::string>() + "/" + name + ".tar.gz";
          EXPECT_TRUE(Members(archive).contains(name + "/main/package.conf.yaml")) << archive;
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// The deployment draws the hosts' database roles from the layout: the master
// and the slave host need an entry each with both mongodb and mysql, and the
// arbiter one with mongodb alone. Every sample layout of several hosts has
// exactly that; a layout of one host has one entry with both.
TEST(SamplesTest, LayoutsPlaceTheDatabasesForMasterSlaveAndArbiter) {
  char tmpl[] = "/tmp/samples_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(WriteSamples(dir, {.access_key = "ak", .secret_key = "sk", .payload_size = 8}));
  const std::pair<std::string, int> layouts[] = {
      {"plenar", 1}, {"plenar", 3}, {"plenar", 5}, {"plenar", 7}, {"kavro", 1}};
  for (const auto& [edition, size] : layouts) {
    const std::string layout = "layouts/" + edition + "/cluster-" + std::to_string(size) + ".yaml";
    SCOPED_TRACE(layout);
    auto text = kit::fsx::ReadFile(dir + "/files/" + layout);
    ASSERT_TRUE(text) << text.error().Text();
    // One entry a "hostN:" line, its names on the "  - name" lines below it.
    std::vector<std::set<std::string>> entries;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  - ") && !entries.empty())
        entries.back().insert(line.substr(4));
      else if (line.ends_with(":"))
        entries.emplace_back();
    }
    ASSERT_EQ(entries.size(), static_cast<size_t>(size));
    int both = 0, mongodb_alone = 0;
    for (const auto& names : entries) {
      if (names.contains("mongodb") && names.contains("mysql"))
        ++both;
      else if (names.contains("mongodb"))
        ++mongodb_alone;
    }
    EXPECT_EQ(both, size == 1 ? 1 : 2);
    EXPECT_EQ(mongodb_alone, size == 1 ? 0 : 1);
  }
  std::filesystem::remove_all(dir);
}

// A sample package describes itself as a real one does, with the keys a
// package description has and nothing more: a test that passes because of a
// key only the samples carry (a version of their own, say) would pass on
// samples alone.
TEST(SamplesTest, PackageDescriptionsHoldOnlyTheKeysOfRealOnes) {
  char tmpl[] = "/tmp/samples_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto seed = WriteSamples(dir, {.access_key = "ak", .secret_key = "sk", .payload_size = 8});
  ASSERT_TRUE(seed) << seed.error().Text();
  const std::set<std::string> real = {"service_list", "install_path", "dependencies", "start_dependencies"};
  for (const SamplePackage& pkg : SamplePackages()) {
    SCOPED_TRACE(pkg.name);
    const std::string archive =
        dir + "/files/pkgs/" + pkg.name + "/" + pkg.version + "/" + pkg.StoredName() + ".tar.gz";
    const std::string conf = Member(archive, pkg.StoredName() + "/main/package.conf.yaml");
    ASSERT_FALSE(conf.empty()) << archive;
    std::set<std::string> keys;
    std::istringstream in(conf);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != ' ' && line[0] != '-' && line[0] != '#')
        keys.insert(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(keys, real) << conf;
    EXPECT_EQ(conf.find(pkg.version), std::string::npos) << "the version is the release's, not the package's:\n"
                                                         << conf;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tools::repository
