/*
 * Draws random values from OpenSSL's RAND_bytes; Below maps a 64-bit draw onto a range without
 * bias, and NewRandomString picks each character through it.
 */
#include "internal/random/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace internal::random {
namespace {
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// 62 characters; sizeof also counts the terminating NUL, hence the minus one.
constexpr std::uint64_t kAlphabetSize = sizeof kAlphabet - 1;

std::uint64_t Draw64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::fputs("random: the system's random generator failed\n", stderr);
    std::abort();
  }
  return v;
}
}  // namespace

std::uint64_t Below(std::uint64_t bound) {
  // A bound of 0 or 1 returns 0 without drawing at all.
  if (bound <= 1) return 0;
  // Rejection keeps the draw uniform: values in the incomplete last block are drawn again.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint64_t v = Draw64();
    // limit is a multiple of bound, so every residue below bound is hit equally often.
    if (v < limit) return v % bound;
  }
}

std::string NewRandomString(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += kAlphabet[Below(kAlphabetSize)];
  return out;
}

}  // namespace internal::random
