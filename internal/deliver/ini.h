#pragma once
// A small INI writer for the files the hosts' scripts read. Sections keep the
// order of their first use and keys the order in which they were first set;
// setting a key again replaces its value in place, so two sections of the
// same name merge into one.
//
// Text layout: "[name]", then one line per key with the key padded with
// blanks to the longest key of its section, " = " and the value, and an empty
// line after every section. A value holding a line break or a back-quote is
// written between triple double quotes; one holding "#" or ";" between
// back-quotes; anything else as it is.
//
// Not safe for concurrent use.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/gerr/error.h"

namespace internal::deliver {

class IniFile {
 public:
  // Sets `key` of section `section`, creating either where needed. An empty
  // section name is refused.
  kit::gerr::Result<void> Set(std::string_view section, std::string_view key, std::string value);

  std::string Render() const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  std::vector<Section> sections_;
};

}  // namespace internal::deliver
