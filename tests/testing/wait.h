#pragma once
// Waiting in tests for a condition rather than for a fixed time: a loaded
// machine makes a step slow, never wrong. The limit only keeps a test that
// will never see the condition from hanging; it is far above any honest wait
// (how fast a step is belongs in a benchmark).
//
//   ASSERT_TRUE(tests::testing::WaitUntil([&] { return done(); }));

#include <algorithm>
#include <chrono>
#include <thread>

namespace tests::testing {

inline constexpr std::chrono::seconds kGenerousWait{480};

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration limit = kGenerousWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tests::testing
