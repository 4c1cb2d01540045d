/*
 * Encodes and decodes the agent's three messages on top of the wire helpers. Each encoder appends
 * every set field in ascending field number through the PutOpt overload for that field's type,
 * then appends the raw unknown bytes. Each decoder gives wire::DecodeFields a table of field
 * numbers with their expected wire types, the message's unknown_fields string, and a callback that
 * stores each value in the message. Responses decode each nested host through DecodeHostMessage
 * inside their callback. Decoded wraps any failure with the message's name.
 */
#include "vesk_sdk/protos/vant_packet/messages.h"

#include "vesk_sdk/protos/vant_packet/wire.h"

namespace vesk_sdk::protos::vant_packet {
namespace {

using wire::FieldValue;
using wire::WireType;
constexpr WireType kVarint = WireType::kVarint;
constexpr WireType kLen = WireType::kLengthDelimited;

// An optional that holds 0 is still written; only an empty optional writes nothing.
void PutOpt(std::string& out, std::uint32_t field, const std::optional<std::int32_t>& v) {
  if (v) wire::PutInt32(out, field, *v);
}
void PutOpt(std::string& out, std::uint32_t field, const std::optional<std::uint32_t>& v) {
  if (v) wire::PutUint32(out, field, *v);
}
void PutOpt(std::string& out, std::uint32_t field, const std::optional<std::string>& v) {
  if (v) wire::PutBytes(out, field, *v);
}

// int32 and uint32 fields alike keep the low 32 bits of the varint.
std::uint32_t Low32(const FieldValue& v) { return static_cast<std::uint32_t>(v.varint); }
// Reads the low 32 bits as two's complement, so both 0xFFFFFFFF and the ten-byte varint of -1 give
// -1.
std::int32_t Low32Signed(const FieldValue& v) { return static_cast<std::int32_t>(Low32(v)); }

// On failure the partly filled value is dropped, and the error reads like "decode HostMessage: "
// followed by the wire error.
template <class T>
common::Result<T> Decoded(std::string_view message, common::Result<void> status, T value) {
  if (!status) return common::Fail("decode " + std::string(message) + ": " + status.error().Text());
  return value;
}

}  // namespace

std::string EncodeServiceRequest(const ServiceRequest& r) {
  std::string out;
  PutOpt(out, 1, r.num1);
  PutOpt(out, 2, r.num2);
  PutOpt(out, 3, r.caller);
  PutOpt(out, 4, r.num4);
  PutOpt(out, 5, r.num5);
  PutOpt(out, 6, r.num6);
  PutOpt(out, 7, r.name);
  PutOpt(out, 8, r.text8);
  PutOpt(out, 9, r.num9);
  // Unknown bytes always follow the known fields, so re-encoding a decoded message moves any
  // interleaved unknown fields to the end.
  out.append(r.unknown_fields);
  return out;
}

std::string EncodeHostMessage(const HostMessage& h) {
  std::string out;
  PutOpt(out, 1, h.address);
  PutOpt(out, 2, h.port);
  PutOpt(out, 3, h.weight);
  PutOpt(out, 4, h.num4);
  out.append(h.unknown_fields);
  return out;
}

std::string EncodeServiceResponse(const ServiceResponse& r) {
  std::string out;
  PutOpt(out, 1, r.error_code);
  // Each host is nested as a length-delimited field 2, in vector order; an empty vector writes no
  // field 2 at all.
  for (const auto& h : r.host) wire::PutBytes(out, 2, EncodeHostMessage(h));
  PutOpt(out, 3, r.text3);
  PutOpt(out, 4, r.text4);
  PutOpt(out, 5, r.text5);
  PutOpt(out, 6, r.text6);
  PutOpt(out, 7, r.num7);
  PutOpt(out, 8, r.num8);
  PutOpt(out, 9, r.seq);
  out.append(r.unknown_fields);
  return out;
}

common::Result<ServiceRequest> DecodeServiceRequest(std::string_view bytes) {
  ServiceRequest r;
  // The table fixes each field's expected wire type: varint for numbers, length-delimited for
  // strings.
  auto status =
      wire::DecodeFields(bytes,
                         {{1, kVarint},
                          {2, kVarint},
                          {3, kLen},
                          {4, kVarint},
                          {5, kVarint},
                          {6, kVarint},
                          {7, kLen},
                          {8, kLen},
                          {9, kVarint}},
                         r.unknown_fields, [&r](std::uint32_t field, const FieldValue& v) -> common::Result<void> {
                           switch (field) {
                             case 1: r.num1 = Low32Signed(v); break;
                             case 2: r.num2 = Low32Signed(v); break;
                             // String fields are copied into owned strings, so the message keeps
                             // its own bytes apart from the input.
                             case 3: r.caller = std::string(v.bytes); break;
                             // num4 is the only unsigned numeric field of the request, so it keeps
                             // the low 32 bits without reinterpreting the sign.
                             case 4: r.num4 = Low32(v); break;
                             case 5: r.num5 = Low32Signed(v); break;
                             case 6: r.num6 = Low32Signed(v); break;
                             case 7: r.name = std::string(v.bytes); break;
                             case 8: r.text8 = std::string(v.bytes); break;
                             case 9: r.num9 = Low32Signed(v); break;
                           }
                           return {};
                         });
  return Decoded("ServiceRequest", status, std::move(r));
}

common::Result<HostMessage> DecodeHostMessage(std::string_view bytes) {
  HostMessage h;
  auto status = wire::DecodeFields(bytes, {{1, kVarint}, {2, kVarint}, {3, kVarint}, {4, kVarint}}, h.unknown_fields,
                                   [&h](std::uint32_t field, const FieldValue& v) -> common::Result<void> {
                                     switch (field) {
                                       case 1: h.address = Low32(v); break;
                                       case 2: h.port = Low32(v); break;
                                       case 3: h.weight = Low32(v); break;
                                       case 4: h.num4 = Low32(v); break;
                                     }
                                     return {};
                                   });
  return Decoded("HostMessage", status, std::move(h));
}

common::Result<ServiceResponse> DecodeServiceResponse(std::string_view bytes) {
  ServiceResponse r;
  auto status = wire::DecodeFields(
      bytes,
      {{1, kVarint}, {2, kLen}, {3, kLen}, {4, kLen}, {5, kLen}, {6, kLen}, {7, kVarint}, {8, kVarint}, {9, kVarint}},
      r.unknown_fields, [&r](std::uint32_t field, const FieldValue& v) -> common::Result<void> {
        switch (field) {
          case 1: r.error_code = Low32Signed(v); break;
          case 2: {
            // A malformed host hands its error back as the callback's failure, and that error
            // already carries the "decode HostMessage" prefix.
            auto host = DecodeHostMessage(v.bytes);
            if (!host) return std::unexpected(host.error());
            // Hosts are kept in arrival order, which MakeAgentEntry's running sums and pick_host's
            // choice depend on.
            r.host.push_back(std::move(*host));
            break;
          }
          case 3: r.text3 = std::string(v.bytes); break;
          case 4: r.text4 = std::string(v.bytes); break;
          case 5: r.text5 = std::string(v.bytes); break;
          case 6: r.text6 = std::string(v.bytes); break;
          case 7: r.num7 = Low32Signed(v); break;
          case 8: r.num8 = Low32Signed(v); break;
          // A seq with bit 31 set reads negative here; for example, low bits 0x80000000 give
          // -2147483648.
          case 9: r.seq = Low32Signed(v); break;
        }
        return {};
      });
  return Decoded("ServiceResponse", status, std::move(r));
}

}  // namespace vesk_sdk::protos::vant_packet
