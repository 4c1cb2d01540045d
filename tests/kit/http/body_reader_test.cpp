// The one rule by which a body is read, whoever drives the reading: how a body
// ends, and when a wait for its bytes is over. Times are looked at from a
// reader's start without waiting for them (a wait's end does not move while
// no byte comes), with margins far above the few microseconds a Take costs.
#include "kit/http/body_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kit::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kMargin = 250ms;

std::unique_ptr<BodyDecoder> Decoder(Framing framing, const std::string& coding, const Limits& limits) {
  return std::make_unique<BodyDecoder>(framing, coding, limits, 0, 0);
}

std::string Deflated(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  out.resize(size);
  return out;
}

httplib::ContentReceiver Keep(std::string& into) {
  return [&into](const char* data, size_t n) {
    into.append(data, n);
    return true;
  };
}

TEST(BodyReaderTest, EachWayABodyEndsFromItsBytes) {
  const Limits limits;
  const std::string bomb = Deflated(std::string(256 << 10, '0'));
  struct Case {
    std::string name;
    Framing framing;
    std::string coding, bytes;
    size_t bound;
    bool receiver_refuses;
    std::optional<BodyEnd> end;
    std::optional<size_t> consumed;  // where it matters: the body goes on, or the next request follows
  };
  constexpr size_t kAny = BodyReader::kUnbounded;
  const Framing bomb_length{Framing::kLength, bomb.size()};
  const std::vector<Case> cases = {
      {"whole, the next request left", {Framing::kLength, 5}, "", "hello GET", 5, false, BodyEnd::kComplete, 5},
      {"not all of it yet", {Framing::kLength, 9}, "", "hello", 9, false, std::nullopt, 5},
      {"one byte past the bound", {Framing::kLength, 5}, "", "hello", 4, false, BodyEnd::kTooLarge, std::nullopt},
      {"decoding past the bound", bomb_length, "deflate", bomb, 64 << 10, false, BodyEnd::kTooLarge, std::nullopt},
      {"refused by the receiver", {Framing::kLength, 5}, "", "hello", 5, true, BodyEnd::kMalformed, std::nullopt},
      {"broken chunk framing", {Framing::kChunked, 0}, "", "zz\r\n", kAny, false, BodyEnd::kMalformed, std::nullopt},
      {"not its coding", {Framing::kLength, 5}, "gzip", "hello", kAny, false, BodyEnd::kUndecodable, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyPace pace;
    std::string got;
    BodyReader reader(Decoder(c.framing, c.coding, limits), c.bound, pace, limits, Clock::now());
    size_t consumed = 0;
    const auto end = reader.Take(c.bytes, consumed, [&](const char* data, size_t n) {
      got.append(data, n);
      return !c.receiver_refuses;
    });
    EXPECT_EQ(end, c.end);
    if (c.consumed) {
      EXPECT_EQ(consumed, *c.consumed);
    }
    EXPECT_LE(got.size(), c.bound);
  }
}

TEST(BodyReaderTest, AWaitEndsAtTheEarlierOfSilenceAndTheMinimumRate) {
  struct Case {
    std::string name;
    size_t min_body_rate;
    std::chrono::milliseconds grace, silence;
    size_t bytes;  // taken at the start
    std::chrono::milliseconds ends_after;
    BodyEnd end;
  };
  const std::vector<Case> cases = {
      {"nothing came: the grace", 100, 1s, 10s, 0, 1s, BodyEnd::kTooSlow},
      {"what came is worth more than the grace", 100, 1s, 10s, 300, 3s, BodyEnd::kTooSlow},
      {"silence first", 100, 1s, 2s, 500, 2s, BodyEnd::kTimedOut},
      {"no minimum rate", 0, 1s, 2s, 0, 2s, BodyEnd::kTimedOut},
      {"both at once: too slow", 100, 2s, 2s, 0, 2s, BodyEnd::kTooSlow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.min_body_rate = c.min_body_rate;
    limits.body_rate_grace = c.grace;
    limits.silence_timeout = c.silence;
    BodyPace pace;
    std::string got;
    const auto start = Clock::now();
    {
      BodyReader reader(Decoder(Framing{Framing::kLength, 1000}, "", limits), BodyReader::kUnbounded, pace, limits,
                        start);
      size_t consumed = 0;
      if (c.bytes > 0) {
        EXPECT_EQ(reader.Take(std::string(c.bytes, 'b'), consumed, Keep(got)), std::nullopt);
      }
      const auto taken = Clock::now();
      ASSERT_LT(taken - start, kMargin);
      EXPECT_TRUE(pace.Active());

      EXPECT_EQ(reader.Overdue(start + c.ends_after - kMargin), std::nullopt);
      EXPECT_EQ(reader.Overdue(taken + c.ends_after + kMargin), c.end);
      const auto deadline = reader.Deadline(taken);
      EXPECT_GE(deadline, start + c.ends_after - kMargin);
      EXPECT_LE(deadline, taken + c.ends_after + kMargin);
    }
    EXPECT_FALSE(pace.Active());
  }
}

// A streaming route's handler works while it takes the bytes (an upload
// written to disk): that time is neither waiting at the minimum rate nor
// silence.
TEST(BodyReaderTest, TheTimeSpentTakingBytesInCountsForNeitherBound) {
  constexpr auto kWork = 600ms;
  struct Case {
    std::string name;
    size_t min_body_rate;
    std::chrono::milliseconds silence;
    BodyEnd end;
  };
  const std::vector<Case> cases = {{"the minimum rate", 100, 10s, BodyEnd::kTooSlow},
                                   {"silence", 0, 1s, BodyEnd::kTimedOut}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.min_body_rate = c.min_body_rate;
    limits.body_rate_grace = 1s;
    limits.silence_timeout = c.silence;
    BodyPace pace;
    BodyReader reader(Decoder(Framing{Framing::kLength, 1000}, "", limits), BodyReader::kUnbounded, pace, limits,
                      Clock::now());
    size_t consumed = 0;
    const auto slow_receiver = [&](const char*, size_t) {
      std::this_thread::sleep_for(kWork);
      return true;
    };
    ASSERT_EQ(reader.Take("b", consumed, slow_receiver), std::nullopt);
    const auto taken = Clock::now();
    // Counted from before the work, the wait would end 600 ms earlier.
    EXPECT_EQ(reader.Overdue(taken + 1s - kMargin), std::nullopt);
    EXPECT_EQ(reader.Overdue(taken + 1s + kMargin), c.end);
  }
}

}  // namespace
}  // namespace kit::http
