#pragma once
// Errors are values: a function that can fail returns Result<T>, which holds
// either its value or an Error. An Error is a text, optionally an API status
// (when the value itself is an API error built by a constructor of
// internal/apierrors), and optionally the error it wraps.
//
// Wrapping adds a prefix to the text and makes a plain error: the wrapped API
// status is deliberately not carried over (ToApiError answers 500 for it), but
// Is() still finds a wrapped sentinel by identity.
//
// Error values are immutable and cheap to copy; they may be passed between
// threads freely.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kit::gerr {

class ApiStatus;

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // An API error; its text is the status's error text.
  Error(std::shared_ptr<const ApiStatus> status);  // NOLINT: an ApiStatus is an error

  // A plain error "<prefix>: <cause text>" that remembers its cause.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A plain error with a text of its own that Is() `kind`, a shared value
  // naming a kind of failure whose own text it does not show.
  static Error OfKind(std::string text, const Error& kind);

  const std::string& Text() const { return node_->text; }
  // The API status when this value itself is one; null for plain and wrapped errors.
  const std::shared_ptr<const ApiStatus>& AsApiStatus() const { return node_->status; }
  // True when this error is `target` (the same value, copied or not) or wraps it.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ApiStatus> status;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return gerr::Fail("bad thing");`
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// `return gerr::Wrapped("read config file failed", result.error());`
inline std::unexpected<Error> Wrapped(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

}  // namespace kit::gerr
