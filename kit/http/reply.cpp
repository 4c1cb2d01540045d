#include "kit/http/reply.h"

#include <cstring>
#include <memory>
#include <utility>

namespace httplib::detail {
// Exported by the cpp-httplib library, not declared by its header: the reason
// phrase of a status and the pieces of a ranged reply, as its server wrote
// them.
const char* status_message(int status);
std::pair<size_t, size_t> get_range_offset_and_length(const Request& req, size_t content_length, size_t index);
std::string make_content_range_header_field(size_t offset, size_t length, size_t content_length);
std::string make_multipart_data_boundary();
bool make_multipart_ranges_data(const Request& req, Response& res, const std::string& boundary,
                                const std::string& content_type, std::string& data);
}  // namespace httplib::detail

namespace kit::http {
namespace {

// A Range header of the request cuts the body to the ranges it names (one
// range: Content-Range; more: a multipart/byteranges body); a range past the
// body's end gives 416 and no body.
void ApplyRanges(const httplib::Request& req, httplib::Response& res) {
  std::string content_type, boundary;
  if (req.ranges.size() > 1) {
    boundary = httplib::detail::make_multipart_data_boundary();
    auto it = res.headers.find("Content-Type");
    if (it != res.headers.end()) {
      content_type = it->second;
      res.headers.erase(it);
    }
    res.headers.emplace("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  if (res.body.empty() || req.ranges.empty()) return;
  if (req.ranges.size() == 1) {
    const auto [offset, length] = httplib::detail::get_range_offset_and_length(req, res.body.size(), 0);
    res.set_header("Content-Range", httplib::detail::make_content_range_header_field(offset, length, res.body.size()));
    if (offset < res.body.size()) {
      res.body = res.body.substr(offset, length);
    } else {
      res.body.clear();
      res.status = 416;
    }
    return;
  }
  std::string data;
  if (httplib::detail::make_multipart_ranges_data(req, res, boundary, content_type, data)) {
    res.body.swap(data);
  } else {
    res.body.clear();
    res.status = 416;
  }
}

void Compress(const httplib::Request& req, httplib::Response& res, httplib::detail::EncodingType type) {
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
  // The coding follows the Content-Type the ranges leave.
  ApplyRanges(req, res);
  const httplib::detail::EncodingType coding = httplib::detail::encoding_type(req, res);
  if (!res.body.empty()) {
    Compress(req, res, coding);
    res.set_header("Content-Length", std::to_string(res.body.size()));
  }
  if (framing.last || req.get_header_value("Connection") == "close") {
    res.set_header("Connection", "close");
  } else {
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count();
    res.set_header("Keep-Alive",
                   "timeout=" + std::to_string(idle) + ", max=" + std::to_string(limits.max_requests_per_connection));
  }
  if (!res.has_header("Content-Type") && !res.body.empty()) res.set_header("Content-Type", "text/plain");
  if (!res.has_header("Content-Length") && res.body.empty()) res.set_header("Content-Length", "0");
  if (!res.has_header("Accept-Ranges") && req.method == "HEAD") res.set_header("Accept-Ranges", "bytes");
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
  if (req.method != "HEAD") out += res.body;
  return out;
}

}  // namespace kit::http
