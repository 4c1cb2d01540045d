#pragma once
// The three messages exchanged with the name-service agent, in the
// protocol-buffers binary encoding with presence-tracked fields: an unset
// field is not written, an absent one reads as unset. Fields of other numbers
// are skipped on decoding and kept, as raw bytes, in `unknown_fields` (written
// back after the known fields on encoding). A known field that arrives with
// another wire type is a decoding error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_sdk/common/error.h"

namespace vesk_sdk::protos::vant_packet {

struct ServiceRequest {
  std::optional<std::int32_t> num1;
  std::optional<std::int32_t> num2;
  std::optional<std::string> caller;
  std::optional<std::uint32_t> num4;
  std::optional<std::int32_t> num5;
  std::optional<std::int32_t> num6;
  std::optional<std::string> name;
  std::optional<std::string> text8;
  std::optional<std::int32_t> num9;
  std::string unknown_fields;
};

// Every field is a 32-bit varint of which the low 32 bits are kept.
struct HostMessage {
  std::optional<std::uint32_t> address;  // IPv4, first octet in the most significant byte
  std::optional<std::uint32_t> port;
  std::optional<std::uint32_t> weight;
  std::optional<std::uint32_t> num4;
  std::string unknown_fields;
};

struct ServiceResponse {
  std::optional<std::int32_t> error_code;
  std::vector<HostMessage> host;
  std::optional<std::string> text3;
  std::optional<std::string> text4;
  std::optional<std::string> text5;
  std::optional<std::string> text6;
  std::optional<std::int32_t> num7;
  std::optional<std::int32_t> num8;
  std::optional<std::int32_t> seq;
  std::string unknown_fields;
};

// Set fields in ascending field number, then the unknown fields. Never fails.
std::string EncodeServiceRequest(const ServiceRequest& request);
std::string EncodeHostMessage(const HostMessage& host);
std::string EncodeServiceResponse(const ServiceResponse& response);

common::Result<ServiceRequest> DecodeServiceRequest(std::string_view bytes);
common::Result<HostMessage> DecodeHostMessage(std::string_view bytes);
common::Result<ServiceResponse> DecodeServiceResponse(std::string_view bytes);

}  // namespace vesk_sdk::protos::vant_packet
