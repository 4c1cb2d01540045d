#include "internal/download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "internal/http/curl.h"
#include "kit/fsx/fsx.h"
#include "kit/fsx/unique_fd.h"
#include "kit/path/path.h"
#include "kit/task/task.h"

namespace internal::download {
namespace {

using internal::http::CurlPtr;
using kit::gerr::Error;

// A stalled connection is given up after this long without a byte.
constexpr long kStallSeconds = 300;
constexpr long kConnectSeconds = 60;

Error StatusError(long code) {
  return Error("server returned " + std::to_string(code) + " " + std::string(internal::http::StatusText(code)));
}

bool IsSuccess(long code) { return code >= 200 && code < 300; }

// What the headers of the last response (after redirects) said.
struct Headers {
  bool accept_ranges = false;
  int64_t range_start = -1;  // the "S" of "bytes S-E/T", when present
  int64_t range_total = -1;  // the "/T" of Content-Range, when present
  std::string etag;
  std::string last_modified;

  // What identifies this version of the file: the ETag, else Last-Modified.
  std::string Validator() const { return etag.empty() ? last_modified : etag; }
};

// Whether `validator` is a strong entity tag ("..." without the W/ of a weak
// one). Only a strong tag promises the same bytes: a weak tag or a
// modification time (of one-second resolution) may stay the same across a
// change, and a part continued under it may be spliced onto another file.
bool IsStrongETag(std::string_view validator) {
  return validator.size() >= 2 && validator.front() == '"' && validator.back() == '"';
}

// A whole non-negative decimal number, or -1.
int64_t ParseCount(std::string_view s) {
  int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= 0 ? v : -1;
}

bool HeaderIs(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         strncasecmp(line.data(), name.data(), name.size()) == 0;
}

std::string_view HeaderValue(std::string_view line) {
  line.remove_prefix(line.find(':') + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* h = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    *h = Headers{};
  } else if (HeaderIs(line, "Accept-Ranges")) {
    h->accept_ranges = strncasecmp(HeaderValue(line).data(), "bytes", 5) == 0;
  } else if (HeaderIs(line, "Content-Range")) {
    std::string_view v = HeaderValue(line);
    size_t slash = v.rfind('/');
    if (slash != std::string_view::npos && v.substr(slash + 1) != "*") h->range_total = ParseCount(v.substr(slash + 1));
    if (v.starts_with("bytes ")) {
      std::string_view span = v.substr(6, slash == std::string_view::npos ? std::string_view::npos : slash - 6);
      h->range_start = ParseCount(span.substr(0, span.find('-')));
    }
  } else if (HeaderIs(line, "ETag")) {
    h->etag = std::string(HeaderValue(line));
  } else if (HeaderIs(line, "Last-Modified")) {
    h->last_modified = std::string(HeaderValue(line));
  }
  return size * count;
}

class Transfer {
 public:
  Transfer(std::string dest, std::string url) : dest_(std::move(dest)), url_(std::move(url)) {}

  std::atomic<int64_t> total{0};
  std::atomic<int64_t> completed{0};

  std::optional<Error> Run() {
    if (auto made = kit::fsx::MakeDirs(kit::path::Dir(dest_), 0755); !made) return made.error();
    struct stat st {};
    int64_t resume_from = 0;
    if (::stat(dest_.c_str(), &st) == 0) {
      auto head = Head();
      if (head.err) return head.err;
      // A refused HEAD tells nothing about the file: it is fetched whole.
      if (!head.refused) {
        if (head.size >= 0) total = head.size;
        const int64_t local = st.st_size;
        // Only bytes of the version the server has now are kept; a file
        // longer than the server's is not a prefix of it.
        if (head.size >= 0 && !head.validator.empty() && KeptValidator() == head.validator) {
          if (local == head.size) {
            completed = local;
            return std::nullopt;
          }
          if (local < head.size && head.ranges && IsStrongETag(head.validator)) {
            resume_from = local;
            validator_ = head.validator;
          }
        }
      }
    }
    auto got = Get(resume_from);
    // A 206 that is not the range asked for: its bytes are not appended;
    // the whole file is fetched instead.
    if (restart_whole_) {
      restart_whole_ = false;
      got = Get(0);
    }
    return got;
  }

