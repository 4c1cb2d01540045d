/*
 * Turns a handler's response into wire bytes: ReplyBytes first completes the response
 * (compression, Content-Length, connection headers, default Content-Type), then writes the status
 * line, the headers and, except for HEAD, the body. Compression runs before Content-Length is set,
 * so the length counts the encoded bytes.
 */
#include "kit/http/reply.h"

#include <cstring>
#include <memory>
#include <utility>

namespace httplib::detail {
// Exported by the cpp-httplib library, not declared by its header: the reason
// phrase of a status as its server wrote it.
const char* status_message(int status);
}  // namespace httplib::detail

namespace kit::http {
namespace {

void Compress(httplib::Response& res, httplib::detail::EncodingType type) {
  std::unique_ptr<httplib::detail::compressor> compressor;
  std::string encoding;
  switch (type) {
    case httplib::detail::EncodingType::Gzip:
      compressor = std::make_unique<httplib::detail::gzip_compressor>();
      encoding = "gzip";
      break;
    case httplib::detail::EncodingType::Brotli:
      compressor = std::make_unique<httplib::detail::brotli_compressor>();
      encoding = "br";
      break;
    case httplib::detail::EncodingType::None: return;
  }
  std::string compressed;
  const bool ok = compressor->compress(res.body.data(), res.body.size(), true, [&](const char* data, size_t n) {
    compressed.append(data, n);
    return true;
  });
  // When the compressor fails, the body stays as it was and no Content-Encoding is added, so the
  // headers still describe the body.
  if (!ok) return;
  res.body.swap(compressed);
  res.set_header("Content-Encoding", encoding);
}

// Appends "text" up to its first NUL, as a C string would be written.
void AppendCString(std::string& out, const std::string& text) { out.append(text.c_str(), std::strlen(text.c_str())); }

}  // namespace

std::string_view ReasonPhrase(int status) { return httplib::detail::status_message(status); }

std::string ReplyBytes(const httplib::Request& req, httplib::Response& res, const Limits& limits,
                       ReplyFraming framing) {
  const httplib::detail::EncodingType coding = httplib::detail::encoding_type(req, res);
  if (!res.body.empty()) {
    Compress(res, coding);
    res.set_header("Content-Length", std::to_string(res.body.size()));
  }
  if (framing.last) {
    res.set_header("Connection", "close");
  } else {
    // duration_cast truncates: an idle timeout of 1500 ms with 100 requests per connection gives
    // "timeout=1, max=100".
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count();
    res.set_header("Keep-Alive",
                   "timeout=" + std::to_string(idle) + ", max=" + std::to_string(limits.max_requests_per_connection));
  }
  if (!res.has_header("Content-Type") && !res.body.empty()) res.set_header("Content-Type", "text/plain");
  // Only an empty body can still lack Content-Length here, since a non-empty one got its length
  // above.
  if (!res.has_header("Content-Length") && res.body.empty()) res.set_header("Content-Length", "0");
  // When framing.last already set Connection: close, this is skipped; otherwise it drops the
  // Keep-Alive set above, so that header is not sent alongside close.
  if (framing.unusable && res.get_header_value("Connection") != "close") {
    res.headers.erase("Keep-Alive");
    res.set_header("Connection", "close");
  }

  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " ";
  out += ReasonPhrase(res.status);
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    AppendCString(out, name);
    out += ": ";
    AppendCString(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  // A HEAD reply keeps the Content-Length of the body it would have had, but no body bytes follow.
  if (req.method != "HEAD") out += res.body;
  return out;
}

}  // namespace kit::http
