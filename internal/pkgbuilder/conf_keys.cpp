/*
 * Blanks cmdb.access_key and cmdb.secret_key by editing lines instead of re-serialising the YAML,
 * so comments and layout survive. The text is parsed first to collect the key values, then
 * rewritten line by line, then parsed again. The result is refused unless both keys now read empty
 * and no collected value appears anywhere in the output.
 */
#include "internal/pkgbuilder/conf_keys.h"

#include <yaml-cpp/yaml.h>

#include <regex>
#include <vector>

namespace internal::pkgbuilder {

using kit::gerr::Fail;
using kit::gerr::Result;

namespace {

constexpr std::string_view kKeys[] = {"access_key", "secret_key"};

// The non-empty scalar values of the two keys (nothing when absent or empty).
Result<std::vector<std::string>> KeyValues(std::string_view yaml) {
  std::vector<std::string> values;
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    // A document without a cmdb map has nothing to blank, so the list stays empty.
    if (!doc.IsMap() || !doc["cmdb"] || !doc["cmdb"].IsMap()) return values;
    for (std::string_view key : kKeys) {
      YAML::Node v = doc["cmdb"][std::string(key)];
      if (!v || v.IsNull()) continue;
      // A sequence or map under a key is refused, because the line editor could only blank the
      // key's own line.
      if (!v.IsScalar()) return Fail("cmdb." + std::string(key) + " is not a text");
      if (!v.Scalar().empty()) values.push_back(v.Scalar());
    }
  } catch (const YAML::Exception& e) {
    return Fail(std::string("not valid YAML: ") + e.what());
  }
  return values;
}

size_t Indent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

}  // namespace

Result<std::string> EmptyRepositoryKeys(std::string_view yaml) {
  auto secrets = KeyValues(yaml);
  if (!secrets) return Fail(secrets.error());

  // Only a top-level "cmdb:" line, optionally followed by a comment, opens the section. A flow map
  // such as "cmdb: {access_key: x}" is left as written, and the check after parsing again catches
  // it.
  static const std::regex kCmdb(R"(^cmdb\s*:\s*(#.*)?$)");
  static const std::regex kKey(R"(^(\s+)(access_key|secret_key)(\s*:).*$)");
  std::string out;
  out.reserve(yaml.size());
  bool inCmdb = false;
  // The indent of the first child line fixes the depth at which keys are matched, so deeper lines
  // under cmdb are never edited.
  size_t childIndent = 0;
  size_t pos = 0;
  while (pos < yaml.size()) {
    size_t end = yaml.find('\n', pos);
    end = end == std::string_view::npos ? yaml.size() : end + 1;
    std::string_view raw = yaml.substr(pos, end - pos);
    pos = end;
    std::string_view line = raw;
    std::string_view eol;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    eol = raw.substr(line.size());
    const size_t indent = Indent(line);
    // Blank and comment-only lines change neither the section nor the child indent.
    if (indent == line.size() || line[indent] == '#') {
      out += raw;
      continue;
    }
    // Any top-level key ends the cmdb section or, when it is cmdb itself, starts it.
    if (indent == 0) {
      inCmdb = std::regex_match(line.begin(), line.end(), kCmdb);
      childIndent = 0;
      out += raw;
      continue;
    }
    if (inCmdb) {
      if (childIndent == 0) childIndent = indent;
      std::match_results<std::string_view::const_iterator> m;
      if (indent == childIndent && std::regex_match(line.begin(), line.end(), m, kKey)) {
        // The indent, key and colon are kept, and the value and any trailing comment are replaced:
        // "  secret_key: abc # x" becomes "  secret_key: \"\"".
        out += m[1].str() + m[2].str() + m[3].str() + " \"\"";
        out += eol;
        continue;
      }
    }
    out += raw;
  }

  // Parsing again catches forms the editor missed, such as a multi-line value whose continuation
  // lines still hold text.
  auto left = KeyValues(out);
  if (!left) return Fail("the file after emptying the repository keys is " + left.error().Text());
  if (!left->empty()) return Fail("the repository keys under cmdb could not be emptied");
  // Each original value is searched for in the whole output, so a value that is also written under
  // another key or in a comment fails the call.
  for (const auto& secret : *secrets) {
    if (out.find(secret) != std::string::npos) {
      return Fail("a repository key value appears outside cmdb.access_key/secret_key");
    }
  }
  return out;
}

}  // namespace internal::pkgbuilder
