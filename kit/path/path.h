#pragma once
// Slash-separated paths, joined and cleaned lexically the way a plain string
// join would be: Join({"root", "/abs"}) == "root/abs" (std::filesystem's `/`
// would replace the left side), and no trailing "/" survives.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kit::path {

// The shortest lexically equivalent path: repeated "/" folded, "." removed,
// "x/.." removed, leading ".." of an absolute path dropped; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elements);

// Everything before the last "/" (cleaned), "." when there is none.
std::string Dir(std::string_view path);

// The last element; "." for an empty path, "/" for a path of slashes only.
std::string Base(std::string_view path);

}  // namespace kit::path
