#pragma once
// A logger that keeps every message written through it, with its level, for
// tests to read back. Every level is enabled; WithField answers the logger
// itself (the fields are not kept). Thread-safe: the code under test may log
// from several threads while the test reads.
//
//   auto logger = std::make_shared<tests::testing::RecordingLogger>();
//   ...
//   EXPECT_EQ(logger->Errors().at(0), "generate org info [org=77] fail, ...");

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slog/logger.h"

namespace tests::testing {

class RecordingLogger : public slog::Logger, public std::enable_shared_from_this<RecordingLogger> {
 public:
  kit::gerr::Result<void> Flush() override { return {}; }
  std::shared_ptr<slog::Logger> WithField(std::string, nlohmann::ordered_json) const override {
    return std::const_pointer_cast<RecordingLogger>(shared_from_this());
  }
  bool Enabled(slog::Level) const override { return true; }

  // Every message, in the order written.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [level, line] : lines_) out.push_back(line);
    return out;
  }
  // The messages of one level, in the order written.
  std::vector<std::string> Lines(slog::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, line] : lines_) {
      if (l == level) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> Errors() const { return Lines(slog::Level::kError); }
  std::vector<std::string> Warnings() const { return Lines(slog::Level::kWarn); }

  // Whether some message contains `part`.
  bool Has(std::string_view part) const {
    return Any([&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Whether some message is exactly `line`.
  bool HasLine(std::string_view line) const {
    return Any([&](const std::string& l) { return l == line; });
  }
  // Whether some message starts with `prefix`.
  bool HasPrefix(std::string_view prefix) const {
    return Any([&](const std::string& l) { return l.starts_with(prefix); });
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 protected:
  void Write(slog::Level level, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(message));
  }

 private:
  template <class Pred>
  bool Any(Pred pred) const {
    std::lock_guard lock(mu_);
    for (const auto& [level, line] : lines_) {
      if (pred(line)) return true;
    }
    return false;
  }

  mutable std::mutex mu_;
  std::vector<std::pair<slog::Level, std::string>> lines_;
};

}  // namespace tests::testing
