#include "kit/http/engine.h"

#include <sys/socket.h>

#include <cerrno>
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

// The server sets no practical read or write limit (uploads and long polls
// pass); one day of silence on a connection still ends it.
constexpr time_t kIoTimeoutSeconds = 24 * 3600;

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
  explicit HiddenMultipartType(const httplib::Request& req)
      : req_(const_cast<httplib::Request&>(req)) {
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
  static const httplib::ContentReader reader([](httplib::ContentReceiver) { return true; },
                                             [](httplib::MultipartContentHeader, httplib::ContentReceiver) {
                                               return false;
                                             });
  return reader;
}

std::string ListenError(const std::string& ip, int port, int err) {
  std::string text = "listen tcp " + ip + ":" + std::to_string(port) + ": ";
  text += err != 0 ? std::strerror(err) : "cannot bind the address";
  return text;
}

}  // namespace

// cpp-httplib's stop() does nothing until the accept loop has started, so a
// Stop racing a just-started Listen would be lost; closing the listening
// socket ourselves works at any time (the accept loop ends when it sees it gone).
class Engine::Server : public httplib::Server {
 public:
  void StopNow() {
    kit::fsx::UniqueFd sock(svr_sock_.exchange(INVALID_SOCKET));
    if (sock.valid()) ::shutdown(sock.get(), SHUT_RDWR);
  }
};

const std::string& Exchange::Param(std::string_view name) const {
  static const std::string kEmpty;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  auto it = params.find(std::string(name));
  return it == params.end() ? kEmpty : it->second;
}

Engine::Engine() : server_(std::make_unique<Server>()) {
  server_->new_task_queue = [] { return new ThreadPerTaskQueue; };
  server_->set_read_timeout(kIoTimeoutSeconds);
  server_->set_write_timeout(kIoTimeoutSeconds);
  server_->set_tcp_nodelay(true);
  // Each connection owns a thread; cpp-httplib's default of 5 requests per
  // connection would start a new thread every fifth request of a busy client.
  server_->set_keep_alive_max_count(1000);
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
  // are ours and the middlewares see every request. Methods that may carry a
  // body are registered twice: cpp-httplib uses the content-reader handler
  // when a body is expected and the plain one otherwise.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res, nullptr); };
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
  const std::string all = ".*";
  server_->Get(all, plain);
  server_->Options(all, plain);
  server_->Post(all, plain);
  server_->Put(all, plain);
  server_->Patch(all, plain);
  server_->Delete(all, plain);
  server_->Post(all, httplib::Server::HandlerWithContentReader(with_reader));
  server_->Put(all, httplib::Server::HandlerWithContentReader(with_reader));
  server_->Patch(all, httplib::Server::HandlerWithContentReader(with_reader));
  server_->Delete(all, httplib::Server::HandlerWithContentReader(with_reader));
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

void Engine::Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  // A request with neither Content-Length nor chunked Transfer-Encoding has
  // no body (HTTP/1.1). cpp-httplib would read one until the client closes
  // the connection, so `curl -X PUT <url>` would wait for ever.
  if (reader && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) reader = nullptr;
  Router::Match match = router_.Find(req.method, req.path);
  const Route* route = match.route >= 0 ? &routes_[match.route] : nullptr;

  Exchange ex{req, res, kit::ctx::Background(), route ? route->name : std::string(), std::move(match.params), nullptr};

  std::optional<StreamingReader> streaming;
  if (route && route->streaming) {
    streaming.emplace(req, reader ? *reader : EmptyReader());
    ex.content_reader = &streaming->Reader();
  } else if (reader) {
    if (route) {
      // cpp-httplib owns the request as a mutable object and hands it on as
      // const; a plain route gets its body where cpp-httplib would put it.
      std::string& body = const_cast<httplib::Request&>(req).body;
      if (!ReadRaw(req, *reader, [&body](const char* data, size_t n) {
            body.append(data, n);
            return true;
          })) {
        if (res.status == -1) res.status = 400;
        return;  // the client went away or sent a broken body
      }
    } else {
      Drain(req, *reader);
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
  errno = 0;
  if (!server_->bind_to_port(ip, port)) return kit::gerr::Fail(ListenError(ip, port, errno));
  return ListenAfterBind();
}

kit::gerr::Result<int> Engine::BindToAnyPort(const std::string& ip) {
  errno = 0;
  int port = server_->bind_to_any_port(ip);
  if (port < 0) return kit::gerr::Fail(ListenError(ip, 0, errno));
  return port;
}

kit::gerr::Result<void> Engine::ListenAfterBind() {
  if (!server_->listen_after_bind()) return kit::gerr::Fail("accept failed on the listening socket");
  return {};
}

void Engine::Stop() { server_->StopNow(); }

bool Engine::IsRunning() const { return server_->is_running(); }

}  // namespace kit::http
