#pragma once
// An error that reaches an HTTP client: its reply status, its text
// "[code]CODE_NAME: message" and the JSON body of the error reply.
// Implementations are immutable once built and safe to share between threads.

#include <nlohmann/json.hpp>
#include <string>

namespace kit::gerr {

class ApiStatus {
 public:
  virtual ~ApiStatus() = default;
  // The reply body, keys in the order they are to be written.
  virtual nlohmann::ordered_json Data() const = 0;
  // The error text, e.g. "[100005]ERR_NOT_FOUND: x".
  virtual std::string Error() const = 0;
  // The HTTP status of the reply.
  virtual int Status() const = 0;
};

}  // namespace kit::gerr
