#include "kit/config/config.h"

#include <sys/stat.h>

#include <cerrno>

#include "kit/fsx/fsx.h"

namespace kit::config {

using kit::gerr::Error;
using kit::gerr::Result;

Result<YAML::Node> ParseYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

Result<void> LoadYamlFiles(const std::vector<std::string>& paths, const ApplyDocument& apply) {
  return LoadYamlFiles(
      paths, ApplyFileDocument([&apply](const YAML::Node& document, const std::string&) { return apply(document); }));
}

Result<void> LoadYamlFiles(const std::vector<std::string>& paths, const ApplyFileDocument& apply) {
  int decoded = 0;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto text = kit::fsx::ReadFile(path);
    if (!text) return kit::gerr::Wrapped("read config file failed", text.error());
    auto document = ParseYaml(*text);
    if (!document) return kit::gerr::Wrapped("unmarshal failed", document.error());
    if (auto ok = apply(*document, path); !ok) return kit::gerr::Wrapped("unmarshal failed", ok.error());
    ++decoded;
  }
  if (decoded > 0) return {};
  std::string list;
  for (std::size_t i = 0; i < paths.size(); ++i) list += (i == 0 ? "" : " ") + paths[i];
  return kit::gerr::Fail("config files not found: [" + list + "]");
}

}  // namespace kit::config
