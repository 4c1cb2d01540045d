#pragma once
// Signed requests to the release repository's open API.
//
//   auto result = openapiRequest(endpoint).Post("/cmdb_resource/object/X/instance").Body(record).Do();
//   kit::gerr::Result<void> r = result.Into(reply);
//
// Each request signs itself (signature.h) just before it is sent; the
// signature, the access key and the time travel in the query string, and the
// Host header names the repository's gateway while the connection goes to
// `host`. A request is built and used by one caller; any number of requests
// may run at once.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kit/gerr/error.h"
#include "kit/jsonx/jsonx.h"

namespace internal::http {

// Where and as whom requests are sent.
struct Endpoint {
  std::string access_key;  // 24 hex digits; sent and signed
  std::string secret_key;  // 64 hex digits; the HMAC key, never sent
  std::string host;        // host[:port] the connection goes to
  // The Host header value (the gateway's name); "" keeps `host`.
  std::string gateway_host;
};

// The outcome of sending. `err` is set only when no reply was read (building,
// connecting, sending or reading failed); `body` is then empty.
struct Result {
  int64_t contentLength = -1;
  std::string body;
  std::optional<kit::gerr::Error> err;
  long statusCode = 0;

  // Decodes the body as JSON into `target`. A held `err` is returned
  // unchanged; a body that does not decode into the target fails with the
  // body itself as the error text, and one nested deeper than
  // kit::jsonx::kMaxDepth with that error. A JSON target gets the parsed value
  // moved in. The HTTP status is not examined.
  template <class T>
  kit::gerr::Result<void> Into(T& target) const {
    if (err) return kit::gerr::Fail(*err);
    if (auto deep = kit::jsonx::CheckDepth(body); !deep) return deep;
    try {
      if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
        target = T::parse(body);
      } else {
        nlohmann::json::parse(body).get_to(target);
      }
    } catch (const nlohmann::json::exception&) {
      return kit::gerr::Fail(body);
    }
    return {};
  }
};

class openapiRequest {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds

  explicit openapiRequest(Endpoint endpoint);

  openapiRequest& Request(std::string method, std::string path);
  openapiRequest& Post(std::string path) { return Request("POST", std::move(path)); }
  openapiRequest& Put(std::string path) { return Request("PUT", std::move(path)); }
  // Sets a query parameter (a later value replaces an earlier one); signed.
  openapiRequest& Query(std::string key, std::string value);

  // Encodes `object` as JSON (keys in the order its JSON form gives them) and
  // sets "Content-Type: application/json". An encoding failure (for example
  // text that is not UTF-8) is kept and reported by Do; nothing is sent then.
  template <class T>
  openapiRequest& Body(const T& object) {
    try {
      nlohmann::ordered_json j = object;
      return SetBody(j.dump());
    } catch (const nlohmann::json::exception& e) {
      if (!err_) err_ = kit::gerr::Error(e.what());
      return *this;
    }
  }

  // Replaces the clock that gives `expires` (tests).
  openapiRequest& WithClock(Clock clock);

  // Signs and sends; never fails itself, failures are in the result.
  Result Do();

  // The query string Do sent last (tests and logs; never holds the secret).
  const std::string& SentQuery() const { return sent_query_; }

 private:
  openapiRequest& SetBody(std::string data);

  Endpoint endpoint_;
  std::map<std::string, std::string> headers_;
  std::string method_ = "GET";
  std::string path_ = "/";
  std::string url_;
  std::map<std::string, std::string> params_;
  std::string data_;
  std::optional<kit::gerr::Error> err_;
  Clock clock_;
  std::string sent_query_;
};

}  // namespace internal::http
