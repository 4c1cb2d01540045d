#pragma once
// The bytes of a reply on the wire, byte for byte as the engine has always
// written them (clients and the hosts' worker script read them):
//   "HTTP/1.1 <status> <reason>", then the headers in the order of
//   httplib::Headers (sorted by name, case ignored) as "Name: value", a blank
//   line and the body (none for HEAD).
// Added before writing: for a reply with a body, the body compressed (brotli
// when Accept-Encoding names br, else gzip when it names gzip, and only for a
// compressible Content-Type) with its Content-Encoding, and Content-Length;
// "Connection: close" when the connection ends after this reply, else
// "Keep-Alive: timeout=<idle seconds>, max=<requests per connection>";
// Content-Type text/plain for a body without one; "Content-Length: 0" for an
// empty body. A Range header is ignored: the body is always whole.

#include <httplib.h>

#include <string>
#include <string_view>

#include "kit/http/limits.h"

namespace kit::http {

// Why the connection ends after this reply, as far as the server decides.
struct ReplyFraming {
  // Its last request (Limits::max_requests_per_connection, the server stops,
  // or the client does not keep the connection).
  bool last = false;
  // The request leaves the connection unusable (a body not read to its end,
  // a refused head, an unknown method).
  bool unusable = false;
};

// Completes `res` as described above and returns its bytes.
std::string ReplyBytes(const httplib::Request& req, httplib::Response& res, const Limits& limits, ReplyFraming framing);

// The reason phrase written after `status`.
std::string_view ReasonPhrase(int status);

// What a server writes when it turns a connection away before reading it.
inline constexpr std::string_view kRefusedReply =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace kit::http
