#pragma once
// Layered YAML configuration: each file of an ordered list is decoded onto
// the same record, over what the files before it set, so a shipped file of
// defaults and a file of local settings make one configuration.
//
//   cmd::config::Config config;
//   auto ok = kit::config::LoadYamlConfig(config, {dir + "/conf.default.yaml", dir + "/conf.yaml"});
//
// A record type takes part by offering, in its own namespace,
//   kit::gerr::Result<void> ApplyYaml(kit::config::Fields& f, Rec& rec);
// (see fields.h for the layering rules it follows).
//
// A missing file is skipped silently; a file that cannot be read fails with
// "read config file failed: <reason>", one that cannot be decoded with
// "unmarshal failed: <reason>" (a file that is not YAML, or gives a key twice:
// "unmarshal failed: <file>: <reason>"), and nothing after it is read (the
// record keeps what was set so far). When no file was decoded the result is
// "config files not found: [<path> <path>]". An empty file counts as found.
// The loader never writes, creates or logs anything.

#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/config/fields.h"
#include "kit/gerr/error.h"

namespace kit::config {

// Decodes one file's document (null for an empty file) onto the record.
using ApplyDocument = std::function<kit::gerr::Result<void>(const YAML::Node&)>;
// The same, told which file the document came from.
using ApplyFileDocument = std::function<kit::gerr::Result<void>(const YAML::Node&, const std::string& path)>;

kit::gerr::Result<void> LoadYamlFiles(const std::vector<std::string>& paths, const ApplyDocument& apply);
kit::gerr::Result<void> LoadYamlFiles(const std::vector<std::string>& paths, const ApplyFileDocument& apply);

// Lays one document (a mapping, or null for no change) over the record.
template <class Rec>
kit::gerr::Result<void> DecodeYaml(const YAML::Node& document, Rec& rec) {
  Fields fields(document, "");
  if (auto ok = fields.Done(); !ok) return ok;
  return ApplyYaml(fields, rec);
}

// DecodeYaml, answering the keys that the record's decoding did not ask for
// (Fields::UnknownKeys), for a caller that warns of misspellings.
template <class Rec>
kit::gerr::Result<std::vector<UnknownKey>> DecodeYamlListingUnknown(const YAML::Node& document, Rec& rec) {
  Fields fields(document, "");
  if (auto ok = fields.Done(); !ok) return std::unexpected(ok.error());
  if (auto ok = ApplyYaml(fields, rec); !ok) return std::unexpected(ok.error());
  return fields.UnknownKeys();
}

template <class Rec>
kit::gerr::Result<void> LoadYamlConfig(Rec& rec, const std::vector<std::string>& paths) {
  return LoadYamlFiles(paths, [&rec](const YAML::Node& document) { return DecodeYaml(document, rec); });
}

// Parses YAML text into a document. A syntax error is returned with the
// parser's message ("yaml-cpp: error at line 2, column 3: ..."). A mapping that
// gives a key twice is not valid YAML and is refused ("line 9: key
// \"service.port\" given twice (first at line 2)"): yaml-cpp would keep one of
// the two silently (a lookup finds the first, a walk sees both). `source`, when
// given, names the file and starts every error ("conf/conf.yaml: line 9: ...").
kit::gerr::Result<YAML::Node> ParseYaml(const std::string& text, std::string_view source = {});

// A decoding error that begins with a key path the way Fields names keys
// ("service_list[0].port: ..."; also after one leading word group, as in
// "cluster layout: host1: ..."), with the line of that key's value in
// `document` in front, as a syntax error has it: "line 3: service_list[0].port:
// ...". An error whose key path is not found is returned as it is.
std::string WithKeyLine(const YAML::Node& document, const std::string& error);

}  // namespace kit::config
