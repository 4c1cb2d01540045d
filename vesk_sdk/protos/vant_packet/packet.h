#pragma once
// Framing of the name-service agent's protocol: a fixed little-endian header
// followed by a body that holds one encoded message. Pure byte handling: no
// socket, no state; every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_sdk/common/error.h"

namespace vesk_sdk::protos::vant_packet {

using common::Result;

inline constexpr std::uint8_t kPacketFlag = 0xED;
inline constexpr std::uint8_t kProtoShort = 1;  // selects the short header
inline constexpr std::uint8_t kProtoLong = 14;  // the only proto parsed with the long header
inline constexpr std::size_t kShortHeaderSize = 16;
inline constexpr std::size_t kLongHeaderSize = 32;
// The long header's members end here; its filler is not required when parsing.
inline constexpr std::size_t kLongHeaderParsedSize = 26;

inline constexpr std::string_view kHeaderFlagError = "header flag error";
inline constexpr std::string_view kHeaderLengthError = "header length error";
inline constexpr std::string_view kDiagTarget = "vesk_sdk::protos::vant_packet";

struct Packet {
  std::uint8_t flag = 0;
  std::uint8_t proto = 0;
  std::uint8_t aux8 = 0;
  std::uint16_t aux16 = 0;
  std::uint32_t length = 0;  // header plus body; encode_packet computes its own
  std::uint32_t aux32 = 0;
  std::uint32_t ext1 = 0;  // ext1..ext3 travel only in the long header
  std::uint32_t ext2 = 0;
  std::uint32_t ext3 = 0;
  std::uint8_t tail8 = 0;
  std::string body;  // empty in a parsed header: the caller reads the body itself
};

// Header size encode_packet writes for `proto`: 16 for proto 1, 32 otherwise.
std::size_t EncodedHeaderSize(std::uint8_t proto);

// Appends the header that `packet.proto` selects and then the body. The length
// written is the header size plus the body size (truncated to 32 bits); the
// record's own `length` is not consulted.
void encode_packet(const Packet& packet, std::string& out);

// Decodes a header from the start of `bytes`. Only proto 14 is read with the
// long layout; every other proto (unknown ones included) with the short one.
Result<Packet> parse_header(std::string_view bytes);

}  // namespace vesk_sdk::protos::vant_packet
