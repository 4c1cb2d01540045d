/*
 * Runs a scripted agent on a Unix stream socket from one background thread. Serve waits on the
 * listening socket and a stop pipe, accepts one connection at a time and hands it to Handle.
 * Handle records the request and answers with a copy of the current reply. The test thread changes
 * the reply and reads the recorded requests under mutex_, and the connection count is atomic. The
 * destructor stops the thread through the pipe before closing anything. A connection held open
 * blocks every later accept until it ends.
 */
#include "tools/vesk_agent/fake_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk_sdk/protos/vant_packet/packet.h"

namespace tools::vesk_agent {
namespace {

namespace vp = ::vesk_sdk::protos::vant_packet;

// Reads up to `count` bytes; stops early at end of stream or on an error.
std::string ReadUpTo(int fd, std::size_t count) {
  std::string out;
  char buf[4096];
  while (out.size() < count) {
    // Each read is capped by the buffer and by the bytes still wanted, so a header read never
    // takes body bytes.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// `gap` > 0 waits that long before each byte, ending early when `stop_fd`
// becomes readable.
void WriteAll(int fd, std::string_view bytes, bool byte_by_byte, std::chrono::milliseconds gap, int stop_fd) {
  while (!bytes.empty()) {
    if (gap.count() > 0) {
      pollfd stop{stop_fd, POLLIN, 0};
      // A zero from poll means the gap passed and the next byte goes; a readable stop pipe or a
      // poll error ends the write.
      if (::poll(&stop, 1, static_cast<int>(gap.count())) != 0) return;
    }
    const std::size_t step = byte_by_byte || gap.count() > 0 ? 1 : bytes.size();
    const ssize_t n = ::send(fd, bytes.data(), step, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeAgent::FakeAgent(std::string socket_path) : path_(std::move(socket_path)) {
  ::unlink(path_.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that would fill sun_path leaves listen_fd_ at -1, so ok() reports false and no thread
  // starts.
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  // Started last, once listen_fd_ and the pipe exist, since Serve polls both.
  thread_ = std::thread([this] { Serve(); });
}

FakeAgent::~FakeAgent() {
  if (listen_fd_ < 0) return;
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::unlink(path_.c_str());
}

void FakeAgent::SetReply(AgentReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void FakeAgent::SetResponse(const vp::ServiceResponse& response) { SetReply({ResponsePacket(response)}); }

std::vector<RecordedRequest> FakeAgent::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string FakeAgent::Packet(const std::string& body) {
  vp::Packet packet;
  packet.flag = vp::kPacketFlag;
  packet.proto = vp::kProtoShort;
  packet.body = body;
  std::string out;
  vp::encode_packet(packet, out);
  return out;
}

std::string FakeAgent::ResponsePacket(const vp::ServiceResponse& response) {
  return Packet(vp::EncodeServiceResponse(response));
}

void FakeAgent::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Handle(fd);
    ::close(fd);
  }
}

void FakeAgent::Handle(int fd) {
  RecordedRequest request;
  request.header = ReadUpTo(fd, vp::kShortHeaderSize);
  // A header that fails to parse, or that announces fewer bytes than itself, is recorded with an
  // empty body.
  if (auto header = vp::parse_header(request.header); header && header->length >= vp::kShortHeaderSize) {
    request.body = ReadUpTo(fd, header->length - vp::kShortHeaderSize);
  }
  AgentReply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    reply = reply_;
  }
  if (reply.hold_open) {
    // Until the client gives up and closes its end, or the agent stops.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  WriteAll(fd, reply.bytes, reply.byte_by_byte, reply.byte_gap, stop_pipe_[0]);
}

}  // namespace tools::vesk_agent
