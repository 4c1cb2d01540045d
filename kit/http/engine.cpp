#include "kit/http/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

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

// Reads and drops whatever body `reader` still has.
void Drain(const httplib::ContentReader& reader) {
  reader([](const char*, size_t) { return true; });
}

// Wraps the server's content reader for a streaming handler. It remembers
// whether the handler read the body, and once the handler's receiver refuses
// more data the rest of the body is still read (and dropped), so the next
// request on the connection starts where it should. The handler still sees
// false from its read in that case.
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

  void DrainIfUnread() const {
    if (!used_) Drain(inner_);
  }

 private:
  bool ReadPlain(httplib::ContentReceiver receiver) {
    used_ = true;
    bool refused = false;
    bool ok = inner_([&](const char* data, size_t n) {
      if (!refused && !receiver(data, n)) refused = true;
      return true;
    });
    return ok && !refused;
  }

  bool ReadMultipart(httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
    used_ = true;
    if (!req_.is_multipart_form_data()) {
      // cpp-httplib would call a missing plain receiver here.
      Drain(inner_);
      return false;
    }
    bool refused = false;
    bool ok = inner_(
        [&](const httplib::MultipartFormData& file) {
          if (!refused && !header(file)) refused = true;
          return true;
        },
        [&](const char* data, size_t n) {
          if (!refused && !receiver(data, n)) refused = true;
          return true;
        });
    return ok && !refused;
  }

  const httplib::Request& req_;
  const httplib::ContentReader& inner_;
  httplib::ContentReader reader_;
  bool used_ = false;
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
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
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
      if (!(*reader)([&body](const char* data, size_t n) {
            body.append(data, n);
            return true;
          })) {
        if (res.status == -1) res.status = 400;
        return;  // the client went away or sent a broken body
      }
    } else {
      Drain(*reader);
    }
  }
  res.status = 200;

  static const Handler kNotFound = [](Exchange& e) { AnswerNotFound(e.res); };
  RunChain(0, ex, route ? route->handler : kNotFound);
  if (streaming) streaming->DrainIfUnread();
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
