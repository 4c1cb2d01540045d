#pragma once
// A request or run context: an immutable chain of key/value pairs passed down
// the calls that serve one request (or one kestrav build). Adding a value
// makes a child; the parent is unchanged. Copies are cheap and thread-safe.

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace kit::ctx {

class Context {
 public:
  // The empty background context.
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

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string key;
    std::any value;
  };
  std::shared_ptr<const Node> node_;
};

inline Context Background() { return Context(); }

}  // namespace kit::ctx