 private:
  struct HeadResult {
    std::optional<Error> err;  // the request failed
    bool refused = false;      // answered with a status other than a success
    int64_t size = -1;         // -1: not announced
    bool ranges = false;
    std::string validator;
  };

  // The validator kept beside the file; empty when there is none.
  std::string KeptValidator() const {
    auto kept = kit::fsx::ReadFile(ValidatorPath(dest_));
    return kept ? *kept : std::string();
  }

  CurlPtr NewRequest(Headers* headers, char* errbuf) {
    CurlPtr curl = internal::http::NewHandle();
    if (!curl) return curl;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, headers);
    internal::http::ApplyProxyFromEnvironment(c, url_);
    return curl;
  }

  static Error CurlError(CURLcode rc, const char* errbuf) {
    return Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }

  HeadResult Head() {
    HeadResult out;
    Headers headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlPtr curl = NewRequest(&headers, errbuf);
    if (!curl) {
      out.err = Error("cannot create an HTTP client");
      return out;
    }
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
      out.err = CurlError(rc, errbuf);
      return out;
    }
    long code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
    if (!IsSuccess(code)) {
      out.refused = true;
      return out;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    out.size = length;
    out.ranges = headers.accept_ranges;
    out.validator = headers.Validator();
    return out;
  }

  // Opens the destination once the answer is known: appended to for a 206
  // answer to our range, emptied for any other success.
  std::optional<Error> Open(long code, const Headers& headers, curl_off_t length) {
    if (code == 206 && headers.range_start != resume_from_) {
      restart_whole_ = true;
      return Error("the server answered a different range (from " + std::to_string(headers.range_start) +
                   ") than the one asked for (from " + std::to_string(resume_from_) + ")");
    }
    // A server that ignored If-Range may send a piece of another version;
    // its tag tells.
    if (code == 206 && resume_from_ > 0 && !headers.etag.empty() && headers.etag != validator_) {
      restart_whole_ = true;
      return Error("the server answered the range with another version of the file (" + headers.etag + ", not " +
                   validator_ + ")");
    }
    const bool append = resume_from_ > 0 && code == 206;
    // Starting anew, the record of the earlier version goes before the file
    // is emptied, and the new one is written once it is: a record never
    // stands beside bytes of another version.
    const std::string record = ValidatorPath(dest_);
    if (!append && ::unlink(record.c_str()) != 0 && errno != ENOENT) {
      return kit::fsx::PosixError("remove", record, errno);
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_.Reset(::open(dest_.c_str(), flags, 0644));
    if (!fd_.valid()) return kit::fsx::PosixError("open", dest_, errno);
    if (!append && !headers.Validator().empty()) {
      if (auto kept = kit::fsx::WriteFileAtomic(record, headers.Validator(), 0644); !kept) return kept.error();
    }
    const int64_t base = append ? resume_from_ : 0;
    completed = base;
    if (append && headers.range_total >= 0) {
      total = headers.range_total;
    } else if (length >= 0) {
      total = base + length;
    }
    return std::nullopt;
  }

  static size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->fd_.valid()) {
      long code = 0;
      curl_easy_getinfo(t->curl_, CURLINFO_RESPONSE_CODE, &code);
      if (!IsSuccess(code)) return 0;  // the status is reported after perform
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (auto err = t->Open(code, *t->headers_, length)) {
        t->write_error_ = err;
        return 0;
      }
    }
    if (auto written = kit::fsx::WriteAll(t->fd_.get(), std::string_view(data, n), t->dest_); !written) {
      t->write_error_ = written.error();
      return 0;
    }
    t->completed += static_cast<int64_t>(n);
    return n;
  }

