#pragma once
// Base64 as the JSON mapping of bytes fields uses it: written in the standard
// alphabet with padding; read in the standard or the URL alphabet, padding optional.

#include <optional>
#include <string>
#include <string_view>

namespace kit::jsonpb {

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kit::jsonpb
