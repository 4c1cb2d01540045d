#pragma once
// Identifiers and random numbers. Thread-safe; draws come from the system's
// cryptographic generator, so calls never repeat each other.

#include <cstdint>
#include <string>

#include "kit/gerr/error.h"

namespace internal::id {

// a + b with a uniform in [0, 21473] and b uniform in [0, 99999]; the sum is
// not uniform. Run and downloader identifiers.
std::int64_t ID();

// n characters, each drawn uniformly from a-z, A-Z and 0-9.
std::string RandomString(int n);

// A version-4 UUID as 32 lowercase hexadecimal digits, without dashes.
std::string Uuid();

// min when min == max; otherwise min + a number drawn uniformly from
// [0, max - min - 1], so max itself is never drawn. min > max is refused.
kit::gerr::Result<std::int64_t> RandNum(std::int64_t min, std::int64_t max);

}  // namespace internal::id
