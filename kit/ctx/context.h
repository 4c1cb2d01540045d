#pragma once
// A request or run context: an immutable chain of key/value pairs passed down
// the calls that serve one request (or one kestrav build), and the stop
// requests of the tasks it runs in. Adding a value or a stop token makes a
// child; the parent is unchanged. Copies are cheap and thread-safe.
//
// A stop request is only a request: long waits (a gather, a download poll, a
// deployment between its groups) ask StopRequested or wait with SleepFor and
// end early; nothing is interrupted.

#include <any>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace kit::ctx {

class Context {
 public:
  // The empty background context: no values, never stopped.
  Context() = default;

  // A child that carries `value` under `key`.
  Context WithValue(std::string key, std::any value) const;

  // The nearest value stored under `key`, or null.
  const std::any* Value(std::string_view key) const;

  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // A child that is stopped once `token` is (or once this context is).
  Context WithStop(std::stop_token token) const;

  // Whether a stop was requested on this context or any of its parents.
  bool StopRequested() const;

  // Waits `d`, returning early when a stop is requested meanwhile. False when
  // stopped (before or during the wait), true when the whole time passed.
  bool SleepFor(std::chrono::nanoseconds d) const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string key;  // empty for a stop node
    std::any value;
    std::stop_token stop;  // stop_possible() only on a stop node
  };
  std::shared_ptr<const Node> node_;
};

inline Context Background() { return Context(); }

}  // namespace kit::ctx
