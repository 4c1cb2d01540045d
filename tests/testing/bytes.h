#pragma once
// Byte strings for wire-format expectations: Bytes({0xED, 0x01, ...}). A pure
// function, safe from any thread.

#include <initializer_list>
#include <string>

namespace tests::testing {

inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace tests::testing
