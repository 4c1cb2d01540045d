#pragma once
// Random edits of a mock file, for tests that feed the readers broken input.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace vesk_sdk::name_service {

// `text` after one to three edits at random places: a byte replaced, one to
// four bytes removed, or a byte inserted; new bytes come from `alphabet`.
inline std::string RandomlyEdited(std::string text, std::mt19937& rng, std::string_view alphabet) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = rng() % text.size();
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0: text[at] = c; break;
      case 1: text.erase(at, 1 + rng() % 4); break;
      case 2: text.insert(at, 1, c); break;
    }
  }
  return text;
}

}  // namespace vesk_sdk::name_service
