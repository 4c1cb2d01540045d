#pragma once
// A fast reader for mock files in the shape they are written in: the mock
// file is read again at every lookup, and reading it through the general JSON
// reader costs most of a lookup's time. It reads strings without escapes,
// integers, records as objects or arrays, and skips unknown keys; whatever it
// accepts, it answers exactly as ParseMockServicesWithJsonReader does. It
// reports no errors: on anything else (an escape, a fraction where an integer
// goes, a missing or repeated field, any error) it answers nothing, and the
// caller reads the file with the full reader, which names the problem.
// Keeps no state between calls; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_sdk/name_service/mock_file.h"

namespace vesk_sdk::name_service {

// The services of `content` as ParseMockServices(content, only) gives them, or
// nothing when the content is not in the shape this reader takes.
std::optional<std::vector<MockService>> ScanMockServices(const std::string& content,
                                                         std::optional<std::string_view> only = std::nullopt);

// The window ScanMockFile reads a file through: a few pages, so that the file
// is never held whole (fresh memory costs more than reading it in pieces).
inline constexpr std::size_t kScanWindow = 16 * 1024;

// ScanMockServices over the rest of the file open at `fd`, read a window at a
// time (a window grows only to hold a service larger than itself). Nothing as
// well when the file cannot be read.
std::optional<std::vector<MockService>> ScanMockFile(int fd, std::optional<std::string_view> only = std::nullopt,
                                                     std::size_t window = kScanWindow);

}  // namespace vesk_sdk::name_service
