/*
 * Builds a login record from text a host reports. NewVantrelInfo stores the text in Raw before
 * calling Parse, which fills User and Password. Any parse failure is returned as the error, and no
 * record is produced.
 */
#include "creator/vantrel_info/vantrel_info.h"

#include <utility>

#include "internal/extends/extends.h"

namespace creator::vantrel_info {

kit::gerr::Result<void> VantrelInfo::Parse(std::string_view text) {
  User = "vantrel";
  std::string label_line;
  bool found = false;
  for (std::string& line : internal::extends::String{std::string(text)}.Split("\n")) {
    if (line.find("password:") != std::string::npos) {
      label_line = std::move(line);
      found = true;
    }
  }
  if (!found) return kit::gerr::Fail("vantrel info format error, not found password");
  // A password that itself contains ": " splits into more than two parts and is refused here.
  auto parts = internal::extends::String{label_line}.Split(": ");
  if (parts.size() != 2) return kit::gerr::Fail("vantrel info format error");
  Password = std::move(parts[1]);
  return {};
}

kit::gerr::Result<VantrelInfo> NewVantrelInfo(std::string text) {
  VantrelInfo info;
  info.Raw = std::move(text);
  if (auto parsed = info.Parse(info.Raw); !parsed) return std::unexpected(parsed.error());
  return info;
}

}  // namespace creator::vantrel_info
