/*
 * Writes deterministic sample content with libarchive and the fsx helpers. WriteSamples builds one
 * gzip tar per sample package under files/pkgs and collects a release record for each. It then
 * writes the edition layouts and returns the seed it stores as repo.json. Archive and entry
 * handles are owned by unique_ptr deleters, so every early return frees them.
 */
#include "tools/repository/samples.h"
#include "kit/fsx/unique_fd.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace tools::repository {
namespace {

// Every entry gets this same modification time, so the entries do not depend on when the archive
// was written.
constexpr time_t kFixedTime = 1700000000;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Header first, then the data. A data write that reports fewer bytes than the content size counts
// as a failure.
kit::gerr::Result<void> AddFile(archive* a, const std::string& name, const std::string& content) {
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
  archive_entry_set_mtime(e.get(), kFixedTime, 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK ||
      archive_write_data(a, content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
    return kit::gerr::Fail(std::string("write archive: ") + archive_error_string(a));
  }
  return {};
}

// Directory entries carry no data, so no size is set.
kit::gerr::Result<void> AddDir(archive* a, const std::string& name) {
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFDIR);
  archive_entry_set_perm(e.get(), 0755);
  archive_entry_set_mtime(e.get(), kFixedTime, 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
    return kit::gerr::Fail(std::string("write archive: ") + archive_error_string(a));
  }
  return {};
}

// Only logic-core declares a dependency (mysql); every other package gets an empty list.
std::string PackageConf(const SamplePackage& pkg) {
  // Only the keys a real package's description has: its version is the
  // release's, which the downloader writes to the group's deps.yaml.
  std::string conf = "service_list:\n  - name: " + pkg.StoredName() + "\n    port: 0\ninstall_path: \"\"\n";
  if (pkg.name == "logic-core") {
    conf += "dependencies:\n  - {name: mysql, local_deploy: true, version: \">=5.0.0\", editions: [plenar, kavro]}\n";
  } else {
    conf += "dependencies: []\n";
  }
  conf += "start_dependencies: []\n";
  return conf;
}

// Hosts are numbered from 1. For example {{"a","b"},{"c"}} gives "host1:\n  - a\n  - b\nhost2:\n
// - c\n"; an empty list gives "".
std::string Layout(const std::vector<std::vector<std::string>>& hosts) {
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    out += "host" + std::to_string(i + 1) + ":\n";
    for (const std::string& name : hosts[i]) out += "  - " + name + "\n";
  }
  return out;
}

// Parent directories are created first, because the layout paths are nested under files/layouts.
kit::gerr::Result<void> WriteText(const std::string& path, const std::string& text) {
  if (auto r = kit::fsx::MakeDirs(kit::path::Dir(path), 0755); !r) return r;
  return kit::fsx::WriteFileAtomic(path, text, 0644);
}

}  // namespace

// A function-local static, built once on first call; later calls return the same vector.
const std::vector<SamplePackage>& SamplePackages() {
  static const std::vector<SamplePackage> kPackages = {
      {"vesk", "vesk", "1.0.0", {"plenar", "kavro"}},
      // The platform's admin (its deployment writes the login information
      // that the hosts report) and the platform's initialisation, whose host
      // the login address names.
      {"vantadmin", "runtime", "1.0.0", {"plenar", "kavro"}},
      {"vantrel_init", "logic", "1.0.0", {"plenar", "kavro"}},
      {"python_linux", "runtime", "3.9.1", {"plenar", "kavro"}},
      // The agent bundle: installations ask for it under the edition's
      // installation name, upgrades under its own.
      {"agent_download_install", "runtime", "1.0.0", {"plenar"}, "agent_download"},
      {"agent_download_install_kavro", "runtime", "1.0.0", {"kavro"}, "agent_download"},
      {"agent_download", "runtime", "1.0.0", {"plenar", "kavro"}},
      {"mysql", "runtime-db", "5.7.3", {"plenar", "kavro"}},
      {"mongodb", "runtime-db", "4.2.0", {"plenar", "kavro"}},
      {"console-private", "logic", "2.1.0", {"plenar", "kavro"}},
      {"logic-core", "logic", "1.4.2", {"plenar", "kavro"}},
  };
  return kPackages;
}

