/*
 * Serves the repository over httplib. Three signed CMDB routes hand their parsed bodies to a
 * Store. A download route streams files from files_dir with byte ranges and validators. Unsigned
 * routes set faults, read or clear the request log, dump the store and watch concurrent downloads.
 * All of this lives in one State that the route lambdas share: mu guards the faults and the log,
 * and downloads_mu guards the in-flight counters. Signed and download requests are logged first,
 * then take the first matching fault, which may delay, replace, cut, slow or corrupt the reply.
 * Bind must come before Run, which blocks until Stop.
 */
#include "tools/repository/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "internal/http/signature.h"
#include "kit/fsx/unique_fd.h"

namespace tools::repository {
namespace {

// Seconds either side of the server's clock within which a request's expires value is accepted,
// unless the seed sets expires_window.
constexpr int kDefaultExpiresWindow = 900;
// Largest piece a download writes per call of its content provider.
constexpr size_t kChunk = 64 * 1024;

// One injected misbehaviour, built by Control from a POST /_fault body and applied by TakeFault to
// the next matching requests.
struct Fault {
  // Must match the whole request path, not a part of it.
  std::regex path;
  // Empty matches any method.
  std::string method;
  // 0 leaves the status alone; otherwise it replaces the reply's status, and for a download it
  // ends the request before any file is opened.
  int status = 0;
  // When set, an API call is answered with this raw text instead of being checked or run.
  std::optional<std::string> body;
  // Leaves the "code" member out of the JSON reply.
  bool drop_code = false;
  // Bytes of the body after which a download stops writing; -1 means no cut, so the reply can end
  // short of the length it announced.
  long long cut_after = -1;
  // Answers every download whole and announces "Accept-Ranges: none".
  bool no_ranges = false;
  bool range_from_zero = false;     // a range is answered 206 with the whole file, from byte 0
  std::optional<std::string> etag;  // announced instead of the file's own
  bool no_etag = false;             // no ETag: Last-Modified is the only validator
  bool ignore_if_range = false;     // a range is answered whatever If-Range names
  bool no_length = false;           // the file is sent chunked, its length unannounced
  bool corrupt = false;             // every byte of the file is sent inverted
  // Sleep before the request is handled at all.
  int delay_ms = 0;
  long long throttle = 0;  // bytes per second
  // Requests this fault still applies to; a negative value never runs out, and 0 makes TakeFault
  // skip it.
  int times = -1;
};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes the JSON envelope the open API answers with; "error" repeats the message only when code
// is non-zero, and HTTP status stays 200 unless a caller passes another.
void Reply(httplib::Response& res, int code, const std::string& message, const Json& data, bool drop_code,
           int http_status = 200) {
  Json body = Json::object();
  if (!drop_code) body["code"] = code;
  body["error"] = code == 0 ? "" : message;
  body["message"] = message;
  body["data"] = data;
  res.status = http_status;
  res.set_content(body.dump(), "application/json");
}

// A strong validator of one version of a file: its size and modification time.
std::string ETagOf(const struct stat& st) {
  // Size and nanosecond mtime in hex: a 10-byte file modified at 1 s + 5 ns gives
  // "\"a-3b9aca05\"".
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  return buf;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A relative path of plain names: no empty, "." or ".." element, no backslash.
bool SafeRelative(const std::string& rel) {
  // An empty path or one with a backslash is refused before the split.
  if (rel.empty() || rel.find('\\') != std::string::npos) return false;
  size_t start = 0;
  // Using <= lets the last element be checked even when it is empty: "a/" ends with an empty part
  // and is refused, as are "/a" and "a//b".
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view part(rel.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// "bytes=N-" or "bytes=N-M"; nullopt for anything else.
std::optional<std::pair<long long, long long>> ParseRange(const std::string& header) {
  static const std::regex kRange(R"(bytes=(\d+)-(\d*))");
  std::smatch m;
  if (!std::regex_match(header, m, kRange)) return std::nullopt;
  long long first = std::stoll(m[1].str());
  long long last = m[2].length() > 0 ? std::stoll(m[2].str()) : -1;
  // A reversed range such as "bytes=9-3" is treated as no range, so the whole file is sent.
  if (last >= 0 && last < first) return std::nullopt;
  return std::make_pair(first, last);
}

}  // namespace

struct Server::State {
  // Without a "unique" member the seed makes ORGPOOL unique by name and CUSTOMER by ORG; only the
  // seed's string-valued keys are kept as secrets.
  State(Json seed, std::string files_dir)
      : store(seed.value("objects", Json::object()),
              seed.value("unique", Json{{"ORGPOOL", "name"}, {"CUSTOMER", "ORG"}})),
        files_dir(std::move(files_dir)) {
    const Json seed_keys = seed.value("keys", Json::object());
    for (const auto& [k, v] : seed_keys.items()) {
      if (v.is_string()) keys[k] = v.get<std::string>();
    }
    gateway_host = seed.value("gateway_host", "");
    expires_window = seed.value("expires_window", kDefaultExpiresWindow);
  }

  Store store;
  std::string files_dir;
  std::map<std::string, std::string> keys;
  std::string gateway_host;
  int expires_window;
  httplib::Server http;

  std::mutex mu;  // guards faults and log
  std::vector<Fault> faults;
  Json log = Json::array();

  // Downloads in flight (see server.h).
  std::mutex downloads_mu;  // guards the four below
  std::condition_variable downloads_cv;
  // Downloads counted now; max_in_flight is the largest value it has reached since the last reset.
  int in_flight = 0;
  int max_in_flight = 0;
  // Number of concurrent downloads each new one waits for; the download that reaches it sets it
  // back to 0 and wakes the rest.
  int hold_until = 0;  // 0: nobody waits

  // Counts one download from construction to Release (or destruction). A
  // reply's last piece is written after Release: a client that has all of
  // it and starts its next download must never find this one still counted.
  struct InFlight {
    explicit InFlight(State* s) : s(s) {
      std::unique_lock lock(s->downloads_mu);
      // Example with hold_until 3: the first two downloads block below, and the third raises
      // in_flight to 3, clears the hold and notifies, so all three go on.
      s->max_in_flight = std::max(s->max_in_flight, ++s->in_flight);
      if (s->hold_until > 0 && s->in_flight >= s->hold_until) s->hold_until = 0;
      s->downloads_cv.notify_all();
      // Each waiting download holds one of the 64 pool threads, and the wait gives up after a
      // minute whatever the count is.
      s->downloads_cv.wait_for(lock, std::chrono::minutes(1), [s] { return s->hold_until == 0; });
      s->hold_until = 0;
    }
    ~InFlight() { Release(); }
    void Release() {
      std::lock_guard lock(s->downloads_mu);
      // Release can run from the provider and again from the destructor, so only the first call
      // decrements.
      if (released) return;
      released = true;
      --s->in_flight;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    State* s;
    bool released = false;  // guarded by s->downloads_mu
  };

  // GET only reports the counters; POST may reset the maximum to the current count and set a new
  // hold, then wakes waiters so a dropped hold frees them.
  void Downloads(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(downloads_mu);
    if (req.method == "POST") {
      // A body that is not JSON throws here and reaches the server's exception handler as a 500.
      Json in = Json::parse(req.body.empty() ? "{}" : req.body);
      if (in.value("reset", false)) {
        max_in_flight = in_flight;
        hold_until = 0;
      }
      if (in.contains("hold_until")) hold_until = in["hold_until"].get<int>();
      downloads_cv.notify_all();
    }
    res.set_content(Json{{"in_flight", in_flight}, {"max_in_flight", max_in_flight}}.dump(), "application/json");
  }

  // The first fault in insertion order that has uses left and matches both method and path wins,
  // and one use is consumed; a copy is returned, so the caller never touches faults outside the
  // lock.
  std::optional<Fault> TakeFault(const httplib::Request& req) {
    std::lock_guard lock(mu);
    for (Fault& f : faults) {
      if (f.times == 0) continue;
      if (!f.method.empty() && f.method != req.method) continue;
      if (!std::regex_match(req.path, f.path)) continue;
      if (f.times > 0) --f.times;
      return f;
    }
    return std::nullopt;
  }

  void Record(const httplib::Request& req) {
    Json query = Json::object();
    for (const auto& [k, v] : req.params) query[k] = v;
    Json headers = Json::object();
    for (const auto& [k, v] : req.headers) {
      // Connection details httplib adds as headers are left out of the log.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      headers[k] = v;
    }
    std::lock_guard lock(mu);
    log.push_back(
        {{"method", req.method}, {"path", req.path}, {"query", query}, {"headers", headers}, {"body", req.body}});
  }

  // The refusal code of a request whose signature does not hold; 0 when it does.
  int CheckSignature(const httplib::Request& req, std::string* why) const {
    using internal::http::kAccessKeyParam;
    using internal::http::kExpiresParam;
    using internal::http::kSignatureParam;
    // A missing parameter gives 401 in Api; every later refusal gives 403.
    for (auto key : {kAccessKeyParam, kSignatureParam, kExpiresParam}) {
      if (!req.has_param(std::string(key))) {
        *why = "missing " + std::string(key);
        return kMissingSignature;
      }
    }
    // Host is checked only when the seed names a gateway host.
    if (!gateway_host.empty() && req.get_header_value("Host") != gateway_host) {
      *why = "unknown host " + req.get_header_value("Host");
      return kWrongHost;
    }
    const std::string access_key = req.get_param_value(std::string(kAccessKeyParam));
    int64_t expires = 0;
    try {
      expires = std::stoll(req.get_param_value(std::string(kExpiresParam)));
    } catch (const std::exception&) {
      *why = "bad expires";
      return kExpired;
    }
    // The window applies both ways: with a window of 900 and a clock at 1000, an expires of 1950
    // is refused, and so is 99.
    if (std::llabs(NowSeconds() - expires) > expires_window) {
      *why = "request expired";
      return kExpired;
    }
    auto secret = keys.find(access_key);
    if (secret == keys.end()) {
      *why = "unknown access key";
      return kBadSignature;
    }
    internal::http::SignInput in{.method = req.method,
                                 .path = req.path,
                                 .params = {},
                                 .content_type = req.get_header_value("Content-Type"),
                                 .body = req.body,
                                 .expires = expires,
                                 .access_key = access_key};
    // The three signing parameters are left out of the text that gets signed; every other query
    // parameter is part of it.
    for (const auto& [k, v] : req.params) {
      if (k != kAccessKeyParam && k != kSignatureParam && k != kExpiresParam) in.params.emplace(k, v);
    }
    const std::string want = internal::http::Signature(internal::http::SignedText(in), secret->second);
    const std::string got = req.get_param_value(std::string(kSignatureParam));
    // Compared in constant time once the lengths agree.
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
      *why = "signature mismatch";
      return kBadSignature;
    }
    return 0;
  }

  // Runs an open-API call: log, faults, signature, then `op`.
  void Api(const httplib::Request& req, httplib::Response& res, const std::function<StoreReply()>& op) {
    // Logged before faults and the signature, so refused and faulted calls appear in /_log too.
    Record(req);
    std::optional<Fault> fault = TakeFault(req);
    if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    // A fault with a body short-circuits everything: no signature check and no store call.
    if (fault && fault->body) {
      res.status = fault->status > 0 ? fault->status : 200;
      res.set_content(*fault->body, "application/json");
      return;
    }
    const bool drop_code = fault && fault->drop_code;
    std::string why;
    if (int code = CheckSignature(req, &why); code != 0) {
      Reply(res, code, why, nullptr, drop_code, code == kMissingSignature ? 401 : 403);
    } else {
      StoreReply r;
      // Only JSON errors from op, such as a body that fails to parse, become kBadRequest; other
      // exceptions go to the exception handler.
      try {
        r = op();
      } catch (const Json::exception& e) {
        r = {kBadRequest, e.what(), nullptr};
      }
      Reply(res, r.code, r.message, r.data, drop_code);
    }
    // Applied last so it overrides the status of both refusals and successes.
    if (fault && fault->status > 0) res.status = fault->status;
  }

  void Download(const httplib::Request& req, httplib::Response& res) {
    // Counted before the fault delay and the file checks, so even error replies show up as in
    // flight until they finish.
    Record(req);
    // Handed to the body's releaser below, which runs once the reply is done.
    auto counted = std::make_shared<InFlight>(this);
    // Ranges are answered here; httplib must not cut the body a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::optional<Fault> fault = TakeFault(req);
    if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    // A faulted download stops here, before the path is checked or the file is opened.
    if (fault && fault->status > 0) {
      res.status = fault->status;
      if (fault->body) res.set_content(*fault->body, "text/plain");
      return;
    }
    const std::string rel = req.matches[1].str();
    if (!SafeRelative(rel)) {
      res.status = 400;
      return;
    }
    int fd = ::open((files_dir + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res.status = 404;
      return;
    }
    // Shared with the provider so the descriptor stays open until httplib discards the reply's
    // body.
    auto file = std::make_shared<kit::fsx::UniqueFd>(fd);
    struct stat st {};
    // Directories and other non-regular files are reported as missing.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      res.status = 404;
      return;
    }
    const long long size = st.st_size;
    const bool ranges = !(fault && fault->no_ranges);
    long long offset = 0;
    long long length = size;
    res.status = 200;
    // httplib would announce byte ranges on its own; say so either way.
    res.set_header("Accept-Ranges", ranges ? "bytes" : "none");
    // Validators, so that a client resumes only the file it began.
    const bool no_etag = fault && fault->no_etag;
    // An ETag the fault supplies, strong or weak, is announced as it stands.
    const std::string etag = no_etag ? "" : fault && fault->etag ? *fault->etag : ETagOf(st);
    const std::string modified = HttpDate(st.st_mtim.tv_sec);
    if (!no_etag) res.set_header("ETag", etag);
    res.set_header("Last-Modified", modified);
    // Lenient on purpose, as many servers are: a weak tag or a date in
    // If-Range is taken as a match too, so a client that resumes under
    // either can be caught splicing two versions of a file.
    const std::string if_range = req.get_header_value("If-Range");
    const bool same_file = if_range.empty() || (!etag.empty() && if_range == etag) || if_range == modified ||
                           (fault && fault->ignore_if_range);
    // range_from_zero ignores the requested range, but only when a Range header is present.
    if (ranges && same_file && fault && fault->range_from_zero && req.has_header("Range")) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size));
    } else if (ranges && same_file) {
      // A malformed Range header is ignored and the whole file is sent with 200.
      if (auto range = ParseRange(req.get_header_value("Range")); req.has_header("Range") && range) {
        if (range->first >= size) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        // With a size of 100, "bytes=90-200" is clipped to 90-99: offset 90, length 10,
        // Content-Range "bytes 90-99/100".
        long long last = range->second < 0 || range->second >= size ? size - 1 : range->second;
        offset = range->first;
        length = last - offset + 1;
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/" + std::to_string(size));
      }
    }
    // Reached only for an empty file answered whole, because any range on an empty file gets 416
    // above.
    if (length == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    const long long cut = fault ? fault->cut_after : -1;
    const long long throttle = fault ? fault->throttle : 0;
    const bool corrupt = fault && fault->corrupt;
    auto sent = std::make_shared<long long>(0);
    // Writes the next piece from `at` of the reply's bytes; false once none is left.
    auto provide = [file, offset, length, cut, throttle, corrupt, sent, counted](size_t at, size_t want,
                                                                                 httplib::DataSink& sink) {
      size_t n = std::min({want, kChunk, static_cast<size_t>(length) - std::min(at, static_cast<size_t>(length))});
      if (n == 0) return false;
      if (throttle > 0) {
        // About a tenth of the rate every 100 ms: a throttle of 5000 writes at most 500 bytes per
        // tick.
        n = std::min<size_t>(n, std::max<long long>(throttle / 10, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (cut >= 0) {
        if (*sent >= cut) return false;
        // Trims the piece so the total never passes cut; once cut is reached the provider returns
        // false and the body ends short.
        n = std::min<size_t>(n, static_cast<size_t>(cut - *sent));
      }
      std::vector<char> buf(n);
      ssize_t got = ::pread(file->get(), buf.data(), n, static_cast<off_t>(offset + at));
      if (got <= 0) return false;
      if (corrupt) {
        for (ssize_t i = 0; i < got; ++i) buf[i] = static_cast<char>(~buf[i]);
      }
      *sent += got;
      // Released before the last write, as the InFlight comment requires.
      if (*sent >= length) counted->Release();
      return sink.write(buf.data(), static_cast<size_t>(got));
    };
    if (fault && fault->no_length) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [provide, sent, length](size_t, httplib::DataSink& sink) {
            if (*sent >= length) {
              sink.done();
              return true;
            }
            return provide(static_cast<size_t>(*sent), kChunk, sink);
          },
          [counted](bool) {});
      return;
    }
    res.set_content_provider(static_cast<size_t>(length), "application/octet-stream", provide, [counted](bool) {});
  }

  void Control(const httplib::Request& req, httplib::Response& res) {
    // Parse errors and values of the wrong type throw to the exception handler, as does an invalid
    // path regex.
    Json in = Json::parse(req.body.empty() ? "{}" : req.body);
    std::lock_guard lock(mu);
    if (in.value("clear", false)) {
      faults.clear();
    } else {
      Fault f;
      f.path = std::regex(in.value("path", ".*"));
      f.method = in.value("method", "");
      f.status = in.value("status", 0);
      if (in.contains("body")) f.body = in["body"].get<std::string>();
      f.drop_code = in.value("drop_code", false);
      f.cut_after = in.value("cut_after", -1LL);
      f.no_ranges = in.value("no_ranges", false);
      f.range_from_zero = in.value("range_from_zero", false);
      if (in.contains("etag")) f.etag = in["etag"].get<std::string>();
      f.no_etag = in.value("no_etag", false);
      f.ignore_if_range = in.value("ignore_if_range", false);
      f.no_length = in.value("no_length", false);
      f.corrupt = in.value("corrupt", false);
      f.delay_ms = in.value("delay_ms", 0);
      f.throttle = in.value("throttle", 0LL);
      f.times = in.value("times", -1);
      // New faults go after the existing ones, so an earlier fault that matches the same request
      // takes precedence.
      faults.push_back(std::move(f));
    }
    res.set_content("{}", "application/json");
  }
};

Server::Server(Json seed, std::string files_dir)
    : state_(std::make_unique<State>(std::move(seed), std::move(files_dir))) {
  State* s = state_.get();
  httplib::Server& http = s->http;
  // Sets the size of the thread pool, which is also the most requests, held downloads included,
  // that can be in progress at once.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // Any exception a handler lets through becomes code 50000 with HTTP 500, and the envelope
    // keeps its code.
    Reply(res, 50000, what, nullptr, false, 500);
  });
  // The capture group is the object name that the Store looks up.
  const std::string object = "/cmdb_resource/object/([^/]+)/instance";
  http.Post(object + "/_search", [s](const httplib::Request& req, httplib::Response& res) {
    // Json::parse runs inside op, so a bad body is answered as kBadRequest by Api.
    s->Api(req, res, [&] { return s->store.Search(req.matches[1].str(), Json::parse(req.body)); });
  });
  http.Post(object, [s](const httplib::Request& req, httplib::Response& res) {
    s->Api(req, res, [&] { return s->store.Create(req.matches[1].str(), Json::parse(req.body)); });
  });
  http.Put(object + "/([^/]+)", [s](const httplib::Request& req, httplib::Response& res) {
    s->Api(req, res,
           [&] { return s->store.Update(req.matches[1].str(), req.matches[2].str(), Json::parse(req.body)); });
  });
  // Everything after /download/ is the relative path that Download checks with SafeRelative.
  http.Get("/download/(.*)", [s](const httplib::Request& req, httplib::Response& res) { s->Download(req, res); });
  http.Post("/_fault", [s](const httplib::Request& req, httplib::Response& res) { s->Control(req, res); });
  http.Get("/_log", [s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s->mu);
    res.set_content(s->log.dump(), "application/json");
  });
  http.Delete("/_log", [s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s->mu);
    s->log = Json::array();
    res.set_content("{}", "application/json");
  });
  http.Get("/_downloads", [s](const httplib::Request& req, httplib::Response& res) { s->Downloads(req, res); });
  http.Post("/_downloads", [s](const httplib::Request& req, httplib::Response& res) { s->Downloads(req, res); });
  http.Get("/_state", [s](const httplib::Request&, httplib::Response& res) {
    // Returns the store's own copy, taken under the store's lock.
    res.set_content(s->store.Dump().dump(), "application/json");
  });
  // Requests no route serves are logged too (registered last: routes match in order).
  auto unknown = [s](const httplib::Request& req, httplib::Response& res) {
    s->Record(req);
    res.status = 404;
  };
  http.Get(".*", unknown);
  http.Post(".*", unknown);
  http.Put(".*", unknown);
  http.Delete(".*", unknown);
}

// Stopping first wakes any held download threads before State and its thread pool are destroyed.
Server::~Server() { Stop(); }

kit::gerr::Result<int> Server::Bind(const std::string& host, int port) {
  if (port == 0) {
    // httplib returns the port it picked, or a value below 1 on failure.
    int bound = state_->http.bind_to_any_port(host);
    if (bound <= 0) return kit::gerr::Fail("cannot listen on " + host);
    return bound;
  }
  if (!state_->http.bind_to_port(host, port)) {
    return kit::gerr::Fail("cannot listen on " + host + ":" + std::to_string(port));
  }
  return port;
}

// Blocks, serving on the socket Bind opened, until Stop.
void Server::Run() { state_->http.listen_after_bind(); }

void Server::Stop() {
  {
    std::lock_guard lock(state_->downloads_mu);
    // Clearing the hold lets downloads waiting in InFlight go on instead of keeping their threads
    // for up to a minute.
    state_->hold_until = 0;
    state_->downloads_cv.notify_all();
  }
  state_->http.stop();
}

}  // namespace tools::repository
