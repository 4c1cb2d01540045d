/*
 * BodyPace keeps in atomics the nanoseconds a body has been awaited and the bytes taken, so the
 * loop can judge the body's rate from any thread while the reader writes. BodyReader feeds bytes
 * to its BodyDecoder, adds them to the pace, bounds the decoded output in Pass and turns the
 * decoder's status into a BodyEnd. Deadline and Overdue combine the silence timeout, counted from
 * the last take, with the moment the pace falls short. The constructor starts the pace and opens
 * its first wait; the destructor stops it.
 */
#include "kit/http/body_reader.h"

#include <algorithm>
#include <utility>

namespace kit::http {

// ---------------------------------------------------------------- BodyPace

void BodyPace::Start(Clock::time_point now) {
  // Every counter is reset, so a pace reused for the connection's next body starts from zero;
  // active_ is stored last, so a thread that sees it true also sees the reset counters.
  started_.store(Nanos(now));
  waited_.store(0);
  wait_since_.store(0);
  bytes_.store(0);
  active_.store(true);
}

Clock::time_point BodyPace::Started() const { return Clock::time_point(Clock::duration(started_.load())); }

void BodyPace::WaitEnds(Clock::time_point now) {
  // The exchange reads and clears the wait's start in one step, so each wait is added once; zero
  // means no wait was open.
  const int64_t since = wait_since_.exchange(0);
  if (since != 0) waited_.fetch_add(Nanos(now) - since);
}

int64_t BodyPace::Waited(int64_t now) const {
  const int64_t since = wait_since_.load();
  // An open wait counts up to `now` without being closed. Example: 2 s of ended waits and one open
  // for 0.5 s give 2.5e9 ns.
  return waited_.load() + (since != 0 ? now - since : 0);
}

bool BodyPace::Behind(Clock::time_point now, const Limits& limits) const {
  if (limits.min_body_rate == 0) return false;
  // Example: 1000 bytes/s and 3 s waited make 3000 bytes due; 2500 taken is behind. Grace is not
  // considered here.
  const double due = static_cast<double>(limits.min_body_rate) * static_cast<double>(Waited(Nanos(now))) / 1e9;
  return static_cast<double>(bytes_.load()) < due;
}

Clock::time_point BodyPace::EndsAt(Clock::time_point now, const Limits& limits) const {
  if (limits.min_body_rate == 0) return Clock::time_point::max();
  const double worth = static_cast<double>(bytes_.load()) * 1e9 / static_cast<double>(limits.min_body_rate);
  const double grace = static_cast<double>(std::chrono::duration_cast<Clock::duration>(limits.body_rate_grace).count());
  // Example: 5000 bytes at 1000 bytes/s are worth 5 s; with a 10 s grace and 4 s waited, 6 s
  // remain. A negative result is a moment already passed.
  const double left = std::max(worth, grace) - static_cast<double>(Waited(Nanos(now)));
  // Keeps the cast to int64_t and the addition to `now` within range.
  if (left >= 1e18) return Clock::time_point::max();
  return now + Clock::duration(static_cast<int64_t>(left));
}

// ---------------------------------------------------------------- BodyReader

BodyReader::BodyReader(std::unique_ptr<BodyDecoder> decoder, size_t bound, BodyPace& pace, const Limits& limits,
                       Clock::time_point now)
    : decoder_(std::move(decoder)), bound_(bound), pace_(pace), limits_(limits), quiet_since_(now) {
  pace_.Start(now);
  // Time before the first bytes arrive counts as waiting.
  pace_.WaitBegins(now);
}

BodyReader::~BodyReader() { pace_.Stop(); }

std::optional<BodyEnd> BodyReader::Take(std::string_view data, size_t& consumed, const httplib::ContentReceiver& out) {
  consumed = 0;
  // Taking bytes in is no waiting for them.
  const bool bytes_came = !data.empty();
  // The wait is closed before decoding and reopened after, so time spent decoding and in `out` is
  // not counted; empty `data` leaves the wait and quiet_since_ as they were.
  if (bytes_came) pace_.WaitEnds(Clock::now());
  const BodyDecoder::Status status =
      decoder_->Feed(data, consumed, [this, &out](const char* bytes, size_t n) { return Pass(bytes, n, out); });
  pace_.Received(consumed);
  if (bytes_came) {
    quiet_since_ = Clock::now();
    pace_.WaitBegins(quiet_since_);
  }
  return EndOf(status);
}

bool BodyReader::Pass(const char* bytes, size_t n, const httplib::ContentReceiver& out) {
  // Every decoded byte counts, also those the receiver drops: a small body
  // may decode to gigabytes.
  if (n > bound_ - decoded_) {
    over_bound_ = true;
    return false;
  }
  decoded_ += n;
  return out(bytes, n);
}

std::optional<BodyEnd> BodyReader::EndOf(BodyDecoder::Status status) const {
  switch (status) {
    case BodyDecoder::Status::kMore: return std::nullopt;
    case BodyDecoder::Status::kDone: return BodyEnd::kComplete;
    case BodyDecoder::Status::kMalformed: return BodyEnd::kMalformed;
    case BodyDecoder::Status::kUndecodable: return BodyEnd::kUndecodable;
    // Refused: the rest of the body is not read, so the connection is of no
    // further use.
    case BodyDecoder::Status::kStopped: return over_bound_ ? BodyEnd::kTooLarge : BodyEnd::kMalformed;
  }
  return BodyEnd::kMalformed;
}

Clock::time_point BodyReader::Deadline(Clock::time_point now) const {
  return std::min(quiet_since_ + limits_.silence_timeout, pace_.EndsAt(now, limits_));
}

std::optional<BodyEnd> BodyReader::Overdue(Clock::time_point now) const {
  const Clock::time_point silent_at = quiet_since_ + limits_.silence_timeout;
  const Clock::time_point slow_at = pace_.EndsAt(now, limits_);
  if (now < std::min(silent_at, slow_at)) return std::nullopt;
  // Too slow wins on a tie or when it came first. Example: silent at 30 s, slow at 20 s, now 25 s
  // gives kTooSlow.
  return slow_at <= silent_at ? BodyEnd::kTooSlow : BodyEnd::kTimedOut;
}

}  // namespace kit::http
