#pragma once
// One request/reply exchange with the name-service agent over its Unix
// stream socket: a connection of its own, the whole request written, the
// reply header and body read exactly. No retries.

#include <chrono>
#include <string>
#include <string_view>

#include "vesk_sdk/common/error.h"
#include "vesk_sdk/protos/vant_packet/messages.h"

namespace vesk_sdk::name_service {

inline constexpr std::string_view kAgentSocketPath = "/usr/local/vantrel/vesk_client/vesk_client.sock";

// The reply length comes from the agent; a body larger than this is refused
// instead of being allocated.
inline constexpr std::size_t kMaxReplyBody = 16u << 20;

struct AgentExchange {
  std::string socket_path = std::string(kAgentSocketPath);
  // Bound on the whole exchange, from the connect to the last reply byte: a
  // hung agent, or one that sends a byte now and then, never holds the caller
  // longer than this.
  std::chrono::milliseconds io_timeout{5000};
};

// Sends `ServiceRequest{num1 5, num2 1, caller, name}` in a proto-1 packet and
// decodes the reply body. Failures while reading or decoding the reply are
// also reported as diagnostics of the lookup module.
common::Result<protos::vant_packet::ServiceResponse> AskAgent(const AgentExchange& how, std::string_view caller,
                                                              std::string_view name);

}  // namespace vesk_sdk::name_service
