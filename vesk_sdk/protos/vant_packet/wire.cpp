/*
 * Encodes and decodes the protocol-buffers wire format over plain strings. The Put functions
 * append a tag and then a value. Reader holds a view and a position, and each read method moves
 * the position only past bytes it has checked exist; otherwise it returns a failure. SkipValue
 * builds on Varint, LengthDelimited, Advance and Tag to pass over any field, recursing into
 * groups. DecodeFields in the header combines these readers to split a message into known and
 * unknown fields.
 */
#include "vesk_sdk/protos/vant_packet/wire.h"

namespace vesk_sdk::protos::vant_packet::wire {
namespace {

// Groups are deprecated and never sent by the agent; nesting is bounded so a
// hostile reply cannot exhaust the stack.
constexpr int kMaxGroupDepth = 64;

}  // namespace

// Emits seven bits per byte, low group first, with the top bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void PutVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void PutTag(std::string& out, std::uint32_t field, WireType type) {
  // The field number sits above the three-bit wire type, so field 2 as length-delimited gives
  // 0x12.
  PutVarint(out, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(type));
}

void PutInt32(std::string& out, std::uint32_t field, std::int32_t value) {
  PutTag(out, field, WireType::kVarint);
  PutVarint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void PutUint32(std::string& out, std::uint32_t field, std::uint32_t value) {
  PutTag(out, field, WireType::kVarint);
  PutVarint(out, value);
}

void PutBytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  PutTag(out, field, WireType::kLengthDelimited);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

std::string WireTypeName(WireType type) {
  switch (type) {
    case WireType::kVarint: return "varint";
    case WireType::kFixed64: return "fixed64";
    case WireType::kLengthDelimited: return "length-delimited";
    case WireType::kStartGroup: return "start-group";
    case WireType::kEndGroup: return "end-group";
    case WireType::kFixed32: return "fixed32";
  }
  // Reached only by a value outside the enumerators, which then prints as its number.
  return std::to_string(static_cast<int>(type));
}

Result<void> Reader::Advance(std::size_t n, const char* what) {
  // pos_ never exceeds data_.size(), so the subtraction cannot wrap and n is compared with the
  // bytes left.
  if (data_.size() - pos_ < n) return common::Fail(std::string("truncated ") + what);
  pos_ += n;
  return {};
}

Result<std::uint64_t> Reader::Varint() {
  std::uint64_t value = 0;
  // At most ten bytes; bits beyond the 64th are dropped, as other decoders do.
  for (int i = 0; i < 10; ++i) {
    if (AtEnd()) return common::Fail("truncated varint");
    const auto byte = static_cast<unsigned char>(data_[pos_++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return common::Fail("varint longer than ten bytes");
}

Result<void> Reader::Tag(std::uint32_t& field, WireType& type) {
  auto tag = Varint();
  if (!tag) return std::unexpected(tag.error());
  // A tag must fit in 32 bits, so after the three-bit shift field numbers reach at most 2^29 - 1.
  if (*tag > 0xFFFFFFFFu) return common::Fail("invalid tag");
  field = static_cast<std::uint32_t>(*tag >> 3);
  const auto raw_type = static_cast<std::uint8_t>(*tag & 7);
  if (field == 0) return common::Fail("invalid field number 0");
  if (raw_type > 5) return common::Fail("invalid wire type " + std::to_string(raw_type));
  type = static_cast<WireType>(raw_type);
  return {};
}

Result<std::string_view> Reader::LengthDelimited() {
  auto len = Varint();
  if (!len) return std::unexpected(len.error());
  // The length is compared with the remaining bytes before any cast, so an oversized length cannot
  // wrap when narrowed to size_t.
  if (*len > data_.size() - pos_) return common::Fail("length-delimited field runs past the end of the message");
  std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(*len));
  pos_ += bytes.size();
  return bytes;
}

Result<void> Reader::SkipValue(std::uint32_t field, WireType type, int depth) {
  switch (type) {
    case WireType::kVarint: {
      auto v = Varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::kFixed64: return Advance(8, "fixed64");
    case WireType::kFixed32: return Advance(4, "fixed32");
    case WireType::kLengthDelimited: {
      auto b = LengthDelimited();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case WireType::kEndGroup: return common::Fail("end-group without a start-group");
    case WireType::kStartGroup: {
      // depth counts the enclosing groups, and each nested start-group recurses with depth + 1, so
      // at most 64 levels are entered.
      if (depth >= kMaxGroupDepth) return common::Fail("groups nested too deeply");
      while (!AtEnd()) {
        std::uint32_t inner = 0;
        WireType inner_type{};
        if (auto tag = Tag(inner, inner_type); !tag) return tag;
        if (inner_type == WireType::kEndGroup) {
          // A group closes only on an end-group that carries its own field number.
          if (inner != field) return common::Fail("end-group does not match its start-group");
          return {};
        }
        if (auto skipped = SkipValue(inner, inner_type, depth + 1); !skipped) return skipped;
      }
      // The bytes ran out before the matching end-group.
      return common::Fail("truncated group");
    }
  }
  return common::Fail("invalid wire type");
}

}  // namespace vesk_sdk::protos::vant_packet::wire
