#include "kit/http/engine.h"

#include <exception>
#include <optional>
#include <utility>

#include "kit/http/event_loop.h"
#include "kit/http/multipart.h"
#include "kit/http/reply.h"

namespace kit::http {
namespace {

// The methods whose body is read; a body sent with any other method is left
// unread and ends the connection.
bool TakesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string TooLargeText(const Limits& limits) {
  return "request body too large: more than " + std::to_string(limits.max_body_bytes) + " bytes";
}

// Why a body could not be read, in words for the reply and the log.
BodyFault FaultOf(BodyEnd end, const httplib::Request& req, const Limits& limits) {
  switch (end) {
    case BodyEnd::kTooLarge: return BodyFault{true, TooLargeText(limits)};
    case BodyEnd::kTimedOut: return BodyFault{false, "i/o timeout"};
    case BodyEnd::kClosed: return BodyFault{false, "unexpected EOF"};
    case BodyEnd::kTooSlow:
      return BodyFault{false, "request body too slow: less than " + std::to_string(limits.min_body_rate) + " bytes/s"};
    default: break;
  }
  const std::string encoding = req.get_header_value("Content-Encoding");
  return BodyFault{
      false, encoding.empty() ? "malformed body" : "body does not decode as Content-Encoding \"" + encoding + "\""};
}

void AnswerNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content(std::string(kNotFoundBody), "text/plain");
}

// The body of a streaming route's request, read on the handler's worker
// straight from its connection. It can be read once.
class BodySource {
 public:
  BodySource(Connection& conn, Incoming& in, const Limits& limits) : conn_(conn), in_(in), limits_(limits) {}

  // Reads the whole body into `out` (which takes every byte); false when it
  // could not be read to its end, which also ends the connection after the
  // reply.
  bool ReadAll(const httplib::ContentReceiver& out) {
    if (in_.body != BodyPlan::kStream) return true;
    in_.body = BodyPlan::kNone;
    const std::unique_ptr<BodyReader> reader = conn_.StartBody(BodyReader::kUnbounded, limits_, Clock::now());
    if (conn_.ReadBody(*reader, out) == BodyEnd::kComplete) return true;
    in_.unusable = true;
    return false;
  }

  const httplib::Request& Request() const { return in_.req; }

 private:
  Connection& conn_;
  Incoming& in_;
  const Limits& limits_;
};

// The content reader of a streaming handler; multipart bodies go through our
// MultipartParser. The body is always read to its end, so the next request
// on the connection starts where it should:
//   - once the handler's callbacks refuse more data the rest is read and
//     dropped, and the handler sees false from its read;
//   - an exception from a callback is held until the rest has been read, then
//     thrown on from the read;
//   - a body the handler left unread is read and dropped by Finish, also when
//     the handler throws.
// The body can be read once: a second read gives false at once.
class StreamingReader {
 public:
  explicit StreamingReader(BodySource& source)
      : source_(source),
        reader_([this](httplib::ContentReceiver receiver) { return ReadPlain(std::move(receiver)); },
                [this](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
                  return ReadMultipart(std::move(header), std::move(receiver));
                }) {}

  const httplib::ContentReader& Reader() const { return reader_; }

  // After the handler: reads a body it left alone.
  void Finish() {
    if (!read_) Drain();
    read_ = true;
  }

 private:
  void Drain() {
    source_.ReadAll([](const char*, size_t) { return true; });
  }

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
      const bool ok = source_.ReadAll([&](const char* data, size_t n) {
        Callback([&] { return receiver(data, n); });
        return true;
      });
      return ok && !stopped_;
    });
  }

  bool ReadMultipart(httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
    return Once([&] {
      const httplib::Request& req = source_.Request();
      std::optional<std::string> boundary;
      if (req.is_multipart_form_data()) boundary = MultipartBoundary(req.get_header_value("Content-Type"));
      if (!boundary) {
        Drain();
        return false;
      }
      MultipartParser parser(std::move(*boundary), std::move(header), std::move(receiver));
      const bool ok = source_.ReadAll([&](const char* data, size_t n) {
        Callback([&] { return parser.Feed(data, n); });
        return true;
      });
      return ok && Callback([&] { return parser.Finish(); });
    });
  }

  BodySource& source_;
  httplib::ContentReader reader_;
  bool read_ = false;
  bool stopped_ = false;  // a callback refused or threw
  std::exception_ptr thrown_;
};

}  // namespace

