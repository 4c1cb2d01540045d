/*
 * Makes run identifiers, random strings, dashless UUIDs and bounded random numbers from the random
 * module's draws and libuuid; the functions keep no state of their own.
 */
#include "internal/id/id.h"

#include <uuid/uuid.h>

#include "internal/random/random.h"

namespace internal::id {

std::int64_t ID() {
  // The two draws are independent, so the sum spans 0 to 121472, and sums near the middle come up
  // more often than those at either end.
  auto a = static_cast<std::int64_t>(random::Below(21474));
  auto b = static_cast<std::int64_t>(random::Below(100000));
  return a + b;
}

std::string RandomString(int n) { return random::NewRandomString(n); }

std::string Uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : raw) {
    // Each of the 16 bytes becomes two digits with the high nibble first, so byte 0x3c gives "3c"
    // and the result is 32 characters long.
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

kit::gerr::Result<std::int64_t> RandNum(std::int64_t min, std::int64_t max) {
  if (min > max) {
    return kit::gerr::Fail("invalid number range: min " + std::to_string(min) + " is greater than max " +
                           std::to_string(max));
  }
  if (min == max) return min;
  // Computed in unsigned arithmetic: max - min may not fit a signed integer.
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  // Adding in unsigned arithmetic wraps back into range: min -5 and max 5 give a span of 10, so
  // the result is -5 plus a draw from 0 to 9.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + random::Below(span));
}

}  // namespace internal::id
