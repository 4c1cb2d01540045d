#pragma once
// Bounds on what one client can make the server hold or wait for: the one
// place where the engine's limits are set (tests set small ones).

#include <chrono>
#include <cstddef>

namespace kit::http {

struct Limits {
  // A plain route's body, counted after any Content-Encoding is undone.
  size_t max_body_bytes = size_t(16) << 20;
  // Header lines of one request, and the bytes of its whole head. The
  // trailer of a chunked body counts against what its head left of both.
  size_t max_header_count = 100;
  size_t max_head_bytes = size_t(64) << 10;
  // One chunk-size line of a chunked body, its extensions included.
  size_t max_chunk_line_bytes = size_t(4) << 10;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // The longest pause while a body arrives or a reply leaves.
  std::chrono::milliseconds silence_timeout = std::chrono::seconds(60);
  // Once a body has been awaited for `body_rate_grace`, it must have come at
  // `min_body_rate` bytes a second on average (0: no such bound). Only the
  // time spent waiting for its bytes counts, not the time a handler takes.
  size_t min_body_rate = 240;
  std::chrono::milliseconds body_rate_grace = std::chrono::seconds(5);
  // How long a kept connection waits for its next (or first) request.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // Open connections; 0: half the process's descriptor limit.
  size_t max_connections = 0;
  // Requests served on one connection before it is closed.
  size_t max_requests_per_connection = 1000;
};

// The connection cap for Limits::max_connections == 0.
size_t DefaultMaxConnections();

}  // namespace kit::http
