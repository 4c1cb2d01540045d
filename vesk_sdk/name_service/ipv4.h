#pragma once
// IPv4 addresses as the name service writes them: strict parsing and
// formatting of dotted decimal. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_sdk::name_service {

// Strict dotted decimal: four decimal numbers below 256 of one to three digits
// each ("010" is ten), separated by single dots, nothing before or after. The
// first octet lands in the most significant byte.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

// The dotted decimal text of an address held first octet first.
std::string FormatIpv4(std::uint32_t address);

}  // namespace vesk_sdk::name_service