  std::optional<Error> Get(int64_t resume_from) {
    resume_from_ = resume_from;
    write_error_.reset();
    Headers headers;
    headers_ = &headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlPtr curl = NewRequest(&headers, errbuf);
    if (!curl) return Error("cannot create an HTTP client");
    curl_ = curl.get();
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    // A plain Range header: libcurl's own resume would fail on a 200 answer
    // instead of letting us restart the file.
    const std::string range = std::to_string(resume_from) + "-";
    internal::http::SlistPtr if_range;
    if (resume_from > 0) {
      curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
      // The file may have changed since it was looked at: then the server
      // answers with the whole new file, not a piece of it.
      if (!validator_.empty()) {
        if_range.reset(curl_slist_append(nullptr, ("If-Range: " + validator_).c_str()));
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, if_range.get());
      }
    }
    CURLcode rc = curl_easy_perform(curl_);
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (restart_whole_) return write_error_;
    if (write_error_) return write_error_;
    if (code != 0 && !IsSuccess(code)) return StatusError(code);
    if (rc != CURLE_OK) return CurlError(rc, errbuf);
    if (!fd_.valid()) {  // a success with an empty body
      curl_off_t length = -1;
      curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (auto err = Open(code, headers, length)) return err;
    }
    if (fd_.Close() != 0) return kit::fsx::PosixError("close", dest_, errno);
    if (total == 0) total = completed.load();
    // A body shorter or longer than announced is not the file.
    if (completed.load() != total.load()) {
      return Error("downloaded " + std::to_string(completed.load()) + " bytes of " + dest_ + ", expected " +
                   std::to_string(total.load()));
    }
    return std::nullopt;
  }

  std::string dest_;
  std::string url_;
  std::string validator_;  // of the first answer; sent as If-Range when resuming
  bool restart_whole_ = false;
  int64_t resume_from_ = 0;
  kit::fsx::UniqueFd fd_;
  CURL* curl_ = nullptr;
  Headers* headers_ = nullptr;
  std::optional<Error> write_error_;
};

std::optional<Error> CheckAddress(const std::string& url) {
  internal::http::GlobalInit();
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::optional<Error> err;
  if (rc != CURLUE_OK) {
    err = Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? scheme : "";
    curl_free(scheme);
    if (s != "http" && s != "https") err = Error("unsupported protocol scheme \"" + s + "\"");
  }
  curl_url_cleanup(u);
  return err;
}

}  // namespace

std::string ValidatorPath(const std::string& dest) { return dest + ".validator"; }

kit::gerr::Result<void> RemoveDownload(const std::string& dest) {
  for (const std::string& path : {ValidatorPath(dest), dest}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return kit::gerr::Fail(kit::fsx::PosixError("remove", path, errno));
  }
  return {};
}

void Downloader::Download(const std::string& dest, const std::string& url, const ProgressFunc& progress,
                          const DoneFunc& done) {
  if (auto err = CheckAddress(url)) {
    done("", 0, 0, err);
    return;
  }
  Transfer transfer(dest, url);
  std::mutex mu;  // guards finished
  std::condition_variable cv;
  bool finished = false;
  std::optional<Error> result;
  auto worker = kit::task::Task::Start(kit::ctx::Background(), [&](const kit::ctx::Context&) {
    std::optional<Error> r = transfer.Run();
    std::lock_guard lock(mu);
    result = std::move(r);
    finished = true;
    cv.notify_all();
  });
  if (!worker) {
    done(dest, 0, 0, worker.error());
    return;
  }
  {
    std::unique_lock lock(mu);
    auto next = std::chrono::steady_clock::now() + tick_;
    while (!cv.wait_until(lock, next, [&] { return finished; })) {
      lock.unlock();
      if (progress) progress(transfer.total.load(), transfer.completed.load());
      lock.lock();
      next = std::max(next + tick_, std::chrono::steady_clock::now());
    }
  }
  worker->Join();
  done(dest, transfer.total.load(), transfer.completed.load(), result);
}

}  // namespace internal::download