kit::gerr::Result<void> WritePackageArchive(const std::string& path, const SamplePackage& pkg, size_t payload_size) {
  if (auto r = kit::fsx::MakeDirs(kit::path::Dir(path), 0755); !r) return r;
  // O_TRUNC makes a rewrite replace an existing archive instead of leaving old bytes past the new
  // end.
  kit::fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return kit::gerr::Fail(kit::fsx::PosixError("open", path, errno));
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_fd(a.get(), fd.get()) != ARCHIVE_OK) {
    return kit::gerr::Fail(std::string("open archive: ") + archive_error_string(a.get()));
  }
  std::string payload(payload_size, '\0');
  // Byte i is 'a' + (7*i + name length) % 26. For "vesk" (length 4) the payload starts "els", so
  // payloads of names with different lengths differ.
  for (size_t i = 0; i < payload_size; ++i) payload[i] = static_cast<char>('a' + (i * 7 + pkg.name.size()) % 26);
  const std::string& top = pkg.StoredName();
  // Each step runs only if the previous one succeeded, so r holds the first failure.
  kit::gerr::Result<void> r = AddDir(a.get(), top + "/");
  if (r) r = AddDir(a.get(), top + "/main/");
  if (r) r = AddFile(a.get(), top + "/main/package.conf.yaml", PackageConf(pkg));
  if (r) r = AddFile(a.get(), top + "/payload.bin", payload);
  // Close runs even after a failed step, so the descriptor is always released. The archive is
  // closed before the fd so its last compressed bytes are written first. The step error takes
  // precedence over a close error.
  const bool closed = archive_write_close(a.get()) == ARCHIVE_OK && fd.Close() == 0;
  if (!r) return r;
  if (!closed) return kit::gerr::Fail("close archive " + path);
  return {};
}

kit::gerr::Result<Json> WriteSamples(const std::string& out, const SampleOptions& options) {
  const std::string files = kit::path::Join({out, "files"});
  Json releases = Json::array();
  for (const SamplePackage& pkg : SamplePackages()) {
    // The same relative path serves as the downloadUrl and as the directory under files. For
    // example, agent_download_install is written to
    // files/pkgs/agent_download_install/1.0.0/agent_download.tar.gz.
    const std::string url = "pkgs/" + pkg.name + "/" + pkg.version;
    auto r =
        WritePackageArchive(kit::path::Join({files, url, pkg.StoredName() + ".tar.gz"}), pkg, options.payload_size);
    // Stops at the first failing archive; archives already written stay on disk.
    if (!r) return std::unexpected(r.error());
    releases.push_back({{"packageName", pkg.name},
                        {"versionName", pkg.version},
                        {"downloadUrl", url},
                        {"changeLog", "sample release of " + pkg.name},
                        {"group", pkg.group},
                        {"orgList", {"*"}},
                        {"editions", pkg.editions}});
  }
  // Every layout follows the platform's database placement: the first two
  // entries hold both mongodb and mysql (the master and the slave host), the
  // third holds mongodb alone (the arbiter). The deploy control draws the
  // host ids and database roles from that.
  const std::vector<std::string> all = {"vesk",    "python_linux",    "vantadmin",  "agent_download", "mysql",
                                        "mongodb", "console-private", "logic-core", "vantrel_init"};
  // Only the plenar edition lists this component; kavro's new_components is an empty list.
  const std::string new_components = "components:\n  - {name: mongodb, with_pkg: mysql, deploy_mode: all}\n";
  struct Text {
    std::string path;
    std::string text;
  };
  std::vector<Text> texts = {
      {"layouts/plenar/cluster-1.yaml", Layout({all})},
      {"layouts/plenar/new_components.yaml", new_components},
      {"layouts/kavro/cluster-1.yaml", Layout({all})},
      {"layouts/kavro/new_components.yaml", "components: []\n"},
  };
  // Every host gets vesk and python_linux, and the first three hosts get more. With n=3, host3
  // holds vesk, python_linux, mongodb and logic-core; hosts from the fourth on hold only the two
  // base packages. These multi-host layouts are written for plenar only.
  for (int n : {3, 5, 7}) {
    std::vector<std::vector<std::string>> hosts(n, std::vector<std::string>{"vesk", "python_linux"});
    hosts[0].insert(hosts[0].end(), {"vantadmin", "agent_download", "mysql", "mongodb", "vantrel_init"});
    hosts[1].insert(hosts[1].end(), {"mysql", "mongodb", "console-private"});
    hosts[2].insert(hosts[2].end(), {"mongodb", "logic-core"});
    texts.push_back({"layouts/plenar/cluster-" + std::to_string(n) + ".yaml", Layout(hosts)});
  }
  for (const Text& t : texts) {
    if (auto r = WriteText(kit::path::Join({files, t.path}), t.text); !r) return std::unexpected(r.error());
  }
  Json seed = {{"keys", {{options.access_key, options.secret_key}}},
               {"gateway_host", options.gateway_host},
               {"expires_window", 900},
               {"objects", {{"ReleasePackage", releases}, {"CUSTOMER", Json::array()}, {"ORGPOOL", Json::array()}}},
               {"unique", {{"ORGPOOL", "name"}, {"CUSTOMER", "ORG"}}}};
  // Mode 0600 because the seed holds the secret key; dump(1) indents by one space.
  if (auto r = kit::fsx::WriteFileAtomic(kit::path::Join({out, "repo.json"}), seed.dump(1), 0600); !r) {
    return std::unexpected(r.error());
  }
  return seed;
}

}  // namespace tools::repository
