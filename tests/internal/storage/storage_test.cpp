/*
 * Tests FileStorage, which keeps the org, the install-done flag and the host configuration as JSON
 * files in one directory. Each test works in a fresh temporary directory and checks results both
 * through the store and in the raw file. The checks cover exact bytes and permission bits, errors
 * for missing and malformed files, and removal of temporaries left by an interrupted write. They
 * also cover whole-file visibility under concurrent writers and readers.
 */
#include "internal/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "kit/fsx/fsx.h"
#include "tests/testing/temp_dir.h"

namespace internal::storage {
namespace {

using tests::testing::TempDir;

// Returns a marker instead of an error, so a failed read shows up as a mismatched string in the
// assertion.
std::string Content(const std::string& file) { return kit::fsx::ReadFile(file).value_or("<unreadable>"); }

// Keeps the permission, setuid, setgid and sticky bits; 0 signals that stat failed, and no
// expected mode equals it.
unsigned Mode(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

HostConfig TwoHosts() {
  HostConfig config;
  // The field order is id, ip, port, username, auth, password, key file, as the encoded JSON below
  // shows. The quote inside the first password exercises escaping.
  config.HostConfigList = std::vector<SingleHostConfig>{
      {"host1", "10.0.0.1", 22, "root", "password", "pw\"1", ""},
      {"", "10.0.0.2", 2222, "ops", "keyfile", "", "/keys/id_rsa"},
  };
  config.Master = "10.0.0.1";
  config.Slave = "10.0.0.2";
  return config;
}

TEST(FileStorageTest, FreshDirectoryGivesTheMissingFileResults) {
  TempDir dir;
  FileStorage store({dir.path()});

  auto done = store.GetInstallDone();
  ASSERT_TRUE(done.has_value());
  // A missing install-done file reads as false, not as an error, unlike the other two files.
  EXPECT_FALSE(*done);

  auto org = store.GetOrg();
  ASSERT_FALSE(org.has_value());
  EXPECT_TRUE(IsNotExist(org.error()));
  EXPECT_EQ(org.error().Text(), "open " + dir.File("org.json") + ": No such file or directory");

  auto hosts = store.GetHostConfig();
  ASSERT_FALSE(hosts.has_value());
  EXPECT_TRUE(IsNotExist(hosts.error()));
}

TEST(FileStorageTest, WritesExactBytesAndModes) {
  TempDir dir;
  FileStorage store({dir.path()});

  ASSERT_TRUE(store.SetOrg(12345).has_value());
  EXPECT_EQ(Content(dir.File("org.json")), R"({"org":12345})");
  EXPECT_EQ(Mode(dir.File("org.json")), 0644u);
  EXPECT_EQ(store.GetOrg().value_or(-1), 12345);

  ASSERT_TRUE(store.SetInstallDone().has_value());
  // A second SetInstallDone also succeeds and leaves the same content.
  ASSERT_TRUE(store.SetInstallDone().has_value());
  EXPECT_EQ(Content(dir.File("installDone.json")), R"({"install_done":true})");
  EXPECT_EQ(Mode(dir.File("installDone.json")), 0644u);
  EXPECT_TRUE(store.GetInstallDone().value_or(false));

  // A default HostConfig writes a null list and empty strings for the three roles.
  ASSERT_TRUE(store.SaveHostConfig(HostConfig{}).has_value());
  EXPECT_EQ(Content(dir.File("hostConfig.json")), R"({"host_config_list":null,"master":"","slave":"","arbiter":""})");

  ASSERT_TRUE(store.SaveHostConfig(TwoHosts()).has_value());
  EXPECT_EQ(
      Content(dir.File("hostConfig.json")),
      R"({"host_config_list":[)"
      R"({"id":"host1","ip":"10.0.0.1","port":22,"username":"root","auth":"password","password":"pw\"1","key_file":""},)"
      R"({"id":"","ip":"10.0.0.2","port":2222,"username":"ops","auth":"keyfile","password":"","key_file":"/keys/id_rsa"}],)"
      R"("master":"10.0.0.1","slave":"10.0.0.2","arbiter":""})");
  // The host configuration holds passwords, so it is written owner-only, while the other two files
  // stay at 0644.
  EXPECT_EQ(Mode(dir.File("hostConfig.json")), 0600u);
  EXPECT_EQ(store.GetHostConfig().value_or(HostConfig{}), TwoHosts());
}

TEST(FileStorageTest, HostConfigNarrowsAWiderExistingFile) {
  TempDir dir;
  // A pre-existing 0644 file must be narrowed to 0600 by the save rather than keep its old mode.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir.File("hostConfig.json"), "{}", 0644).has_value());
  FileStorage store({dir.path()});
  ASSERT_TRUE(store.SaveHostConfig(TwoHosts()).has_value());
  EXPECT_EQ(Mode(dir.File("hostConfig.json")), 0600u);
}

// An operator who made the files owner-only keeps them so across writes.
TEST(FileStorageTest, RewritesKeepANarrowerMode) {
  TempDir dir;
  FileStorage store({dir.path()});
  ASSERT_TRUE(store.SetOrg(1).has_value());
  ASSERT_TRUE(store.SetInstallDone().has_value());
  // Both files are narrowed by hand between the two rounds of writes; the rewrites must not widen
  // them back to 0644.
  for (const char* file : {"org.json", "installDone.json"}) ASSERT_EQ(::chmod(dir.File(file).c_str(), 0600), 0);
  ASSERT_TRUE(store.SetOrg(2).has_value());
  ASSERT_TRUE(store.SetInstallDone().has_value());
  EXPECT_EQ(Mode(dir.File("org.json")), 0600u);
  EXPECT_EQ(Mode(dir.File("installDone.json")), 0600u);
  EXPECT_EQ(store.GetOrg().value_or(-1), 2);
}

// What a crash in the middle of a write leaves (a copy of hostConfig.json
// holds SSH passwords) goes at the next start; nothing else in the directory.
TEST(FileStorageTest, RemoveLeftoversTakesTheTemporariesOfTheStateFiles) {
  TempDir dir;
  FileStorage store({dir.path()});
  ASSERT_TRUE(store.SaveHostConfig(TwoHosts()).has_value());
  // Each leftover name is a state file's name plus .tmp. and a six-character suffix.
  const char* leftovers[] = {"hostConfig.json.tmp.Q1w2E3", "org.json.tmp.zzzzzz", "installDone.json.tmp.000000"};
  // notes.tmp.Q1w2E3 has the same suffix shape but no state-file base name, so it must survive, as
  // must the live hostConfig.json.
  const char* others[] = {"hostConfig.json", "notes.tmp.Q1w2E3", "conf.yaml"};
  for (const char* name : leftovers) dir.Write(name, "{\"org\":");
  for (const char* name : {"notes.tmp.Q1w2E3", "conf.yaml"}) dir.Write(name, "mine");
  ASSERT_TRUE(store.RemoveLeftovers().has_value());
  for (const char* name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
  for (const char* name : others) EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
  // The saved configuration still reads back intact after the cleanup.
  EXPECT_EQ(store.GetHostConfig().value_or(HostConfig{}), TwoHosts());
}

TEST(FileStorageTest, CorruptOrMistypedFilesAreErrors) {
  struct Case {
    const char* file;
    const char* content;
  };
  // Covers truncated JSON, wrong value types, a top-level array, a non-integer org, integers and
  // doubles past their range, a null host entry and an object where the list belongs.
  const Case cases[] = {
      {"installDone.json", "{\"install_done\":tru"},
      {"installDone.json", "{\"install_done\":\"true\"}"},
      {"installDone.json", "[]"},
      {"org.json", "{\"org\":\"12\"}"},
      {"org.json", "{\"org\":1.5}"},
      {"org.json", "{\"org\":99999999999999999999}"},
      {"org.json", "{\"org\":1e400}"},
      {"hostConfig.json", "{\"host_config_list\":[{\"port\":\"22\"}]}"},
      {"hostConfig.json", "{\"host_config_list\":[null]}"},
      {"hostConfig.json", "{\"host_config_list\":{}}"},
      {"hostConfig.json", "{\"master\":"},
      {"hostConfig.json", "{\"host_config_list\":[{\"port\":-1e999}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.content);
    TempDir dir;
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir.File(c.file), c.content, 0644).has_value());
    FileStorage store({dir.path()});
    std::optional<kit::gerr::Error> err;
    if (std::string(c.file) == "installDone.json") {
      auto r = store.GetInstallDone();
      if (!r) err = r.error();
    } else if (std::string(c.file) == "org.json") {
      auto r = store.GetOrg();
      if (!r) err = r.error();
    } else {
      auto r = store.GetHostConfig();
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err.has_value());
    // The error must not look like a missing file; for installDone.json this also rules out the
    // false that a missing file gives.
    EXPECT_FALSE(IsNotExist(*err));
  }
}

TEST(FileStorageTest, UnknownKeysAreReadAndDroppedAtTheNextSave) {
  TempDir dir;
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(dir.File("hostConfig.json"),
                                        R"({"extra":{"a":1},"master":"m","host_config_list":[{"ip":"1.1.1.1","x":2}]})",
                                        0600)
                  .has_value());
  FileStorage store({dir.path()});
  auto config = store.GetHostConfig();
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->Master, "m");
  // The save writes only the known keys in their fixed order, filling absent host fields with zero
  // and empty strings.
  ASSERT_TRUE(store.SaveHostConfig(*config).has_value());
  EXPECT_EQ(
      Content(dir.File("hostConfig.json")),
      R"({"host_config_list":[{"id":"","ip":"1.1.1.1","port":0,"username":"","auth":"","password":"","key_file":""}],)"
      R"("master":"m","slave":"","arbiter":""})");
}

