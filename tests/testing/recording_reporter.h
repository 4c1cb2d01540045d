#pragma once
// A span reporter that keeps every span sent to it, for tests to read back.
// Thread-safe: spans may be sent from request tasks while the test reads.
//
//   auto reporter = std::make_shared<tests::testing::RecordingReporter>();
//   ...
//   EXPECT_EQ(reporter->Spans().at(0).name, "GetStatusesV2");

#include <mutex>
#include <vector>

#include "kit/tracing/tracer.h"

namespace tests::testing {

class RecordingReporter : public kit::tracing::Reporter {
 public:
  void Send(const kit::tracing::SpanModel& span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(span);
  }
  kit::gerr::Result<void> Close() override { return {}; }

  // Every span, in the order sent.
  std::vector<kit::tracing::SpanModel> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    spans_.clear();
  }

 private:
  std::mutex mu_;  // guards spans_
  std::vector<kit::tracing::SpanModel> spans_;
};

}  // namespace tests::testing
