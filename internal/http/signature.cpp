/*
 * Produces the request signature: SignedText joins the method, the path, the parameters as key
 * followed by value in key order, the content type and, for POST and PUT only, the body's MD5,
 * each ending in a newline, then the expiry and the access key; Signature is the HMAC-SHA1 of that
 * text under the secret key, in lowercase hex.
 */
#include "internal/http/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace internal::http {
namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return Hex(digest, n);
}

std::string SignedText(const SignInput& in) {
  std::string params;
  // No separators between pairs: {a: "1", b: "2"} contributes "a1b2".
  for (const auto& [k, v] : in.params) params += k + v;
  std::string digest;
  if (in.method == "POST" || in.method == "PUT") digest = Md5Hex(in.body);
  std::string text;
  for (std::string_view part : {std::string_view(in.method), std::string_view(in.path), std::string_view(params),
                                std::string_view(in.content_type), std::string_view(digest)}) {
    text += part;
    text += '\n';
  }
  text += std::to_string(in.expires);
  text += '\n';
  text += in.access_key;
  return text;
}

std::string Signature(std::string_view signed_text, std::string_view secret_key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secret_key.data(), static_cast<int>(secret_key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &n);
  return Hex(mac, n);
}

// Form-style escaping: unreserved bytes stay, a space becomes '+', every other byte becomes %XX in
// upper case, so "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Keys come in the map's byte order.
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace internal::http
