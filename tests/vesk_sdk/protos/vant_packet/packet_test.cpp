/*
 * Checks the packet header codec. encode_packet appends either a 16-byte short header, for proto
 * 1, whose last two bytes are '0' filler, or a 26-byte long header followed by six '0' bytes for
 * any other proto. Fields are little-endian, and the length counts header, filler and body.
 * parse_header checks the flag, then the length, reads only the header and picks the layout by
 * proto. It reports protos other than 1 and 14 through the diag sink.
 */
#include "vesk_sdk/protos/vant_packet/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/bytes.h"
#include "vesk_sdk/common/diag.h"

namespace vesk_sdk::protos::vant_packet {
namespace {

using tests::testing::Bytes;

TEST(EncodePacketTest, ShortHeaderGolden) {
  Packet p;
  p.flag = kPacketFlag;
  p.proto = 1;
  p.aux8 = 1;
  p.length = 999;  // ignored: the encoder computes the length
  p.body = std::string(25, 'b');
  std::string out = "prefix";
  // The encoder appends to out, keeping what is already there.
  encode_packet(p, out);
  // Short layout: length 0x29 is the 16-byte header plus the 25-byte body, and bytes 14 and 15 are
  // '0' filler.
  EXPECT_EQ(out, "prefix" + Bytes({0xED, 0x01, 0x01, 0x00, 0x00, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x30}) + p.body);
}

TEST(EncodePacketTest, EveryMemberAtItsShortOffsetLittleEndian) {
  Packet p{.flag = 0xED,
           .proto = 1,
           .aux8 = 0xA1,
           .aux16 = 0x0201,
           .length = 0,
           .aux32 = 0x06050403,
           .ext1 = 7,
           .ext2 = 8,
           .ext3 = 9,
           .tail8 = 0xCC,
           .body = ""};
  std::string out;
  encode_packet(p, out);
  // Little-endian throughout: aux16 0x0201 is written 01 02, and the empty body leaves length 16.
  EXPECT_EQ(out, Bytes({0xED, 0x01, 0xA1, 0x01, 0x02, 0x10, 0, 0, 0, 0x03, 0x04, 0x05, 0x06, 0xCC, 0x30, 0x30}));
}

TEST(EncodePacketTest, LongHeaderForEveryProtoButOne) {
  for (std::uint8_t proto : {std::uint8_t{14}, std::uint8_t{7}, std::uint8_t{0}}) {
    Packet p{.flag = 0xED,
             .proto = proto,
             .aux8 = 2,
             .aux16 = 3,
             .length = 1,
             .aux32 = 4,
             .ext1 = 0x11223344,
             .ext2 = 5,
             .ext3 = 6,
             .tail8 = 0x7F,
             .body = "xy"};
    std::string out;
    encode_packet(p, out);
    // Long layout: ext1..ext3 follow aux32 at bytes 13, 17 and 21, and tail8 moves to byte 25.
    // Length 34 counts the 26-byte header, six '0' bytes and the 2-byte body.
    EXPECT_EQ(out, Bytes({0xED, proto, 2,    3,    0, 34, 0, 0, 0, 4, 0, 0, 0,
                          0x44, 0x33,  0x22, 0x11, 5, 0,  0, 0, 6, 0, 0, 0, 0x7F}) +
                       "000000xy")
        << int(proto);
  }
  Packet empty{.flag = 0xED, .proto = 14};
  std::string out;
  encode_packet(empty, out);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[5], 32);
  EXPECT_EQ(out.substr(26), "000000");
}

TEST(ParseHeaderTest, ErrorsInOrder) {
  struct Case {
    std::string bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"", kHeaderLengthError},
      {std::string(10, '\0'), kHeaderFlagError},  // flag before length
      {Bytes({0x00}), kHeaderFlagError},
      {Bytes({0xED}) + std::string(9, '\0'), kHeaderLengthError},
      {Bytes({0xED}) + std::string(14, '\0'), kHeaderLengthError},      // 15 bytes
      {Bytes({0xED, 14}) + std::string(14, '\0'), kHeaderLengthError},  // long layout needs 26
      {Bytes({0xED, 14}) + std::string(23, '\0'), kHeaderLengthError},  // 25 bytes
  };
  // The flag is checked before the length; the short layout needs 16 bytes and proto 14 needs 26.
  for (const auto& c : cases) {
    auto got = parse_header(c.bytes);
    ASSERT_FALSE(got) << c.bytes.size();
    EXPECT_EQ(got.error().Text(), c.want) << c.bytes.size();
  }
}

