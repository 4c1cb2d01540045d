#include "creator/vantrel_info/vantrel_info.h"

#include <utility>
#include <vector>

namespace creator::vantrel_info {

namespace {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace

kit::gerr::Result<void> VantrelInfo::Parse(std::string_view text) {
  User = "vantrel";
  std::string_view label_line;
  bool found = false;
  for (std::string_view line : Split(text, "\n")) {
    if (line.find("password:") != std::string_view::npos) {
      label_line = line;
      found = true;
    }
  }
  if (!found) return kit::gerr::Fail("vantrel info format error, not found password");
  const auto parts = Split(label_line, ": ");
  if (parts.size() != 2) return kit::gerr::Fail("vantrel info format error");
  Password = std::string(parts[1]);
  return {};
}

kit::gerr::Result<VantrelInfo> NewVantrelInfo(std::string text) {
  VantrelInfo info;
  info.Raw = std::move(text);
  if (auto parsed = info.Parse(info.Raw); !parsed) return std::unexpected(parsed.error());
  return info;
}

}  // namespace creator::vantrel_info
