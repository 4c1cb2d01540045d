#include "vesk_sdk/name_service/mock_scan.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "vesk_sdk/common/utf8.h"

namespace vesk_sdk::name_service {
namespace {

// Containers nested deeper than this inside a skipped value are left to the
// full reader (whose own limit is far above it).
constexpr int kMaxDepth = 32;
// Integers of more digits may be out of range: left to the full reader.
constexpr std::ptrdiff_t kMaxDigits = 18;

// Bytes that end a run of plain ASCII in a string: its closing quote, an
// escape, a control byte (an error; the terminating NUL of the content is
// one), and the first byte of a multi-byte character (checked on its own).
constexpr bool StopsString(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 256; ++c) stop[c] = StopsString(static_cast<unsigned char>(c));
  return stop;
}();

// The offset of the first byte of the eight (read in memory order) that
// stops a string, or 8 when none does.
unsigned FirstStringStop(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  if constexpr (std::endian::native != std::endian::little) {
    unsigned i = 0;
    while (i < 8 && !kStringStop[static_cast<unsigned char>(p[i])]) ++i;
    return i;
  } else {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The high bit of each byte below n, or equal to c (the lowest marked
    // byte is exact; marks above a true one may be false, and are not looked at).
    auto below = [w](std::uint64_t n) { return (w - kOnes * n) & ~w & kHigh; };
    auto equal = [w, &below](std::uint64_t c) {
      const std::uint64_t x = w ^ (kOnes * c);
      return (x - kOnes) & ~x & kHigh;
    };
    const std::uint64_t marks = below(0x20) | equal('"') | equal('\\') | (w & kHigh);
    return marks == 0 ? 8 : static_cast<unsigned>(std::countr_zero(marks)) / 8;
  }
}

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// A host as read: views of the content, tags kept aside in the scanner.
struct HostView {
  std::string_view ip;
  std::uint32_t port = 0;
  std::uint32_t weight = 0;
  std::size_t first_tag = 0;
  std::size_t tag_count = 0;
};

// The keys of each record, in the order of its array form.
constexpr std::array<std::string_view, 5> kServiceKeys = {"id", "service_name", "hosts", "ctime", "mtime"};
constexpr std::array<std::string_view, 4> kHostKeys = {"ip", "tag", "port", "weight"};

struct ServiceView {
  std::string_view id;
  std::string_view name;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
};

// Every step answers false where the full reader would report an error or
// where this reader does not follow (escapes, fractions, deep nesting); the
// whole scan then answers nothing.
//
// The bytes in reach (all the content, or a window on a file) are followed by
// a NUL that ends every loop: it is neither white space, nor a digit, nor a
// byte a string may hold, so reading stops there. A file is read a window at
// a time, one service after another: a service cut by the window's end fails,
// and is read again once the window holds more of the file (every service
// ends with a bracket, so a cut one never passes).
class Scanner {
 public:
  Scanner(const std::string& text, std::optional<std::string_view> only)
      : p_(text.c_str()), end_(text.c_str() + text.size()), only_(only), eof_(true) {}
  Scanner(int fd, std::size_t window, std::optional<std::string_view> only)
      : only_(only), fd_(fd), window_(std::max<std::size_t>(window, 1) + 1) {
    p_ = end_ = window_.data();
  }

  bool Run(std::vector<MockService>& services) {
    if (!TopTake('[')) return false;
    if (TopTake(']')) return AtEnd();
    do {
      if (!TopService(services)) return false;
    } while (TopTake(','));
    return TopTake(']') && AtEnd();
  }

 private:
  // Take() between the services, where the window may have to move on.
  bool TopTake(char c) { return SkipSpaceToMore() && Take(c); }
  bool AtEnd() { return SkipSpaceToMore() && p_ == end_; }

  // White space, across windows until a byte that is not (or the end).
  // False when the file cannot be read.
  bool SkipSpaceToMore() {
    SkipSpace();
    while (p_ == end_ && !eof_) {
      if (!Refill(p_)) return false;
      SkipSpace();
    }
    return true;
  }

  bool TopService(std::vector<MockService>& services) {
    for (;;) {
      const char* start = p_;
      if (Service(services)) return true;
      if (eof_ || !Refill(start)) return false;
    }
  }

  // Moves the bytes from `keep` on to the window's start, grows the window
  // when they fill it, and reads more of the file after them. False when the
  // file cannot be read (the full reader then says why).
  bool Refill(const char* keep) {
    const auto kept = static_cast<std::size_t>(end_ - keep);
    std::memmove(window_.data(), keep, kept);
    if (kept == window_.size() - 1) window_.resize(2 * kept + 1);
    char* data = window_.data();
    ssize_t n = 0;
    do {
      n = ::read(fd_, data + kept, window_.size() - 1 - kept);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    eof_ = n == 0;
    p_ = data;
    end_ = data + kept + n;
    data[kept + static_cast<std::size_t>(n)] = '\0';
    return true;
  }

  bool Service(std::vector<MockService>& services) {
    hosts_.clear();
    tags_.clear();
    ServiceView s;
    SkipSpace();
    if (!(At('{') ? ServiceObject(s) : ServiceArray(s))) return false;
    if (!only_ || (services.empty() && s.name == *only_)) services.push_back(Materialize(s));
    return true;
  }

  bool ServiceObject(ServiceView& s) {
    return ObjectRecord(kServiceKeys, /*depth=*/2, [&](int field) {
      switch (field) {
        case 0: return String(s.id);
        case 1: return String(s.name);
        case 2: return Hosts();
        case 3: return I64(s.ctime);
        default: return I64(s.mtime);
      }
    });
  }

  bool ServiceArray(ServiceView& s) {
    return Take('[') && String(s.id) && Take(',') && String(s.name) && Take(',') && Hosts() && Take(',') &&
           I64(s.ctime) && Take(',') && I64(s.mtime) && Take(']');
  }

  bool Hosts() {
    return Take('[') && Elements(']', [&] {
             HostView h;
             SkipSpace();
             if (!(At('{') ? HostObject(h) : HostArray(h))) return false;
             hosts_.push_back(h);
             return true;
           });
  }

  bool HostObject(HostView& h) {
    return ObjectRecord(kHostKeys, /*depth=*/4, [&](int field) {
      switch (field) {
        case 0: return String(h.ip);
        case 1: return Tags(h);
        case 2: return U32(h.port);
        default: return U32(h.weight);
      }
    });
  }

  // A record written as an object (its opening brace next): every key of
  // `names` once, each value read by `field(index)`; other keys skipped.
  // `depth` containers are open around it.
  template <std::size_t N, class F>
  bool ObjectRecord(const std::array<std::string_view, N>& names, int depth, F&& field) {
    ++p_;
    unsigned seen = 0;
    return Elements('}',
                    [&] {
                      int f = -1;
                      if (!Key(names, f) || !Take(':')) return false;
                      if (f < 0) return Skip(depth);
                      return Once(seen, f) && field(f);
                    }) &&
           seen == (1u << N) - 1;
  }

  bool HostArray(HostView& h) {
    return Take('[') && String(h.ip) && Take(',') && Tags(h) && Take(',') && U32(h.port) && Take(',') &&
           U32(h.weight) && Take(']');
  }

  // Tags are kept only when every service is (a lookup does not use them).
  bool Tags(HostView& h) {
    h.first_tag = tags_.size();
    h.tag_count = 0;
    return Take('[') && Elements(']', [&] {
             std::string_view tag;
             if (!String(tag)) return false;
             if (!only_) tags_.push_back(tag);
             ++h.tag_count;
             return true;
           });
  }

  MockService Materialize(const ServiceView& s) const {
    MockService service;
    service.id = s.id;
    service.service_name = s.name;
    service.ctime = s.ctime;
    service.mtime = s.mtime;
    service.hosts.reserve(hosts_.size());
    for (const HostView& h : hosts_) {
      MockHost& host = service.hosts.emplace_back();
      host.ip = h.ip;
      host.port = h.port;
      host.weight = h.weight;
      if (!only_) host.tag.assign(tags_.begin() + h.first_tag, tags_.begin() + h.first_tag + h.tag_count);
    }
    return service;
  }

  // After an opening bracket: values separated by commas up to `close`.
  template <class F>
  bool Elements(char close, F&& element) {
    if (Take(close)) return true;
    do {
      if (!element()) return false;
    } while (Take(','));
    return Take(close);
  }

  // A key of the record seen for the first time.
  static bool Once(unsigned& seen, int field) {
    const unsigned bit = 1u << field;
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  // A key: the index of the name in `names` that it equals, or -1.
  template <std::size_t N>
  bool Key(const std::array<std::string_view, N>& names, int& field) {
    SkipSpace();
    if (*p_ != '"') return false;
    // Most keys are a name written plainly, told by their first letter.
    const auto left = static_cast<std::size_t>(end_ - p_);
    for (std::size_t f = 0; f < N; ++f) {
      const std::string_view name = names[f];
      if (p_[1] == name[0] && left > name.size() + 1 && std::memcmp(p_ + 1, name.data(), name.size()) == 0 &&
          p_[name.size() + 1] == '"') {
        p_ += name.size() + 2;
        field = static_cast<int>(f);
        return true;
      }
    }
    std::string_view key;
    if (!String(key)) return false;
    field = -1;
    for (std::size_t f = 0; f < N; ++f) {
      if (key == names[f]) field = static_cast<int>(f);
    }
    return true;
  }

  // A string without escapes: a view of the content.
  bool String(std::string_view& out) {
    if (!Take('"')) return false;
    const char* const start = p_;
    const char* p = p_;
    for (;;) {
      if (end_ - p >= 8) {
        const unsigned plain = FirstStringStop(p);
        p += plain;
        if (plain == 8) continue;
      } else {
        while (!kStringStop[static_cast<unsigned char>(*p)]) ++p;
      }
      if (*p == '"') break;
      if (static_cast<unsigned char>(*p) < 0x80) return false;  // an escape or a control byte
      const std::size_t len = common::Utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end_ - p)));
      if (len == 0) return false;
      p += len;
    }
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    p_ = p + 1;
    return true;
  }

  // An integer written without fraction or exponent, of at most kMaxDigits digits.
  bool Integer(bool& negative, std::uint64_t& magnitude) {
    SkipSpace();
    const char* p = p_;
    negative = *p == '-';
    if (negative) ++p;
    if (!IsDigit(*p)) return false;
    const char* const start = p;
    std::uint64_t value = 0;
    if (*p == '0') {
      ++p;
    } else {
      while (IsDigit(*p)) value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
    }
    p_ = p;
    magnitude = value;
    return p - start <= kMaxDigits && *p != '.' && *p != 'e' && *p != 'E';
  }

  bool I64(std::int64_t& out) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!Integer(negative, magnitude)) return false;
    out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  bool U32(std::uint32_t& out) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!Integer(negative, magnitude) || negative || magnitude > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    out = static_cast<std::uint32_t>(magnitude);
    return true;
  }

  // Any JSON value, checked and dropped; `depth` containers are open around it.
  bool Skip(int depth) {
    SkipSpace();
    switch (*p_) {
      case '"': {
        std::string_view ignored;
        return String(ignored);
      }
      case '{':
        if (depth >= kMaxDepth) return false;
        ++p_;
        return Elements('}', [&] {
          std::string_view key;
          return String(key) && Take(':') && Skip(depth + 1);
        });
      case '[':
        if (depth >= kMaxDepth) return false;
        ++p_;
        return Elements(']', [&] { return Skip(depth + 1); });
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  // A number as JSON writes it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    if (At('-')) ++p_;
    if (!IsDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      Digits();
    }
    if (At('.')) {
      ++p_;
      if (!Digits()) return false;
    }
    if (At('e') || At('E')) {
      ++p_;
      if (At('+') || At('-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  // One or more digits.
  bool Digits() {
    const char* start = p_;
    while (IsDigit(*p_)) ++p_;
    return p_ != start;
  }

  bool Word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  void SkipSpace() {
    // Most bytes are above the space: one comparison for them.
    const char* p = p_;
    while (static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    p_ = p;
  }
  bool At(char c) const { return *p_ == c; }
  // After white space, the byte `c`, taken.
  bool Take(char c) {
    if (*p_ != c) SkipSpace();
    if (!At(c)) return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  const std::optional<std::string_view> only_;
  bool eof_ = false;                    // the bytes in reach are all there is
  int fd_ = -1;                         // the file read, if any
  std::vector<char> window_;            // its bytes in reach, and the NUL after them
  std::vector<HostView> hosts_;         // of the service being read
  std::vector<std::string_view> tags_;  // of those hosts, when kept
};

}  // namespace

std::optional<std::vector<MockService>> ScanMockServices(const std::string& content,
                                                         std::optional<std::string_view> only) {
  // Bytes outside strings must be ASCII anyway; strings check their own.
  std::vector<MockService> services;
  if (!Scanner(content, only).Run(services)) return std::nullopt;
  return services;
}

std::optional<std::vector<MockService>> ScanMockFile(int fd, std::optional<std::string_view> only, std::size_t window) {
  std::vector<MockService> services;
  if (!Scanner(fd, window, only).Run(services)) return std::nullopt;
  return services;
}

}  // namespace vesk_sdk::name_service
