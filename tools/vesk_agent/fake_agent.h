#pragma once
// A fake name-service agent on a Unix stream socket. It accepts connections
// one at a time on its own thread, reads one request packet from each (header
// and body, recorded as they arrived), and answers with the current script.
// All members may be called from the test thread while the agent runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk_sdk/protos/vant_packet/messages.h"

namespace tools::vesk_agent {

struct AgentReply {
  std::string bytes;                      // sent as they are
  bool byte_by_byte = false;              // one write per byte
  bool hold_open = false;                 // send nothing; keep the connection until the client closes it
  std::chrono::milliseconds byte_gap{0};  // > 0: one byte at a time, this long apart
};

struct RecordedRequest {
  std::string header;  // the 16 header bytes (fewer if the client stopped early)
  std::string body;    // the body bytes the header announced
};

class FakeAgent {
 public:
  // Binds `socket_path` (removing a stale socket file first) and starts serving.
  explicit FakeAgent(std::string socket_path);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& path() const { return path_; }

  void SetReply(AgentReply reply);
  // Shorthand: answer every request with this response in a proto-1 packet.
  void SetResponse(const ::vesk_sdk::protos::vant_packet::ServiceResponse& response);

  int connections() const { return connections_.load(); }
  std::vector<RecordedRequest> requests() const;

  // A proto-1 packet holding `body`.
  static std::string Packet(const std::string& body);
  static std::string ResponsePacket(const ::vesk_sdk::protos::vant_packet::ServiceResponse& response);

 private:
  void Serve();
  void Handle(int fd);

  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  AgentReply reply_;                       // guarded by mutex_
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tools::vesk_agent
