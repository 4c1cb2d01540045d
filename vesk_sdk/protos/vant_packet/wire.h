#pragma once
// The protocol-buffers binary wire format, as far as the agent's messages need
// it: varints, length-delimited fields, and skipping (while keeping the bytes
// of) fields that a message does not know. Bounds are checked on every read.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vesk_sdk/common/error.h"

namespace vesk_sdk::protos::vant_packet::wire {

using common::Result;

enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

void PutVarint(std::string& out, std::uint64_t value);
void PutTag(std::string& out, std::uint32_t field, WireType type);
// int32 values are sign-extended, so a negative one takes ten bytes.
void PutInt32(std::string& out, std::uint32_t field, std::int32_t value);
void PutUint32(std::string& out, std::uint32_t field, std::uint32_t value);
void PutBytes(std::string& out, std::uint32_t field, std::string_view bytes);

// The value of a known field: `varint` for varint fields, `bytes` for
// length-delimited ones (a view into the decoded buffer).
struct FieldValue {
  std::uint64_t varint = 0;
  std::string_view bytes;
};

struct KnownField {
  std::uint32_t number;
  WireType type;
};

// Cursor over one message's bytes.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool AtEnd() const { return pos_ >= data_.size(); }
  std::size_t Pos() const { return pos_; }
  std::string_view Slice(std::size_t from, std::size_t to) const { return data_.substr(from, to - from); }

  Result<std::uint64_t> Varint();
  // Reads a tag; fails on field number 0, on a tag wider than 32 bits and on
  // the wire types 6 and 7, which do not exist.
  Result<void> Tag(std::uint32_t& field, WireType& type);
  Result<std::string_view> LengthDelimited();
  // Skips the value of a field whose tag was just read (a whole group for a
  // start-group tag).
  Result<void> SkipValue(std::uint32_t field, WireType type, int depth = 0);

 private:
  Result<void> Advance(std::size_t n, const char* what);
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::string WireTypeName(WireType type);

// Walks the fields of one message. A field of `known` must have its listed
// wire type (anything else is a decoding error) and is handed to `on_field`;
// every other field is skipped and its bytes appended to `unknown`.
template <class OnField>
Result<void> DecodeFields(std::string_view data, std::initializer_list<KnownField> known, std::string& unknown,
                          OnField on_field) {
  Reader reader(data);
  while (!reader.AtEnd()) {
    const std::size_t start = reader.Pos();
    std::uint32_t field = 0;
    WireType type{};
    if (auto tag = reader.Tag(field, type); !tag) return tag;
    const KnownField* match = nullptr;
    for (const auto& k : known) {
      if (k.number == field) match = &k;
    }
    if (match == nullptr) {
      if (auto skipped = reader.SkipValue(field, type); !skipped) return skipped;
      unknown.append(reader.Slice(start, reader.Pos()));
      continue;
    }
    if (type != match->type) {
      return common::Fail("invalid wire type " + WireTypeName(type) + " for field " + std::to_string(field) +
                          " (expected " + WireTypeName(match->type) + ")");
    }
    FieldValue value;
    if (type == WireType::kVarint) {
      auto v = reader.Varint();
      if (!v) return std::unexpected(v.error());
      value.varint = *v;
    } else {
      auto b = reader.LengthDelimited();
      if (!b) return std::unexpected(b.error());
      value.bytes = *b;
    }
    if (auto handled = on_field(field, value); !handled) return handled;
  }
  return {};
}

}  // namespace vesk_sdk::protos::vant_packet::wire
