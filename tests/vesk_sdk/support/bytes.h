#pragma once
// Byte strings for wire-format expectations: Bytes({0xED, 0x01, ...}).

#include <initializer_list>
#include <string>

namespace tests::vesk_sdk::support {

inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace tests::vesk_sdk::support
