#pragma once
// The SDK's error value: a text that the caller shows as it is. The lookup
// tool links nothing from the service's libraries, so it has its own small type.

#include <expected>
#include <string>
#include <utility>

namespace vesk_sdk::common {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace vesk_sdk::common
