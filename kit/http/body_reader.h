#pragma once
// Reading one request body off a connection, by one rule whoever drives it:
// the event loop for a plain route's body (a piece whenever the socket has
// bytes, the connection waiting in its epoll set in between), or a streaming
// route's handler through Connection::ReadBody (its worker blocks until the
// bytes come).
//
// The rule, kept here alone:
//   - the body ends when its BodyDecoder says so (complete, malformed, not
//     what its Content-Encoding says), when it decodes to more than the
//     reader's bound (too large), when the receiver refuses its bytes (the
//     rest is not read: malformed), or when a read finds the connection closed
//     (closed) or failed (malformed);
//   - a wait for its bytes ends at the earlier of two moments: silence_timeout
//     after the reader last took bytes in (timed out), and the moment its pace
//     falls below min_body_rate once body_rate_grace of waiting has passed
//     (too slow; this one when both come at once);
//   - its pace counts the time the body is awaited, from the reader's start,
//     but not the time the reader spends taking bytes in: decoding them and
//     handing them on, which for a streaming route is the handler's own work.
//
// Thread safety: a BodyReader belongs to its connection's holder. The BodyPace
// it keeps is written by the reader alone and may be read by any thread (the
// loop reads it to pick a connection to evict).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "kit/http/body_decoder.h"
#include "kit/http/limits.h"

namespace kit::http {

using Clock = std::chrono::steady_clock;

// How the reading of a body ended.
enum class BodyEnd {
  kComplete,
  kTooLarge,     // past the reader's bound after decoding, or declared so
  kTimedOut,     // silent longer than Limits::silence_timeout
  kTooSlow,      // below Limits::min_body_rate after the grace period
  kClosed,       // the client closed the connection before its end
  kMalformed,    // broken framing, or the connection failed
  kUndecodable,  // not what its Content-Encoding says
};

// How long a body has been awaited and how much of it came, against
// Limits::min_body_rate. Kept by the body's BodyReader, read by the loop at
// any time.
class BodyPace {
 public:
  bool Active() const { return active_.load(); }
  Clock::time_point Started() const;

  // Below the minimum rate so far (a body that may be evicted).
  bool Behind(Clock::time_point now, const Limits& limits) const;
  // When the body falls behind for good should its current wait go on: the
  // moment the waiting reaches the later of the grace period and the time
  // its bytes so far are worth at the minimum rate. May have passed;
  // time_point::max() without a minimum rate.
  Clock::time_point EndsAt(Clock::time_point now, const Limits& limits) const;

 private:
  friend class BodyReader;
  static int64_t Nanos(Clock::time_point t) { return t.time_since_epoch().count(); }
  int64_t Waited(int64_t now) const;

  void Start(Clock::time_point now);
  void Stop() { active_.store(false); }
  void WaitBegins(Clock::time_point now) { wait_since_.store(Nanos(now)); }
  void WaitEnds(Clock::time_point now);
  void Received(uint64_t n) { bytes_.fetch_add(n); }

  std::atomic<bool> active_{false};
  std::atomic<int64_t> started_{0};
  std::atomic<int64_t> waited_{0};      // ns, of the waits that ended
  std::atomic<int64_t> wait_since_{0};  // 0: not waiting now
  std::atomic<uint64_t> bytes_{0};
};

class BodyReader {
 public:
  // A bound that bounds nothing (a streaming route's body may be any size).
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // Starts the body's pace at `now` in `pace`; at most `bound` bytes after
  // decoding are handed on.
  BodyReader(std::unique_ptr<BodyDecoder> decoder, size_t bound, BodyPace& pace, const Limits& limits,
             Clock::time_point now);
  // Stops the pace.
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Takes the bytes of `data` that belong to the body (`consumed` says how
  // many) and hands what they decode to on to `out`: how the body ended once
  // it has, none while it goes on. Bytes past its end are not consumed.
  std::optional<BodyEnd> Take(std::string_view data, size_t& consumed, const httplib::ContentReceiver& out);
  // How the body ends when a read of its connection brought no bytes: the
  // client closed it (`closed`), or it failed.
  static BodyEnd Lost(bool closed) { return closed ? BodyEnd::kClosed : BodyEnd::kMalformed; }

  // When a wait for more bytes that goes on at `now` must end.
  Clock::time_point Deadline(Clock::time_point now) const;
  // How the body ends when it has waited until `now` without a byte; none
  // while it may wait on.
  std::optional<BodyEnd> Overdue(Clock::time_point now) const;

 private:
  std::optional<BodyEnd> EndOf(BodyDecoder::Status status) const;
  // Hands decoded bytes on within the bound.
  bool Pass(const char* bytes, size_t n, const httplib::ContentReceiver& out);

  const std::unique_ptr<BodyDecoder> decoder_;
  const size_t bound_;
  BodyPace& pace_;
  const Limits& limits_;
  size_t decoded_ = 0;
  bool over_bound_ = false;
  Clock::time_point quiet_since_;  // when the reader last took bytes in
};

}  // namespace kit::http
