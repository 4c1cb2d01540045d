/*
 * Keeps each context as a shared chain of immutable Nodes: WithValue and WithStop put a new Node
 * in front of the current one, leaving the parent as it was. Value, StopRequested and SleepFor
 * each walk from the newest Node to the root, and Value skips stop Nodes, so the nearest matching
 * key wins.
 */
#include "kit/ctx/context.h"

#include <condition_variable>
#include <list>
#include <mutex>

namespace kit::ctx {

Context Context::WithValue(std::string key, std::any value) const {
  Context child;
  child.node_ = std::make_shared<const Node>(Node{node_, std::move(key), std::move(value), {}});
  return child;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (!n->stop.stop_possible() && n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithStop(std::stop_token token) const {
  if (!token.stop_possible()) return *this;  // nothing could ever stop it
  Context child;
  child.node_ = std::make_shared<const Node>(Node{node_, {}, {}, std::move(token)});
  return child;
}

bool Context::StopRequested() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->stop.stop_requested()) return true;
  }
  return false;
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu
  auto wake = [&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  };
  // One callback per stop token of the chain; each runs at once when its stop
  // was already requested.
  std::list<std::stop_callback<decltype(wake)>> callbacks;
  // Each callback is built in place in a std::list because std::stop_callback can be neither
  // copied nor moved; a callback whose stop was already requested runs wake right here, before mu
  // is locked below, so it cannot deadlock.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->stop.stop_possible()) callbacks.emplace_back(n->stop, wake);
  }
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, d, [&] { return stopped; });
}

}  // namespace kit::ctx
