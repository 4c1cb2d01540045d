#pragma once
// The HTTP engine of merixd: routes with named path parameters, a middleware
// chain with an explicit per-request context, and the HTTP/1.1 framing of its
// own over an event loop (kit/http/event_loop.h): a connection that waits
// costs a descriptor and a few KiB, and only a request being handled holds a
// worker thread. cpp-httplib supplies the Request and Response types and its
// codecs.
//
// Every request, routed or not, runs the whole middleware chain; at its end
// the matched route's handler runs, or "404 page not found" (text/plain) is
// answered for an unknown path, an unknown method (FOO, TRACE) or a method the
// path has no route for. A path is routed whatever bytes it decodes to (CR and
// LF included). The status starts at 200. Only a request whose head cannot be
// read one way (kit/http/head_parser.h) gets a bare reply from the server
// (400; 408 when it is not complete in time, 431 past the head's bounds, 414
// for an over-long target; 400 for ambiguous framing: Content-Length with
// Transfer-Encoding, lengths that differ or are malformed or empty, a
// transfer coding other than "chunked"; 415 for a body whose Content-Encoding
// is not one of gzip, deflate and br) and ends its connection. Range is
// ignored: every reply carries its whole body. A request ends its connection
// when its Connection options say "close" (an HTTP/1.0 one unless they say
// "keep-alive"), and its reply says "Connection: close".
//
// Bounds (Limits, kit/http/limits.h): the head must arrive within
// head_timeout and its bounds; a body or a reply may not pause longer than
// silence_timeout, and a body must keep min_body_rate after body_rate_grace;
// a kept connection waits idle_timeout for its next request; open connections
// are capped, closing the longest-waiting idle one (or a body below the
// minimum rate) to make room.
//
// Bodies: a plain route's handler finds the whole body in `req.body`, as sent
// whatever its Content-Type, after any Content-Encoding (gzip, deflate, br) is
// undone, up to Limits::max_body_bytes. A body past that bound is not held,
// and one that cannot be read (cut off, silent, too slow, malformed framing,
// an encoding that does not decode) is not either: the handler still runs,
// with the reason in `body_fault`, and the connection ends after the reply. A
// body declared past the bound is not read at all (no "100 Continue" for it).
// A body sent with a method that takes none (GET with Content-Length) is left
// unread and the connection ends after the reply. A streaming route's body is
// not read before its handler: the handler reads it once through
// `content_reader`, plain or multipart (parsed by kit/http/multipart.h), so
// an upload never has to fit in memory. A body is always read to its end, so
// the connection stays usable: what a handler leaves unread, refuses, or
// stops reading by throwing is read and dropped (the exception then goes on).
//
// Routes and middlewares are added before serving and only read afterwards;
// handlers and middlewares run on many worker threads at once.

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ctx/context.h"
#include "kit/gerr/error.h"
#include "kit/http/connection.h"
#include "kit/http/limits.h"
#include "kit/http/router.h"

namespace kit::http {

inline constexpr std::string_view kNotFoundBody = "404 page not found";

// Why a plain route's body is not in req.body.
struct BodyFault {
  bool too_large = false;  // past Limits::max_body_bytes; else it could not be read
  std::string text;        // for the reply and the log
};

// One request on its way through the chain.
struct Exchange {
  const httplib::Request& req;
  httplib::Response& res;
  kit::ctx::Context ctx;                                   // middlewares replace it with a child
  std::string handler_name;                                // the matched route's name; "" when none matched
  std::map<std::string, std::string> params;               // path parameters by name (without ':')
  const httplib::ContentReader* content_reader = nullptr;  // streaming routes only
  std::optional<BodyFault> body_fault;                     // plain routes only

  // The path parameter `name` (with or without the leading ':'); "" when absent.
  const std::string& Param(std::string_view name) const;
};

using Next = std::function<void(Exchange&)>;
using Middleware = std::function<void(Exchange&, const Next& next)>;
using Handler = std::function<void(Exchange&)>;

class Engine {
 public:
  explicit Engine(Limits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends a middleware; the first one added is the outermost.
  void Use(Middleware m);
  // Adds a route; `pattern` segments may be ":name" parameters. The first
  // added route that matches a request serves it.
  void Handle(std::string method, std::string_view pattern, std::string handler_name, Handler h);
  // Adds a route whose body the handler reads through ex.content_reader.
  void HandleStreaming(std::string method, std::string_view pattern, std::string handler_name, Handler h);

  // Binds ip:port and serves until Stop (success) or a listener failure.
  kit::gerr::Result<void> Listen(const std::string& ip, int port);
  // Binds ip:port and listens; ListenAfterBind then serves. Connections that
  // arrive in between wait in the listen queue.
  kit::gerr::Result<void> Bind(const std::string& ip, int port);
  // For tests: binds a free port of `ip` and returns it; then ListenAfterBind.
  kit::gerr::Result<int> BindToAnyPort(const std::string& ip);
  kit::gerr::Result<void> ListenAfterBind();
  // Stops accepting and makes Listen return once open connections are done.
  void Stop();
  // True while serving (after bind, before Stop).
  bool IsRunning() const;

 private:
  struct Route {
    std::string name;
    Handler handler;
    bool streaming = false;
  };
  class Server;
  friend class Server;

  void AddRoute(std::string method, std::string_view pattern, std::string name, Handler h, bool streaming);
  // On the worker that holds the connection: the route of a request whose
  // head is in, and how its body is to be read.
  void Plan(Incoming& in) const;
  // On a worker: runs the chain for the request on `conn` and sends the reply.
  void Serve(Connection& conn);
  void Dispatch(Connection& conn, Incoming& in, httplib::Response& res);
  void RunChain(size_t index, Exchange& ex, const Handler& last) const;

  const Limits limits_;
  Router router_;
  std::vector<Route> routes_;  // by router index
  std::vector<Middleware> middlewares_;
  std::unique_ptr<Server> server_;
};

}  // namespace kit::http
