// The hand-written codec against protoc-generated classes of the same schema.
#include <gtest/gtest.h>

#include "agent_messages.pb.h"
#include "vesk_sdk/protos/vant_packet/messages.h"

namespace vesk_sdk::protos::vant_packet {
namespace {

// Each of our encodings must equal libprotobuf's byte for byte. The cases cover an empty but set
// name, a negative num1, INT32_MIN in num5 and a num4 above 2^31.
TEST(WireCompatTest, RequestBytesMatchLibprotobuf) {
  const ServiceRequest ours[] = {
      {.num1 = 5, .num2 = 1, .caller = "vesk.cli", .name = "api"},
      {.num1 = 5, .num2 = 1, .caller = "vesk.cli", .name = ""},
      {.num1 = -1, .num4 = 4000000000u, .num5 = -2147483647 - 1, .num6 = 0, .text8 = "x", .num9 = 42},
  };
  for (const auto& r : ours) {
    agent_wire::ServiceRequest theirs;
    // Only fields present on our side are set on theirs, so both encoders see the same presence.
    if (r.num1) theirs.set_num1(*r.num1);
    if (r.num2) theirs.set_num2(*r.num2);
    if (r.caller) theirs.set_caller(*r.caller);
    if (r.num4) theirs.set_num4(*r.num4);
    if (r.num5) theirs.set_num5(*r.num5);
    if (r.num6) theirs.set_num6(*r.num6);
    if (r.name) theirs.set_name(*r.name);
    if (r.text8) theirs.set_text8(*r.text8);
    if (r.num9) theirs.set_num9(*r.num9);
    EXPECT_EQ(EncodeServiceRequest(r), theirs.SerializeAsString());
  }
}

// Edge values on their side: negative error_code and seq, port 65535 and weight 2^32-1.
TEST(WireCompatTest, ResponsesCrossBothWays) {
  agent_wire::ServiceResponse theirs;
  theirs.set_error_code(-3);
  theirs.set_seq(-20000);
  theirs.set_text5("five");
  theirs.set_num8(8);
  auto* h = theirs.add_host();
  h->set_address(0xC0A80001);
  h->set_port(65535);
  h->set_weight(4294967295u);
  // The second host has only num4 set, so its address must decode as absent.
  theirs.add_host()->set_num4(7);

  auto ours = DecodeServiceResponse(theirs.SerializeAsString());
  ASSERT_TRUE(ours) << ours.error().Text();
  EXPECT_EQ(ours->error_code, -3);
  EXPECT_EQ(ours->seq, -20000);
  EXPECT_EQ(ours->text5, "five");
  EXPECT_EQ(ours->num8, 8);
  ASSERT_EQ(ours->host.size(), 2u);
  EXPECT_EQ(ours->host[0].address, 0xC0A80001u);
  EXPECT_EQ(ours->host[0].weight, 4294967295u);
  EXPECT_FALSE(ours->host[1].address.has_value());
  EXPECT_EQ(ours->host[1].num4, 7u);

  // Our encoding of the decoded response must match theirs exactly, field order included, and
  // libprotobuf must parse it back to the same bytes.
  EXPECT_EQ(EncodeServiceResponse(*ours), theirs.SerializeAsString());
  agent_wire::ServiceResponse back;
  ASSERT_TRUE(back.ParseFromString(EncodeServiceResponse(*ours)));
  EXPECT_EQ(back.SerializeAsString(), theirs.SerializeAsString());
}

}  // namespace
}  // namespace vesk_sdk::protos::vant_packet
