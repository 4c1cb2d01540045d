#pragma once
// One client connection of the engine, with the request it carries.
//
// The event loop (kit/http/event_loop.h) keeps a connection in one of a fixed
// set of slots and hands it to one thread at a time: a worker that handles an
// event on it, or the loop's own thread when it closes or refuses it. The
// thread that holds it reads and writes everything here; the next holder
// sees what it wrote through the slot's ownership word. Only the BodyPace is
// read by the loop while another thread holds the connection.
//
// The socket is non-blocking. What a waiting connection holds is its
// descriptor and a few hundred bytes; buffers grow while a request needs them
// and are given back once it is done.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/fsx/unique_fd.h"
#include "kit/http/body_decoder.h"
#include "kit/http/body_reader.h"
#include "kit/http/head_parser.h"
#include "kit/http/limits.h"

namespace kit::http {

// How the loop deals with a request's body before a worker takes it.
enum class BodyPlan {
  kNone,    // there is none
  kRead,    // read into req.body (a plain route), at most Limits::max_body_bytes after decoding
  kDrop,    // read and dropped (no route)
  kStream,  // left to the handler's content reader (a streaming route)
  kLeave,   // not read at all; the connection ends after the reply
};

// A request whose head has been read, on its way to a worker.
struct Incoming {
  httplib::Request req;
  Framing framing;
  size_t head_bytes = 0, head_lines = 0;
  bool unknown_method = false;
  int route = -1;  // in the engine's router; -1: none
  std::map<std::string, std::string> params;
  BodyPlan body = BodyPlan::kNone;
  BodyEnd body_end = BodyEnd::kComplete;
  bool send_continue = true;   // "100 Continue" when the client expects one
  bool last = false;           // the connection's last request
  bool unusable = false;       // the connection ends after the reply
  bool client_closes = false;  // the client does not keep the connection (ClientKeepsConnection)
};

class Connection {
 public:
  // What the connection waits for, or what is done with it.
  enum class State {
    kIdle,     // the first byte of its first or next request
    kHead,     // the rest of a head
    kBody,     // the rest of a plain route's body
    kBusy,     // nothing: its request is being handled
    kWriting,  // the socket to take the rest of a reply
    kLinger,   // the client to go after the last reply
  };

  Connection() = default;
  // The body's reader goes first: it stops the pace, declared after it.
  ~Connection() { body.reset(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes a newly accepted socket.
  void Open(kit::fsx::UniqueFd fd, Clock::time_point now);
  // Closes the socket and gives back everything the connection held.
  void Close();

  int Fd() const { return fd_.get(); }
  // The two ends' addresses (looked up once per connection).
  const std::string& RemoteIp();
  int RemotePort();
  const std::string& LocalIp();
  int LocalPort();

  // Bytes read and not consumed yet (the start of the next request, or of
  // the current one's body).
  std::string_view Input() const { return std::string_view(in_).substr(in_begin_); }
  void Consume(size_t n);
  void Append(std::string_view bytes) { in_.append(bytes); }
  // Gives back the buffers of a connection that waits with nothing in them.
  void Trim();

  // Output not sent yet.
  bool HasOutput() const { return out_begin_ < out_.size(); }
  // Sends what the socket takes of the pending output without waiting;
  // false when the connection failed.
  bool Flush();
  // Queues `bytes` after the pending output and sends what it can.
  bool SendNow(std::string_view bytes);

  // Begins reading the current request's body (incoming's): at most `bound`
  // bytes after decoding, its pace kept in Pace().
  std::unique_ptr<BodyReader> StartBody(size_t bound, const Limits& limits, Clock::time_point now);
  // Reads the body to its end through `reader` into `out`, waiting for its
  // bytes as long as the reader allows (the holder's thread blocks). Bytes
  // past the body stay in Input. `out` takes every byte: when it refuses one,
  // the rest of the body is not read and the connection is of no further use
  // (kMalformed).
  BodyEnd ReadBody(BodyReader& reader, const httplib::ContentReceiver& out);

  BodyPace& Pace() { return pace_; }

  // ---- the holder's bookkeeping
  State state = State::kIdle;
  Clock::time_point since;          // kIdle: waiting since (the longest waiting goes first at the cap); kLinger: since
  Clock::time_point head_started;   // kHead
  Clock::time_point last_activity;  // kWriting, kLinger: the last byte that moved
  size_t served = 0;                // requests so far
  bool quick_client = false;        // sent its last request while its worker waited for it
  bool keep = false;                // after the reply: wait for the next request
  std::optional<BodyEnd> body_cut;  // kBody: ended by the loop (silent or too slow)
  std::unique_ptr<HeadParser> parser;
  std::unique_ptr<BodyReader> body;  // kBody: the plain route's body being read
  std::unique_ptr<Incoming> incoming;

 private:
  void LearnAddresses();
  // Waits until the socket has bytes (none) or the reader's wait is over (how
  // the body ended).
  std::optional<BodyEnd> AwaitBytes(const BodyReader& reader);

  kit::fsx::UniqueFd fd_;
  bool addresses_known_ = false;
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
  std::string in_;
  size_t in_begin_ = 0;
  std::string out_;
  size_t out_begin_ = 0;
  BodyPace pace_;
};

}  // namespace kit::http
