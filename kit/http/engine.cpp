#include "kit/http/engine.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "kit/fsx/unique_fd.h"
#include "kit/http/multipart.h"
#include "kit/http/task_queue.h"

namespace kit::http {
namespace {

// The methods whose body cpp-httplib hands to a content reader; a body sent
// with any other method is never read.
bool TakesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

// The methods cpp-httplib parses; it refuses a request line with any other
// before reading the headers.
bool KnownMethod(const std::string& method) {
  static const char* const kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  for (const char* m : kKnown) {
    if (method == m) return true;
  }
  return false;
}

bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// A request line cpp-httplib refused only for its method: "FOO /x HTTP/1.1".
bool UnknownMethodLine(const httplib::Request& req) {
  return IsToken(req.method) && !KnownMethod(req.method) && !req.target.empty() && req.headers.empty() &&
         (req.version == "HTTP/1.1" || req.version == "HTTP/1.0");
}

// Reads the rest of a head cpp-httplib stopped at (its request line was
// refused) and completes `req` as cpp-httplib would have. False when the head
// is broken or breaks a bound.
bool ReadRestOfHead(Connection& conn, httplib::Request& req) {
  constexpr size_t kMaxLine = 8192;
  std::string line;
  for (;;) {
    char c;
    if (conn.read(&c, 1) != 1) return false;
    if (c != '\n') {
      if (line.size() >= kMaxLine) return false;
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    req.headers.emplace(line.substr(0, colon), httplib::detail::trim_copy(line.substr(colon + 1)));
    line.clear();
  }
  const size_t query = req.target.find('?');
  req.path = httplib::detail::decode_url(req.target.substr(0, query), false);
  if (query != std::string::npos) httplib::detail::parse_query_text(req.target.substr(query + 1), req.params);
  conn.get_remote_ip_and_port(req.remote_addr, req.remote_port);
  req.set_header("REMOTE_ADDR", req.remote_addr);
  req.set_header("REMOTE_PORT", std::to_string(req.remote_port));
  conn.get_local_ip_and_port(req.local_addr, req.local_port);
  req.set_header("LOCAL_ADDR", req.local_addr);
  req.set_header("LOCAL_PORT", std::to_string(req.local_port));
  return true;
}

// A best-effort reply for a connection that is closed before it is read.
void Refuse(int fd) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  (void)::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void AnswerNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content(std::string(kNotFoundBody), "text/plain");
}

// cpp-httplib runs its own multipart parser over every body whose
// Content-Type is multipart/form-data, whichever reader is called: the plain
// one then fails on its missing header callback, and the multipart one copies
// and scans the body a byte at a time. While this guard lives, the request's
// Content-Type is out of cpp-httplib's sight, so a read gives the body as it
// came (de-chunked and decompressed as usual). cpp-httplib owns the request as
// a mutable object and hands it on as const; the header is back in place
// before anyone else looks.
class HiddenMultipartType {
 public:
  explicit HiddenMultipartType(const httplib::Request& req) : req_(const_cast<httplib::Request&>(req)) {
    while (req_.is_multipart_form_data()) hidden_.push_back(req_.headers.extract(req_.headers.find("Content-Type")));
  }
  ~HiddenMultipartType() {
    for (auto& node : hidden_) req_.headers.insert(std::move(node));
  }
  HiddenMultipartType(const HiddenMultipartType&) = delete;
  HiddenMultipartType& operator=(const HiddenMultipartType&) = delete;

 private:
  httplib::Request& req_;
  std::vector<httplib::Headers::node_type> hidden_;
};

// Reads the whole body of `req` as it came into `receiver`.
bool ReadRaw(const httplib::Request& req, const httplib::ContentReader& reader, httplib::ContentReceiver receiver) {
  HiddenMultipartType hidden(req);
  return reader(std::move(receiver));
}

// Reads and drops the body.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  ReadRaw(req, reader, [](const char*, size_t) { return true; });
}

// Wraps the server's content reader for a streaming handler; multipart bodies
// go through our MultipartParser. The body is always read to its end, so the
// next request on the connection starts where it should (cpp-httplib keeps a
// connection whatever the reply says):
//   - once the handler's callbacks refuse more data the rest is read and
//     dropped, and the handler sees false from its read;
//   - an exception from a callback is held until the rest has been read, then
//     thrown on from the read;
//   - a body the handler left unread is read and dropped by Finish, also when
//     the handler throws.
// The body can be read once: a second read gives false at once (cpp-httplib
// would wait for a body that is gone).
class StreamingReader {
 public:
  StreamingReader(const httplib::Request& req, const httplib::ContentReader& inner)
      : req_(req),
        inner_(inner),
        reader_([this](httplib::ContentReceiver receiver) { return ReadPlain(std::move(receiver)); },
                [this](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
                  return ReadMultipart(std::move(header), std::move(receiver));
                }) {}

