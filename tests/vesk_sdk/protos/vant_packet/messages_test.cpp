/*
 * Checks the hand-written protobuf-style codec for ServiceRequest and ServiceResponse against byte
 * strings built with Bytes and the wire helpers. It covers golden encodings and presence rules,
 * and round trips. It also covers 32-bit truncation of wide varints and keeping unknown fields as
 * raw bytes. Malformed input must be rejected with an error starting "decode ", and a seeded loop
 * feeds random and edited bodies to the decoder.
 */
#include "vesk_sdk/protos/vant_packet/messages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/testing/bytes.h"
#include "vesk_sdk/protos/vant_packet/wire.h"

namespace vesk_sdk::protos::vant_packet {
namespace {

using tests::testing::Bytes;

TEST(ServiceRequestTest, LookupRequestGolden) {
  // Each tag is the field number shifted left three, joined with the wire type. 0x08 is field 1
  // varint, 0x10 field 2, 0x1A field 3 length-delimited and 0x3A field 7 length-delimited;
  // 2+2+2+8+2+3 bytes make 19.
  ServiceRequest r{.num1 = 5, .num2 = 1, .caller = "vesk.cli", .name = "api"};
  const std::string body = EncodeServiceRequest(r);
  EXPECT_EQ(body, Bytes({0x08, 0x05, 0x10, 0x01, 0x1A, 0x08}) + "vesk.cli" + Bytes({0x3A, 0x03}) + "api");
  EXPECT_EQ(body.size(), 19u);
}

TEST(ServiceRequestTest, EmptyNameIsStillWrittenAndUnsetFieldsAreNot) {
  // Presence, not value, decides what is written. An empty but set name still takes its tag and a
  // zero length, while a default request encodes to nothing.
  EXPECT_EQ(EncodeServiceRequest({.name = ""}), Bytes({0x3A, 0x00}));
  EXPECT_EQ(EncodeServiceRequest({}), "");
  // Negative int32 takes the ten-byte sign-extended form; uint32 at most five.
  EXPECT_EQ(EncodeServiceRequest({.num9 = -1}),
            Bytes({0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  // 0xFFFFFFFF needs 32 bits, so five seven-bit groups with the last one holding 0x0F.
  EXPECT_EQ(EncodeServiceRequest({.num4 = 0xFFFFFFFF}), Bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(ServiceRequestTest, RoundTrip) {
  ServiceRequest r{.num1 = -7,
                   .num2 = 1,
                   .caller = "c",
                   .num4 = 9,
                   .num5 = 0,
                   .num6 = 6,
                   .name = "n",
                   .text8 = "t",
                   .num9 = 2147483647};
  auto back = DecodeServiceRequest(EncodeServiceRequest(r));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->num1, -7);
  EXPECT_EQ(back->num5, 0);  // presence kept for a zero
  EXPECT_EQ(back->text8, "t");
  EXPECT_EQ(back->num9, 2147483647);
  // Re-encoding the decoded request reproduces the same bytes, so every field and its presence
  // survived.
  EXPECT_EQ(EncodeServiceRequest(*back), EncodeServiceRequest(r));
}

std::string Host(std::initializer_list<int> fields) { return Bytes(fields); }

TEST(ServiceResponseTest, DecodeTable) {
  const std::string host_a = Host({0x08, 0x01, 0x10, 0x50, 0x18, 0x03});  // address 1, port 80, weight 3
  const std::string host_b = Host({0x10, 0x51});                          // port 81, no weight
  std::string two_hosts;
  // Field 2 repeats, each occurrence one length-delimited host message.
  wire::PutBytes(two_hosts, 2, host_a);
  wire::PutBytes(two_hosts, 2, host_b);

  auto r = DecodeServiceResponse(two_hosts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->error_code.has_value());
  ASSERT_EQ(r->host.size(), 2u);
  EXPECT_EQ(r->host[0].address, 1u);
  EXPECT_EQ(r->host[0].weight, 3u);
  EXPECT_EQ(r->host[1].port, 81u);
  EXPECT_FALSE(r->host[1].weight.has_value());
  EXPECT_FALSE(r->host[1].address.has_value());

  // A negative seq and a ten-byte negative varint in a uint32 host field both keep the low 32 bits.
  std::string negative;
  wire::PutInt32(negative, 9, -5000);
  // Host field 2, the port, carries -2 sign-extended to ten bytes; only 0xFFFFFFFE survives.
  std::string host_neg = Bytes({0x10, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  wire::PutBytes(negative, 2, host_neg);
  r = DecodeServiceResponse(negative);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->seq, -5000);
  EXPECT_EQ(r->host[0].port, 0xFFFFFFFEu);

  // An over-wide varint keeps its low 32 bits too.
  r = DecodeServiceResponse(Bytes({0x08, 0x83, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(r);
  // The five varint bytes encode 3 + 0x10·2^28 = 2^32 + 3, whose low 32 bits are 3.
  EXPECT_EQ(r->error_code, 3);
}

// Unknown fields of every wire type are skipped without being read as known fields, and are kept
// as raw bytes in their original order. This includes a group 14 holding a field 1 varint and a
// nested group 15.
TEST(ServiceResponseTest, UnknownFieldsAreSkippedAndKept) {
  std::string unknown;
  wire::PutUint32(unknown, 10, 77);                        // varint
  unknown += Bytes({0x59, 1, 2, 3, 4, 5, 6, 7, 8});        // field 11 fixed64
  unknown += Bytes({0x65, 1, 2, 3, 4});                    // field 12 fixed32
  wire::PutBytes(unknown, 13, "xyz");                      // LEN
  unknown += Bytes({0x73, 0x08, 0x01, 0x7B, 0x7C, 0x74});  // group 14 holding a group 15
  std::string body = unknown;
  // error_code comes after the unknowns, so decoding must resume correctly after each one.
  wire::PutInt32(body, 1, 3);

  auto r = DecodeServiceResponse(body);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->error_code, 3);
  EXPECT_EQ(r->unknown_fields, unknown);

  std::string host_body = Bytes({0x28, 0x05, 0x18, 0x02});  // host field 5 unknown, weight 2
  std::string with_host;
  wire::PutBytes(with_host, 2, host_body);
  r = DecodeServiceResponse(with_host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host[0].weight, 2u);
  // Unknown host fields go to the host's own unknown_fields, not the response's.
  EXPECT_EQ(r->host[0].unknown_fields, Bytes({0x28, 0x05}));
}

// Each case must fail: a known field with the wrong wire type, truncation anywhere, or a length
// past the end of its enclosing message. So must field number 0, wire types 6 and 7, and
// unbalanced group tags.
TEST(ServiceResponseTest, MalformedInputIsADecodingError) {
  const std::pair<const char*, std::string> cases[] = {
      {"error_code as LEN", Bytes({0x0A, 0x01, 0x00})},
      {"error_code as fixed32", Bytes({0x0D, 1, 2, 3, 4})},
      {"host as varint", Bytes({0x10, 0x01})},
      {"seq as LEN", Bytes({0x4A, 0x00})},
      {"text3 as varint", Bytes({0x18, 0x01})},
      {"host weight as LEN", Bytes({0x12, 0x02, 0x1A, 0x00})},
      {"host address as fixed32", Bytes({0x12, 0x05, 0x0D, 1, 2, 3, 4})},
      {"truncated varint", Bytes({0x08, 0x80})},
      {"truncated tag", Bytes({0x80})},
      {"LEN past the end", Bytes({0x12, 0x05, 0x08})},
      {"host LEN past its message", Bytes({0x12, 0x02, 0x22, 0x05})},
      {"truncated fixed64", Bytes({0x59, 1, 2})},
      {"varint of eleven bytes", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"field number 0", Bytes({0x00, 0x01})},
      {"wire type 6", Bytes({0x56})},
      {"wire type 7", Bytes({0x57})},
      {"stray end group", Bytes({0x74})},
      {"unterminated group", Bytes({0x73, 0x08, 0x01})},
      {"mismatched end group", Bytes({0x73, 0x7C})},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = DecodeServiceResponse(bytes);
    EXPECT_FALSE(r) << name;
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("decode ")) << r.error().Text();
    }
  }
}

TEST(ServiceResponseTest, DeeplyNestedGroupsFailWithoutExhaustingTheStack) {
  std::string body;
  // 100000 group-14 start tags with no end; the decoder must report failure instead of crashing.
  for (int i = 0; i < 100000; ++i) body += Bytes({0x73});
  EXPECT_FALSE(DecodeServiceResponse(body));
}

// Random and mutated inputs must decode or fail cleanly (run under the
// sanitizers in CI); whatever decodes must encode back to a decodable body.
TEST(ServiceResponseTest, SurvivesRandomAndMutatedInput) {
  ServiceResponse seed{.error_code = 0, .text3 = "t", .seq = -20000};
  seed.host.push_back({.address = 0x7F000001, .port = 8080, .weight = 5});
  seed.host.push_back({.address = 0x0A000001, .port = 81, .weight = 0});
  const std::string valid = EncodeServiceResponse(seed);

  std::mt19937 rng(12345);
  // Even rounds apply one to four random edits to a valid body, and odd rounds use 0 to 47 random
  // bytes. The fixed seed repeats the same inputs on every run.
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input = valid;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 3) {
          case 0: input[at] = static_cast<char>(rng()); break;
          case 1: input.erase(at, 1); break;
          case 2: input.insert(at, 1, static_cast<char>(rng())); break;
        }
      }
    } else {
      input.resize(rng() % 48);
      for (auto& c : input) c = static_cast<char>(rng());
    }
    auto r = DecodeServiceResponse(input);
    if (r) {
      // Anything accepted must re-encode to a body that decodes again.
      EXPECT_TRUE(DecodeServiceResponse(EncodeServiceResponse(*r)));
    }
  }
}

}  // namespace
}  // namespace vesk_sdk::protos::vant_packet
