#pragma once
// Random values from the operating system's cryptographic generator
// (RAND_bytes): safe for generated passwords and names, and two calls never
// repeat each other's draws. Thread-safe.

#include <cstdint>
#include <string>

namespace internal::random {

// n characters, each drawn uniformly from a-z, A-Z and 0-9.
std::string NewRandomString(int n);

// A number drawn uniformly from [0, bound); bound must be above 0. Aborts the
// process when the system's generator fails (nothing sound can follow).
std::uint64_t Below(std::uint64_t bound);

}  // namespace internal::random
