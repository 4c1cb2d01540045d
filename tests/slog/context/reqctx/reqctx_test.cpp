/*
 * Tests that RequestID yields 22-character URL-safe Base64 of a random version-4 UUID. It also
 * checks that Middleware and WithRequest give each request a context carrying its own ID and a
 * logger derived from the base one with a requestId field. FieldLogger stands in for a real logger
 * so the tests can read the fields a derived logger carries. DecodeBase64Url turns an ID back into
 * bytes so the UUID bits can be checked.
 */
#include "slog/context/reqctx/reqctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "slog/context/context.h"

namespace slog::context::reqctx {
namespace {

// Remembers the fields it carries; writes nothing.
class FieldLogger final : public Logger {
 public:
  explicit FieldLogger(nlohmann::ordered_json fields = nlohmann::ordered_json::object()) : fields_(std::move(fields)) {}
  kit::gerr::Result<void> Flush() override { return {}; }
  // Copies the fields and returns a new logger, so the logger it is called on never changes; the
  // middleware test relies on this to show the base stays empty.
  LoggerPtr WithField(std::string key, nlohmann::ordered_json value) const override {
    auto fields = fields_;
    fields[key] = std::move(value);
    return std::make_shared<FieldLogger>(std::move(fields));
  }
  // Every level reports disabled, so nothing reaches Write.
  bool Enabled(Level) const override { return false; }
  const nlohmann::ordered_json& Fields() const { return fields_; }

 protected:
  void Write(Level, const std::source_location&, std::string_view) override {}

 private:
  nlohmann::ordered_json fields_;
};

// Decodes unpadded Base64Url: each character adds 6 bits, and a byte is emitted once 8 are
// pending. A 22-character ID gives 132 bits, which yields 16 bytes with 4 leftover bits dropped.
// Callers pass only text already matched against the URL-safe alphabet.
std::vector<unsigned char> DecodeBase64Url(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
    }
  }
  return out;
}

TEST(RequestIDTest, IsAVersionFourUuidInUrlSafeBase64) {
  const std::regex shape("^[A-Za-z0-9_-]{22}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = RequestID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    auto bytes = DecodeBase64Url(id);
    ASSERT_EQ(bytes.size(), 16u);
    // The high nibble of byte 6 holds the UUID version, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ(bytes[6] >> 4, 4) << "version";
    EXPECT_EQ(bytes[8] >> 6, 2) << "variant";
    seen.insert(id);
  }
  // 200 distinct IDs from 200 draws shows none repeats.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(MiddlewareTest, EachRequestGetsItsOwnIdentifierAndLogger) {
  auto base = std::make_shared<FieldLogger>();
  std::atomic<int> calls{0};
  // The counter proves the generator runs once per request.
  auto handler = Middleware(base, [&calls] {
    ++calls;
    return RequestID();
  });

  std::string ids[2];
  std::string logged[2];
  std::thread requests[2];
  for (int i = 0; i < 2; ++i) {
    // Two requests run on separate threads at once, each reading the ID and the logger's requestId
    // back from its own context.
    requests[i] = std::thread([&, i] {
      handler(kit::ctx::Background(), [&, i](const kit::ctx::Context& ctx) {
        auto logger = std::dynamic_pointer_cast<FieldLogger>(MustGetLogger(ctx));
        ASSERT_NE(logger, nullptr);
        logged[i] = logger->Fields().at("requestId").get<std::string>();
        ASSERT_NE(RequestIdFrom(ctx), nullptr);
        ids[i] = *RequestIdFrom(ctx);
      });
    });
  }
  for (auto& t : requests) t.join();

  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(ids[0], logged[0]);
  EXPECT_EQ(ids[1], logged[1]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0].size(), 22u);
  EXPECT_TRUE(base->Fields().empty()) << "the base logger gains no field";
}

TEST(MiddlewareTest, KeepsWhatTheRequestContextAlreadyCarries) {
  auto base = std::make_shared<FieldLogger>(nlohmann::ordered_json{{"svc", "merixd"}});
  auto request_ctx = kit::ctx::Background().WithValue("other", 7);
  auto ctx = WithRequest(request_ctx, base, [] { return std::string("fixed"); });
  EXPECT_EQ(*ctx.ValueAs<int>("other"), 7);
  EXPECT_EQ(*RequestIdFrom(ctx), "fixed");
  auto logger = std::dynamic_pointer_cast<FieldLogger>(MustGetLogger(ctx));
  // ordered_json keeps insertion order, so the base logger's svc field precedes the added
  // requestId.
  EXPECT_EQ(logger->Fields().dump(), R"({"svc":"merixd","requestId":"fixed"})");
  // WithRequest returns a new context, and the one passed in gains no request ID.
  EXPECT_EQ(RequestIdFrom(request_ctx), nullptr);
}

}  // namespace
}  // namespace slog::context::reqctx
