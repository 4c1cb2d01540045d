#pragma once
// deps.yaml: the versions of one package group, a YAML list of
// {name, version} mappings, one line per package:
//   - {name: mysql, version: 8.0.1}

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/deliver/deploy/worker/package_groups.h"
#include "kit/gerr/error.h"

namespace internal::deliver::deploy::worker {

inline constexpr std::string_view kDepsFileName = "deps.yaml";

struct DepsEntry {
  std::string Name;     // name: package name
  std::string Version;  // version: as written (1.10 stays "1.10")
};

// Package name -> version. A name listed twice keeps its last version.
using DepsVersions = std::map<std::string, std::string>;

// Reads groupDir/deps.yaml. No file: no value (the group has no packages).
// A read error is returned as is; a file that is not such a list gives
// "Unmarshal group:`<group>` deps.yaml error:<reason>".
kit::gerr::Result<std::optional<DepsVersions>> ReadDepsYaml(const std::string& groupDir, std::string_view group);

// The entries of a parsed deps.yaml document (null: none); a document that is
// not such a list fails naming the entry's key ("[1].name: ...").
kit::gerr::Result<std::vector<DepsEntry>> DecodeDeps(const YAML::Node& document);

// The file's text, one "- {name: N, version: V}\n" line per entry in the
// given order. The values are written unquoted, so a name or version that
// would change the line's meaning is refused: both must start with a letter or
// digit and hold only letters, digits and ". _ + -" (an empty version is
// allowed and reads back empty).
kit::gerr::Result<std::string> FormatDepsYaml(const std::vector<DepsEntry>& entries);

// Writes groupDir/deps.yaml (mode 0644) with FormatDepsYaml's text, replacing it.
kit::gerr::Result<void> WriteDepsYaml(const std::string& groupDir, const std::vector<DepsEntry>& entries);

}  // namespace internal::deliver::deploy::worker