// The engine as the event loop sees it.
class Engine::Server : public EventLoop::Service {
 public:
  explicit Server(Engine& engine) : engine_(engine), loop(engine.limits_, *this) {}

  void Plan(Incoming& in) override { engine_.Plan(in); }
  void Serve(Connection& conn) override { engine_.Serve(conn); }

 private:
  Engine& engine_;

 public:
  EventLoop loop;
};

const std::string& Exchange::Param(std::string_view name) const {
  static const std::string kEmpty;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  auto it = params.find(std::string(name));
  return it == params.end() ? kEmpty : it->second;
}

Engine::Engine(Limits limits) : limits_(limits), server_(std::make_unique<Server>(*this)) {}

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

void Engine::Plan(Incoming& in) const {
  const httplib::Request& req = in.req;
  Router::Match match = router_.Find(req.method, req.path);
  in.route = match.route;
  in.params = std::move(match.params);
  if (in.unknown_method) {
    // Answered by the chain (404), its body left unread.
    in.send_continue = false;
    in.unusable = true;
    in.body = BodyPlan::kLeave;
    return;
  }
  if (!TakesBody(req.method)) {
    if (in.framing.HasBody()) {
      in.unusable = true;
      in.body = BodyPlan::kLeave;
    }
    return;
  }
  // Without Content-Length or chunked Transfer-Encoding there is no body.
  if (in.framing.kind == Framing::kNone) return;
  if (in.route < 0) {
    in.body = BodyPlan::kDrop;
    return;
  }
  if (routes_[in.route].streaming) {
    in.body = BodyPlan::kStream;
    return;
  }
  // A plain body declared larger than the bound is refused before a byte of
  // it is read (an encoded one is counted as it decodes).
  if (req.get_header_value("Content-Encoding").empty() && in.framing.kind == Framing::kLength &&
      in.framing.length > limits_.max_body_bytes) {
    in.body_end = BodyEnd::kTooLarge;
    in.send_continue = false;
    in.unusable = true;
    in.body = BodyPlan::kLeave;
    return;
  }
  in.body = BodyPlan::kRead;
}

void Engine::Serve(Connection& conn) {
  Incoming& in = *conn.incoming;
  httplib::Response res;
  try {
    Dispatch(conn, in, res);
  } catch (...) {
    // Only reached when a middleware outside the recovery middleware throws
    // (or none is installed): the reply says nothing of the exception.
    res = httplib::Response();
    res.status = 500;
  }
  const std::string bytes = ReplyBytes(in.req, res, limits_, ReplyFraming{in.last || in.client_closes, in.unusable});
  conn.keep = !in.last && !in.unusable && !in.client_closes;
  if (!conn.SendNow(bytes)) conn.keep = false;
}

void Engine::Dispatch(Connection& conn, Incoming& in, httplib::Response& res) {
  const Route* route = in.route >= 0 ? &routes_[in.route] : nullptr;
  Exchange ex{in.req,  res,         kit::ctx::Background(), route ? route->name : std::string(), std::move(in.params),
              nullptr, std::nullopt};

  std::optional<BodySource> source;
  std::optional<StreamingReader> streaming;
  if (route && route->streaming) {
    source.emplace(conn, in, limits_);
    streaming.emplace(*source);
    ex.content_reader = &streaming->Reader();
  } else if (route && in.body_end != BodyEnd::kComplete) {
    ex.body_fault = FaultOf(in.body_end, in.req, limits_);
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
  auto bound = server_->loop.Bind(ip, port);
  if (!bound) return std::unexpected(bound.error());
  return {};
}

kit::gerr::Result<int> Engine::BindToAnyPort(const std::string& ip) { return server_->loop.Bind(ip, 0); }

kit::gerr::Result<void> Engine::ListenAfterBind() { return server_->loop.Run(); }

void Engine::Stop() { server_->loop.Stop(); }

bool Engine::IsRunning() const { return server_->loop.Running(); }

}  // namespace kit::http