  const httplib::ContentReader& Reader() const { return reader_; }

  // After the handler: reads a body it left alone.
  void Finish() {
    if (!read_) Drain(req_, inner_);
    read_ = true;
  }

 private:
  // Runs `read` the first time only; rethrows what a callback threw.
  template <class Read>
  bool Once(Read read) {
    if (read_) return false;
    read_ = true;
    const bool ok = read();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    return ok;
  }

  // Runs one of the handler's callbacks: false when it refused or threw, and
  // for every call after that.
  template <class Call>
  bool Callback(Call call) {
    if (stopped_) return false;
    try {
      stopped_ = !call();
    } catch (...) {
      thrown_ = std::current_exception();
      stopped_ = true;
    }
    return !stopped_;
  }

  bool ReadPlain(httplib::ContentReceiver receiver) {
    return Once([&] {
      bool ok = ReadRaw(req_, inner_, [&](const char* data, size_t n) {
        Callback([&] { return receiver(data, n); });
        return true;
      });
      return ok && !stopped_;
    });
  }

  bool ReadMultipart(httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
    return Once([&] {
      std::optional<std::string> boundary;
      if (req_.is_multipart_form_data()) boundary = MultipartBoundary(req_.get_header_value("Content-Type"));
      if (!boundary) {
        Drain(req_, inner_);
        return false;
      }
      MultipartParser parser(std::move(*boundary), std::move(header), std::move(receiver));
      bool ok = ReadRaw(req_, inner_, [&](const char* data, size_t n) {
        Callback([&] { return parser.Feed(data, n); });
        return true;
      });
      return ok && Callback([&] { return parser.Finish(); });
    });
  }

