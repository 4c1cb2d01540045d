#include "kit/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "kit/fsx/fsx.h"
#include "kit/path/path.h"

namespace kit::config {

using kit::gerr::Error;
using kit::gerr::Result;

namespace {

std::string Line(const YAML::Node& node) { return std::to_string(node.Mark().line + 1); }

// A repetition of a scalar key in any mapping of the document, outer mappings
// first. The walk keeps its own stack (a deeply nested document cannot exhaust the
// process's) and visits a node reached again through an alias once.
std::optional<std::string> RepeatedKey(const YAML::Node& document) {
  std::vector<std::pair<YAML::Node, std::string>> pending{{document, ""}};
  std::set<int> visited;  // start offsets of the collections walked
  while (!pending.empty()) {
    auto [node, path] = std::move(pending.back());
    pending.pop_back();
    if (!node.IsMap() && !node.IsSequence()) continue;
    if (const int pos = node.Mark().pos; pos >= 0 && !visited.insert(pos).second) continue;
    std::vector<std::pair<YAML::Node, std::string>> children;
    if (node.IsSequence()) {
      for (std::size_t i = 0; i < node.size(); ++i)
        children.emplace_back(node[i], path + "[" + std::to_string(i) + "]");
    } else {
      std::map<std::string, YAML::Node> keys;
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) continue;
        const std::string& key = entry.first.Scalar();
        const std::string keyPath = path.empty() ? key : path + "." + key;
        if (auto [first, added] = keys.emplace(key, entry.first); !added) {
          return "line " + Line(entry.first) + ": key \"" + keyPath + "\" given twice (first at line " +
                 Line(first->second) + ")";
        }
        children.emplace_back(entry.second, keyPath);
      }
    }
    // Reversed onto the stack: siblings are walked in the order of the text.
    pending.insert(pending.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
  return std::nullopt;
}

// The node at key path `path` ("a.b[2].c", "[0].name") below `document`.
// (A YAML::Node is moved along with reset(): assigning one node to another
// would write into the document.)
std::optional<YAML::Node> NodeAt(const YAML::Node& document, std::string_view path) {
  YAML::Node node;
  node.reset(document);
  if (path.empty()) return std::nullopt;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '[') {
      const size_t close = path.find(']', pos);
      if (close == std::string_view::npos || !node.IsSequence()) return std::nullopt;
      size_t index = 0;
      const std::string_view digits = path.substr(pos + 1, close - pos - 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (ec != std::errc() || end != digits.data() + digits.size() || index >= node.size()) return std::nullopt;
      const YAML::Node& list = node;
      node.reset(list[index]);
      pos = close + 1;
    } else {
      if (path[pos] == '.') ++pos;
      const size_t stop = path.find_first_of(".[", pos);
      const std::string key(path.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos));
      if (key.empty() || !node.IsMap()) return std::nullopt;
      const YAML::Node& map = node;  // a const lookup adds no key
      YAML::Node child = map[key];
      if (!child.IsDefined()) return std::nullopt;
      node.reset(child);
      pos = stop == std::string_view::npos ? path.size() : stop;
    }
  }
  return node;
}

}  // namespace

std::string WithKeyLine(const YAML::Node& document, const std::string& error) {
  // The key path is the error's first part, or its second after a leading
  // word group.
  size_t start = 0;
  for (int part = 0; part < 2; ++part) {
    const size_t colon = error.find(": ", start);
    if (colon == std::string::npos) break;
    if (auto node = NodeAt(document, std::string_view(error).substr(start, colon - start));
        node && node->Mark().line >= 0) {
      return "line " + Line(*node) + ": " + error;
    }
    start = colon + 2;
  }
  return error;
}

Result<YAML::Node> ParseYaml(const std::string& text, std::string_view source) {
  const std::string prefix = source.empty() ? "" : std::string(source) + ": ";
  YAML::Node document;
  try {
    document = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(prefix + e.what()));
  }
  if (auto repeated = RepeatedKey(document)) return std::unexpected(Error(prefix + *repeated));
  return document;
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
    auto document = ParseYaml(*text, kit::path::Clean(path));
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
