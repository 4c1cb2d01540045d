/*
 * Builds, signs and sends one open-API request with libcurl. The builder methods only record
 * method, path, query, headers and body; Do reads the clock once, signs the recorded values with
 * SignedText and Signature, adds the access key, signature and expiry to the query, and performs a
 * blocking transfer whose body, status and length fill the Result.
 */
#include "internal/http/request.h"

#include <chrono>

#include "internal/http/curl.h"
#include "internal/http/signature.h"

namespace internal::http {
namespace {

constexpr char kContentType[] = "Content-Type";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returning the full byte count tells libcurl all data was taken; any other count would abort the
// transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

openapiRequest::openapiRequest(Endpoint endpoint) : endpoint_(std::move(endpoint)), clock_(NowSeconds) {
  url_ = "http://" + endpoint_.host + path_;
}

openapiRequest& openapiRequest::Request(std::string method, std::string path) {
  method_ = std::move(method);
  // The path is signed as given, so it is normalised first: "v1/x" becomes "/v1/x".
  if (!path.starts_with('/')) path.insert(0, "/");
  path_ = std::move(path);
  url_ = "http://" + endpoint_.host + path_;
  return *this;
}

openapiRequest& openapiRequest::Query(std::string key, std::string value) {
  params_[std::move(key)] = std::move(value);
  return *this;
}

openapiRequest& openapiRequest::SetBody(std::string data) {
  data_ = std::move(data);
  headers_[kContentType] = "application/json";
  return *this;
}

openapiRequest& openapiRequest::WithClock(Clock clock) {
  clock_ = std::move(clock);
  return *this;
}

Result openapiRequest::Do() {
  Result result;
  if (err_) {
    result.err = err_;
    return result;
  }
  // Read once, so the expiry that is signed and the one sent in the query are the same number.
  const int64_t expires = clock_();
  auto content_type = headers_.find(kContentType);
  SignInput in{.method = method_,
               .path = path_,
               .params = params_,
               .content_type = content_type == headers_.end() ? "" : content_type->second,
               .body = data_,
               .expires = expires,
               .access_key = endpoint_.access_key};
  std::map<std::string, std::string> query = params_;
  query[std::string(kAccessKeyParam)] = endpoint_.access_key;
  query[std::string(kSignatureParam)] = Signature(SignedText(in), endpoint_.secret_key);
  query[std::string(kExpiresParam)] = std::to_string(expires);
  // Recorded before the handle is made, so SentQuery shows the attempt even when sending fails.
  sent_query_ = EncodeQuery(query);
  const std::string url = url_ + "?" + sent_query_;

  CurlPtr curl = NewHandle();
  if (!curl) {
    result.err = kit::gerr::Error("cannot create an HTTP client");
    return result;
  }
  CURL* c = curl.get();
  // libcurl would add a form Content-Type to a POST without one, and
  // "Expect: 100-continue" to larger bodies; both must not differ from what was
  // signed or stall the server, so they are set (or cleared) explicitly.
  SlistPtr headers;
  for (const auto& [k, v] : headers_) AppendHeader(headers, k + ": " + v);
  if (content_type == headers_.end()) AppendHeader(headers, std::string(kContentType) + ":");
  AppendHeader(headers, "Expect:");
  if (!endpoint_.gateway_host.empty()) AppendHeader(headers, "Host: " + endpoint_.gateway_host);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // NOSIGNAL keeps libcurl from using signals for timeouts, which requests running on several
  // threads at once need.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  ApplyProxyFromEnvironment(c, url);
  if (method_ == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method_ != "GET" || !data_.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  if (method_ == "POST" || !data_.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data_.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data_.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    result.body.clear();
    // The message names url_, without the query, so the signature and access key stay out of error
    // texts.
    result.err = kit::gerr::Error(method_ + " \"" + url_ + "\": " + detail);
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.statusCode);
  curl_off_t length = -1;
  // Stays -1 when the server announced no length.
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  result.contentLength = length;
  return result;
}

}  // namespace internal::http
