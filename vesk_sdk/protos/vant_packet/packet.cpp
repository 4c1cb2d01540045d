/*
 * Serializes and parses the fixed little-endian packet header. encode_packet writes each header
 * member, a computed total length and filler ahead of the body. parse_header reads the members
 * back without touching the body. The anonymous helpers PutLe and GetLe do all the byte-order
 * work.
 */
#include "vesk_sdk/protos/vant_packet/packet.h"

#include "vesk_sdk/common/diag.h"

namespace vesk_sdk::protos::vant_packet {
namespace {

// Appends the lowest `bytes` bytes of value, least significant first, and drops higher bits;
// 0x1234 with bytes 2 appends 0x34 then 0x12.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller keeps offset + size within bytes, and size stays at most 4. Walking back from the
// last byte, bytes 34 12 yield 0x1234.
std::uint32_t GetLe(std::string_view bytes, std::size_t offset, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

}  // namespace

std::size_t EncodedHeaderSize(std::uint8_t proto) { return proto == kProtoShort ? kShortHeaderSize : kLongHeaderSize; }

void encode_packet(const Packet& packet, std::string& out) {
  const std::size_t header = EncodedHeaderSize(packet.proto);
  const auto length = static_cast<std::uint32_t>(header + packet.body.size());
  out.reserve(out.size() + header + packet.body.size());
  PutLe(out, packet.flag, 1);
  PutLe(out, packet.proto, 1);
  PutLe(out, packet.aux8, 1);
  PutLe(out, packet.aux16, 2);
  // The members up to aux32 take 13 bytes. The short layout adds tail8 and two filler characters
  // to reach 16; the long one adds ext1..ext3, tail8 and six filler characters to reach 32.
  PutLe(out, length, 4);
  PutLe(out, packet.aux32, 4);
  if (header == kShortHeaderSize) {
    PutLe(out, packet.tail8, 1);
    out.append("00");
  } else {
    PutLe(out, packet.ext1, 4);
    PutLe(out, packet.ext2, 4);
    PutLe(out, packet.ext3, 4);
    PutLe(out, packet.tail8, 1);
    out.append("000000");
  }
  out.append(packet.body);
}

Result<Packet> parse_header(std::string_view bytes) {
  if (bytes.empty()) return common::Fail(std::string(kHeaderLengthError));
  // The flag is tested before the length, so a short buffer with a wrong
  // first byte reports the flag.
  if (static_cast<unsigned char>(bytes[0]) != kPacketFlag) return common::Fail(std::string(kHeaderFlagError));
  // Sixteen bytes cover every index up to 13 read below for the short layout.
  if (bytes.size() < kShortHeaderSize) return common::Fail(std::string(kHeaderLengthError));

  Packet packet;
  packet.flag = kPacketFlag;
  packet.proto = static_cast<std::uint8_t>(bytes[1]);
  packet.aux8 = static_cast<std::uint8_t>(bytes[2]);
  packet.aux16 = static_cast<std::uint16_t>(GetLe(bytes, 3, 2));
  packet.length = GetLe(bytes, 5, 4);
  packet.aux32 = GetLe(bytes, 9, 4);
  if (packet.proto == kProtoLong) {
    if (bytes.size() < kLongHeaderParsedSize) return common::Fail(std::string(kHeaderLengthError));
    packet.ext1 = GetLe(bytes, 13, 4);
    packet.ext2 = GetLe(bytes, 17, 4);
    packet.ext3 = GetLe(bytes, 21, 4);
    packet.tail8 = static_cast<std::uint8_t>(bytes[25]);
    return packet;
  }
  if (packet.proto != kProtoShort) common::EmitError(kDiagTarget, "unknown proto");
  packet.tail8 = static_cast<std::uint8_t>(bytes[13]);
  return packet;
}

}  // namespace vesk_sdk::protos::vant_packet
