/*
 * Keeps INI sections and their keys in insertion order and renders them as aligned text. Set
 * creates or updates entries, and Render writes them out, quoting each value by what it contains.
 */
#include "internal/deliver/ini.h"

#include <algorithm>

namespace internal::deliver {
namespace {

std::string QuoteValue(const std::string& value) {
  // Line breaks and back-quotes are tested first, because a value holding a back-quote could not
  // be wrapped in back-quotes.
  if (value.find_first_of("\n`") != std::string::npos) return "\"\"\"" + value + "\"\"\"";
  if (value.find_first_of("#;") != std::string::npos) return "`" + value + "`";
  return value;
}

}  // namespace

kit::gerr::Result<void> IniFile::Set(std::string_view section, std::string_view key, std::string value) {
  if (section.empty()) return kit::gerr::Fail("empty section name");
  auto sec = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == section; });
  if (sec == sections_.end()) {
    sections_.push_back(Section{std::string(section), {}});
    // The iterator is taken again after push_back, which may move the vector's elements.
    sec = sections_.end() - 1;
  }
  auto entry = std::find_if(sec->keys.begin(), sec->keys.end(), [&](const auto& kv) { return kv.first == key; });
  if (entry == sec->keys.end()) {
    sec->keys.emplace_back(std::string(key), std::move(value));
  } else {
    // A repeated key keeps its first position; only its value changes.
    entry->second = std::move(value);
  }
  return {};
}

std::string IniFile::Render() const {
  std::string out;
  for (const Section& sec : sections_) {
    size_t width = 0;
    // Example: keys "ip" and "password" give width 8, so "ip" is followed by 6 blanks before " =
    // ".
    for (const auto& [key, value] : sec.keys) width = std::max(width, key.size());
    out += '[' + sec.name + "]\n";
    for (const auto& [key, value] : sec.keys) {
      out += key;
      out.append(width - key.size(), ' ');
      out += " = ";
      out += QuoteValue(value);
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

}  // namespace internal::deliver
