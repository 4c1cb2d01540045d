#include "internal/deliver/deploy/worker/package_deps.h"

#include <sys/stat.h>

#include <cerrno>

#include "kit/config/config.h"
#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace internal::deliver::deploy::worker {

using kit::gerr::Result;

namespace {

Result<void> ApplyYaml(kit::config::Fields& f, DepsEntry& entry) {
  return f.Text("name", entry.Name).Text("version", entry.Version).Done();
}

Result<std::vector<DepsEntry>> ParseDeps(const std::string& text, const std::string& file) {
  auto document = kit::config::ParseYaml(text, file);
  if (!document) return std::unexpected(document.error());
  return DecodeDeps(*document);
}

// A plain YAML scalar that reads back as the same text inside a flow mapping.
bool IsSafeScalar(std::string_view text) {
  if (text.empty()) return false;
  if (text == "null" || text == "Null" || text == "NULL") return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(text[0])) return false;
  for (char c : text)
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

}  // namespace

Result<std::vector<DepsEntry>> DecodeDeps(const YAML::Node& document) {
  if (document.IsNull()) return std::vector<DepsEntry>{};
  if (!document.IsSequence())
    return kit::gerr::Fail("expected a list, found " + std::string(kit::config::KindName(document)));
  std::vector<DepsEntry> entries;
  for (std::size_t i = 0; i < document.size(); ++i) {
    kit::config::Fields fields(document[i], "[" + std::to_string(i) + "]");
    DepsEntry entry;
    if (auto ok = fields.Done().has_value() ? ApplyYaml(fields, entry) : fields.Done(); !ok)
      return std::unexpected(ok.error());
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::optional<DepsVersions>> ReadDepsYaml(const std::string& groupDir, std::string_view group) {
  std::string file = kit::path::Join({groupDir, kDepsFileName});
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return std::optional<DepsVersions>();
  auto text = kit::fsx::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  auto entries = ParseDeps(*text, file);
  if (!entries)
    return kit::gerr::Fail("Unmarshal group:`" + std::string(group) + "` deps.yaml error:" + entries.error().Text());
  DepsVersions versions;
  for (auto& entry : *entries) versions[entry.Name] = std::move(entry.Version);
  return std::optional<DepsVersions>(std::move(versions));
}

Result<std::string> FormatDepsYaml(const std::vector<DepsEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    if (!IsSafeScalar(entry.Name))
      return kit::gerr::Fail("package name \"" + entry.Name + "\" cannot be written to deps.yaml");
    if (!entry.Version.empty() && !IsSafeScalar(entry.Version))
      return kit::gerr::Fail("version \"" + entry.Version + "\" of package " + entry.Name +
                             " cannot be written to deps.yaml");
    text += "- {name: " + entry.Name + ", version: " + entry.Version + "}\n";
  }
  return text;
}

Result<void> WriteDepsYaml(const std::string& groupDir, const std::vector<DepsEntry>& entries) {
  auto text = FormatDepsYaml(entries);
  if (!text) return std::unexpected(text.error());
  return kit::fsx::WriteFileAtomic(kit::path::Join({groupDir, kDepsFileName}), *text, 0644);
}

}  // namespace internal::deliver::deploy::worker