TEST(ParseHeaderTest, ShortLayoutIgnoresFiller) {
  const std::string bytes =
      Bytes({0xED, 1, 0xA1, 0x01, 0x02, 0x29, 0x01, 0, 0, 0x03, 0x04, 0x05, 0x06, 0xCC, 'z', 0xFF}) + "body";
  auto p = parse_header(bytes);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->flag, 0xED);
  EXPECT_EQ(p->proto, 1);
  EXPECT_EQ(p->aux8, 0xA1);
  EXPECT_EQ(p->aux16, 0x0201);
  // Length bytes 29 01 00 00 read as 0x129; the filler bytes 'z' and 0xFF are not checked.
  EXPECT_EQ(p->length, 0x129u);
  EXPECT_EQ(p->aux32, 0x06050403u);
  EXPECT_EQ(p->tail8, 0xCC);
  EXPECT_EQ(p->ext1 | p->ext2 | p->ext3, 0u);
  // Only the header is parsed: the bytes after it are not copied into body.
  EXPECT_TRUE(p->body.empty());
}

TEST(ParseHeaderTest, LongLayoutOnlyForProto14WithoutFiller) {
  Packet sent{.flag = 0xED,
              .proto = 14,
              .aux8 = 2,
              .aux16 = 3,
              .length = 0,
              .aux32 = 4,
              .ext1 = 0xA0B0C0D0,
              .ext2 = 5,
              .ext3 = 6,
              .tail8 = 9,
              .body = ""};
  std::string wire;
  encode_packet(sent, wire);
  // The 26 header bytes alone are enough; the six filler bytes are not needed.
  auto p = parse_header(std::string_view(wire).substr(0, 26));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->length, 32u);
  EXPECT_EQ(p->ext1, 0xA0B0C0D0u);
  EXPECT_EQ(p->ext2, 5u);
  EXPECT_EQ(p->ext3, 6u);
  EXPECT_EQ(p->tail8, 9);
}

TEST(ParseHeaderTest, UnknownProtoUsesShortLayoutAndReportsIt) {
  std::vector<std::string> diags;
  common::SetDiagSink([&](std::string_view target, std::string_view msg) {
    diags.push_back(std::string(target) + "|" + std::string(msg));
  });
  // The encoder writes a long header for proto 7, the parser reads a short one:
  // the two are deliberately not symmetric.
  Packet sent{.flag = 0xED,
              .proto = 7,
              .aux8 = 1,
              .aux16 = 0,
              .length = 0,
              .aux32 = 0,
              .ext1 = 0x55,
              .ext2 = 0,
              .ext3 = 0,
              .tail8 = 3,
              .body = ""};
  std::string wire;
  encode_packet(sent, wire);
  auto p = parse_header(wire);
  // The sink is cleared before any ASSERT can return, so it never outlives the diags vector it
  // captures.
  common::SetDiagSink(nullptr);
  ASSERT_TRUE(p);
  // Length sits at the same offset in both layouts, so it still reads 32.
  EXPECT_EQ(p->length, 32u);
  EXPECT_EQ(p->tail8, 0x55);  // byte 13 of the long header is ext1's first byte
  EXPECT_EQ(p->ext1, 0u);
  EXPECT_EQ(diags, std::vector<std::string>{"vesk_sdk::protos::vant_packet|unknown proto"});
}

}  // namespace
}  // namespace vesk_sdk::protos::vant_packet