  const httplib::Request& req_;
  const httplib::ContentReader& inner_;
  httplib::ContentReader reader_;
  bool read_ = false;
  bool stopped_ = false;  // a callback refused or threw
  std::exception_ptr thrown_;
};

// The reader of a request that came without a body.
const httplib::ContentReader& EmptyReader() {
  static const httplib::ContentReader reader(
      [](httplib::ContentReceiver) { return true; },
      [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
  return reader;
}

std::string ListenError(const std::string& ip, int port, int err) {
  std::string text = "listen tcp " + ip + ":" + std::to_string(port) + ": ";
  text += err != 0 ? std::strerror(err) : "cannot bind the address";
  return text;
}

}  // namespace

// cpp-httplib parses the heads and writes the replies; the connection itself
// (its keep-alive loop, its stream with the engine's bounds, its admission) is
// ours, in place of cpp-httplib's loop, which has one read time-out for head
// and body alike, a fixed 5 s keep-alive and a fresh read buffer per request
// (pipelined requests were lost).
class Engine::Server : public httplib::Server {
 public:
  explicit Server(const Limits& limits)
      : limits_(limits), table_(limits.max_connections > 0 ? limits.max_connections : ConnectionTable::DefaultCap()) {}

  ConnectionTable& Table() { return table_; }

  // cpp-httplib's stop() does nothing until the accept loop has started, so a
  // Stop racing a just-started Listen would be lost; closing the listening
  // socket ourselves works at any time (the accept loop ends when it sees it
  // gone). Waiting connections are closed; busy ones end after their request.
  void StopNow() {
    kit::fsx::UniqueFd sock(svr_sock_.exchange(INVALID_SOCKET));
    if (sock.valid()) ::shutdown(sock.get(), SHUT_RDWR);
    table_.Stop();
  }
  // cpp-httplib listens with a backlog of 5: a burst of connects overflows it
  // and every overflowing client waits a SYN retransmit (a second or more).
  // Listening again on the bound socket only changes the backlog.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    kit::fsx::UniqueFd fd(sock);
    if (ThreadPerTaskQueue::Refused()) {
      Refuse(fd.get());
      return false;
    }
    struct Admitted {
      ConnectionTable& table;
      ~Admitted() { table.Release(); }
    } admitted{table_};
    Connection conn(fd.get(), table_, limits_);
    Connection::CurrentScope current(&conn);
    bool served = false;
    for (size_t count = 1; conn.AwaitRequest(); ++count) {
      const bool last = count >= limits_.max_requests_per_connection || table_.Stopping();
      bool closed = false;
      const bool ok = process_request(conn, last, closed, nullptr);
      served = true;
      if (!conn.Flush() || !ok || closed || last || conn.ClosingAfterReply()) break;
    }
    if (served) conn.LingeringClose();
    return true;
  }

  const Limits& limits_;
  ConnectionTable table_;
};

const std::string& Exchange::Param(std::string_view name) const {
  static const std::string kEmpty;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  auto it = params.find(std::string(name));
  return it == params.end() ? kEmpty : it->second;
}

Engine::Engine(Limits limits) : limits_(limits), server_(std::make_unique<Server>(limits_)) {
  server_->new_task_queue = [this] { return new ThreadPerTaskQueue(&server_->Table()); };
  // The socket options cpp-httplib puts on each accepted socket: a blocked
  // read of our connections wakes this often to look at its own deadline.
  server_->set_read_timeout(limits_.WakeInterval());
  server_->set_write_timeout(limits_.WakeInterval());
  server_->set_tcp_nodelay(true);
  // What the Keep-Alive header of each reply says.
  server_->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
  server_->set_keep_alive_max_count(limits_.max_requests_per_connection);
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second
  // server bind a port that is already in use.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Only reached when a middleware outside the recovery middleware throws (or
  // none is installed): without a handler cpp-httplib would put the exception
  // text into a reply header.
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res = httplib::Response();
    res.status = 500;
  });

  // Every request comes through Dispatch, so routing, parameters and the 404
  // are ours and the middlewares see every request. Once cpp-httplib has read
  // a head, the pre-routing handler dispatches it, except for the methods
  // whose body cpp-httplib reads through a content reader: those reach
  // Dispatch through the handlers below, which match every path (CR and LF
  // included; "." would not).
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Connection* conn = Connection::Current();
    if (!conn->HeadDone()) {
      // Closed by the connection table while its head came in.
      conn->CloseAfterReply();
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (TakesBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    if (HasBody(req)) conn->CloseAfterReply();
    Dispatch(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A connection that ends after this reply says so in it.
  server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    Connection* conn = Connection::Current();
    if (conn == nullptr || !conn->ClosingAfterReply() || res.get_header_value("Connection") == "close") return;
    res.headers.erase("Keep-Alive");
    res.set_header("Connection", "close");
  });
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Dispatch(req, res, &reader);
  };
  const std::string all = "[\\s\\S]*";
  server_->Post(all, httplib::Server::HandlerWithContentReader(with_reader));
  server_->Put(all, httplib::Server::HandlerWithContentReader(with_reader));
  server_->Patch(all, httplib::Server::HandlerWithContentReader(with_reader));
  server_->Delete(all, httplib::Server::HandlerWithContentReader(with_reader));

  // cpp-httplib calls this for every reply of status >= 400. Our chain's
  // replies stand as they are. What remains are heads cpp-httplib refused:
  // an unknown method goes through the chain like any other request (the
  // router answers 404); a head past its bounds gets 431, one past its time
  // 408; anything else keeps cpp-httplib's bare reply. None of these
  // connections is kept.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
        Connection* conn = Connection::Current();
        if (conn->Dispatched()) return httplib::Server::HandlerResponse::Unhandled;
        conn->CloseAfterReply();
        if (conn->HeadTooLarge()) {
          res.status = 431;
          res.set_content("431 Request Header Fields Too Large", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
        auto& request = const_cast<httplib::Request&>(req);
        if (UnknownMethodLine(req) && ReadRestOfHead(*conn, request) && conn->HeadDone()) {
          Dispatch(req, res, nullptr);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (conn->HeadTooLarge()) {
          res.status = 431;
          res.set_content("431 Request Header Fields Too Large", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (conn->TimedOut()) res.status = 408;
        return httplib::Server::HandlerResponse::Unhandled;
      }));
}

Engine::~Engine() { Stop(); }

void Engine::Use(Middleware m) { middlewares_.push_back(std::move(m)); }

void Engine::Handle(std::string method, std::string_view pattern, std::string handler_name, Handler h) {
  AddRoute(std::move(method), pattern, std::move(handler_name), std::move(h), false);
}

void Engine::HandleStreaming(std::string method, std::string_view pattern, std::string handler_name, Handler h) {
  AddRoute(std::move(method), pattern, std::move(handler_name), std::move(h), true);
}

void Engine::AddRoute(std::string method, std::string_view pattern, std::string name, Handler h, bool streaming) {
  int index = router_.Add(std::move(method), pattern);
  routes_.resize(index + 1);
  routes_[index] = Route{std::move(name), std::move(h), streaming};
}

void Engine::RunChain(size_t index, Exchange& ex, const Handler& last) const {
  if (index == middlewares_.size()) {
    last(ex);
    return;
  }
  const Next next = [this, index, &last](Exchange& e) { RunChain(index + 1, e, last); };
  middlewares_[index](ex, next);
}

std::optional<BodyFault> Engine::ReadBody(const httplib::Request& req, const httplib::ContentReader& reader) const {
  const size_t limit = limits_.max_body_bytes;
  const std::string too_large = "request body too large: more than " + std::to_string(limit) + " bytes";
  // A plain body declared larger than the bound is refused before a byte of
  // it is read (an encoded one is counted as it decodes).
  if (!req.has_header("Content-Encoding") && req.has_header("Content-Length")) {
    const std::string declared = req.get_header_value("Content-Length");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    if (ec == std::errc() && end == declared.data() + declared.size() && n > limit) return BodyFault{true, too_large};
  }
  // cpp-httplib owns the request as a mutable object and hands it on as
  // const; a plain route gets its body where cpp-httplib would put it.
  std::string& body = const_cast<httplib::Request&>(req).body;
  bool over = false;
  const bool ok = ReadRaw(req, reader, [&](const char* data, size_t n) {
    if (n > limit - body.size()) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over) {
    std::string().swap(body);
    return BodyFault{true, too_large};
  }
  if (ok) return std::nullopt;
  std::string().swap(body);
  std::string why = Connection::Current() ? Connection::Current()->ReadFailure() : "";
  if (why.empty()) {
    const std::string encoding = req.get_header_value("Content-Encoding");
    why = encoding.empty() ? "malformed body" : "body does not decode as Content-Encoding \"" + encoding + "\"";
  }
  return BodyFault{false, why};
}

void Engine::Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  if (Connection* conn = Connection::Current()) conn->MarkDispatched();
  // A request with neither Content-Length nor chunked Transfer-Encoding has
  // no body (HTTP/1.1). cpp-httplib would read one until the client closes
  // the connection, so `curl -X PUT <url>` would wait for ever.
  if (reader && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) reader = nullptr;
  Router::Match match = router_.Find(req.method, req.path);
  const Route* route = match.route >= 0 ? &routes_[match.route] : nullptr;

  Exchange ex{
      req,     res,         kit::ctx::Background(), route ? route->name : std::string(), std::move(match.params),
      nullptr, std::nullopt};

  std::optional<StreamingReader> streaming;
  if (route && route->streaming) {
    streaming.emplace(req, reader ? *reader : EmptyReader());
    ex.content_reader = &streaming->Reader();
  } else if (reader) {
    // A body not read to its end leaves the connection unusable.
    if (route) {
      ex.body_fault = ReadBody(req, *reader);
      if (ex.body_fault) Connection::Current()->CloseAfterReply();
    } else if (!ReadRaw(req, *reader, [](const char*, size_t) { return true; })) {
      Connection::Current()->CloseAfterReply();
    }
  }
  res.status = 200;

  static const Handler kNotFound = [](Exchange& e) { AnswerNotFound(e.res); };
  try {
    RunChain(0, ex, route ? route->handler : kNotFound);
  } catch (...) {
    if (streaming) streaming->Finish();
    throw;
  }
  if (streaming) streaming->Finish();
}

kit::gerr::Result<void> Engine::Listen(const std::string& ip, int port) {
  if (auto bound = Bind(ip, port); !bound) return bound;
  return ListenAfterBind();
}

kit::gerr::Result<void> Engine::Bind(const std::string& ip, int port) {
  errno = 0;
  if (!server_->bind_to_port(ip, port)) return kit::gerr::Fail(ListenError(ip, port, errno));
  server_->WidenBacklog();
  return {};
}

kit::gerr::Result<int> Engine::BindToAnyPort(const std::string& ip) {
  errno = 0;
  int port = server_->bind_to_any_port(ip);
  if (port < 0) return kit::gerr::Fail(ListenError(ip, 0, errno));
  server_->WidenBacklog();
  return port;
}

kit::gerr::Result<void> Engine::ListenAfterBind() {
  if (!server_->listen_after_bind()) return kit::gerr::Fail("accept failed on the listening socket");
  return {};
}

void Engine::Stop() { server_->StopNow(); }

bool Engine::IsRunning() const { return server_->is_running(); }

}  // namespace kit::http
