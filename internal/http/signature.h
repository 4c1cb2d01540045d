#pragma once
// Signing of open-API requests, shared by the client (request.h) and by the
// release repository server that verifies it.
//
// The signed text is seven lines joined by "\n" (none at the end): method,
// path, parameter text (keys in byte order, each key immediately followed by its
// value), Content-Type ("" without a body), MD5 of the body as lower-case hex
// (POST and PUT only, else ""), expires (Unix seconds) and the access key. The
// signature is HMAC-SHA1 of that text keyed with the bytes of the secret-key
// text (not hex-decoded), as 40 lower-case hex digits.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace internal::http {

// The query keys added by signing; they are never part of the signed text.
inline constexpr std::string_view kAccessKeyParam = "accesskey";
inline constexpr std::string_view kSignatureParam = "signature";
inline constexpr std::string_view kExpiresParam = "expires";

struct SignInput {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;  // without the three signature keys
  std::string content_type;
  std::string_view body;
  int64_t expires = 0;
  std::string access_key;
};

std::string SignedText(const SignInput& in);
std::string Signature(std::string_view signed_text, std::string_view secret_key);

std::string Md5Hex(std::string_view data);

// URL query escaping as form encoding does it: unreserved bytes kept, space as
// "+", everything else %XX.
std::string QueryEscape(std::string_view s);
// "k=v" pairs, keys in byte order (a std::map's order), escaped, joined by "&".
std::string EncodeQuery(const std::map<std::string, std::string>& params);

}  // namespace internal::http