TEST(FileStorageTest, MissingDirectoryFailsWrites) {
  TempDir dir;
  // The store does not create its directory, so writes into a missing one fail.
  FileStorage store({dir.File("absent")});
  EXPECT_FALSE(store.SetOrg(1).has_value());
  EXPECT_FALSE(store.SaveHostConfig(TwoHosts()).has_value());
}

// Writers through different objects and spellings of one directory never let
// a reader see a partial or mixed file.
TEST(FileStorageTest, ConcurrentWritersAndReadersSeeWholeFiles) {
  TempDir dir;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd-numbered writers reach the same directory as path/./, a second spelling of one
      // location.
      FileStorage store({t % 2 == 0 ? dir.path() : dir.path() + "/./"});
      HostConfig config = TwoHosts();
      for (int i = 0; i < 25; ++i) {
        config.Master = "writer-" + std::to_string(t) + "-" + std::to_string(i);
        // Every save keeps two hosts and changes only Master, so a reader that sees any other host
        // count has seen a mixed or partial file.
        if (!store.SaveHostConfig(config) || !store.SetOrg(t * 1000 + i)) ++failures;
      }
    });
    threads.emplace_back([&] {
      FileStorage store({dir.path()});
      for (int i = 0; i < 25; ++i) {
        auto config = store.GetHostConfig();
        // Not-exist is allowed, since a reader may run before any writer has saved; any other read
        // error counts as a failure.
        if (!config && !IsNotExist(config.error())) ++failures;
        if (config && config->ClusterSize() != 2) ++failures;
        auto org = store.GetOrg();
        if (!org && !IsNotExist(org.error())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace internal::storage
