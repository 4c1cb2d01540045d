#include "kit/http/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace kit::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A parameter value: a quoted string (backslash escapes '"' and '\') or a
// bare token.
std::string ParamValue(std::string_view v) {
  v = Trim(v);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
    out += v[i];
  }
  return out;
}

// "type; a=1; b=\"x;y\"" split at the semicolons outside quotes.
std::vector<std::string_view> SplitParams(std::string_view value) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t begin = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (quoted && value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && value[i] == ';') {
      out.push_back(value.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  out.push_back(value.substr(begin));
  return out;
}

// The value of parameter `name` of a header value "type; k=v; ..." when its
// type is `type`.
std::optional<std::string> Param(std::string_view header_value, std::string_view type, std::string_view name) {
  auto params = SplitParams(header_value);
  if (!EqualsIgnoreCase(Trim(params.front()), type)) return std::nullopt;
  for (size_t i = 1; i < params.size(); ++i) {
    auto eq = params[i].find('=');
    if (eq != std::string_view::npos && EqualsIgnoreCase(Trim(params[i].substr(0, eq)), name))
      return ParamValue(params[i].substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  auto boundary = Param(content_type, "multipart/form-data", "boundary");
  if (!boundary || boundary->empty() || boundary->size() > MultipartParser::kMaxBoundaryBytes) return std::nullopt;
  return boundary;
}

MultipartParser::MultipartParser(std::string boundary, httplib::MultipartContentHeader on_header,
                                 httplib::ContentReceiver on_content, size_t buffer_size)
    : dash_boundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      on_header_(std::move(on_header)),
      on_content_(std::move(on_content)) {
  buf_.reserve(buffer_size_ + (64 << 10));
}

bool MultipartParser::Feed(const char* data, size_t n) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kDone) return true;  // the epilogue
  buf_.append(data, n);
  if (buf_.size() - start_ >= buffer_size_) Process(false);
  return state_ != State::kFailed;
}

bool MultipartParser::Finish() {
  if (state_ != State::kFailed && state_ != State::kDone) Process(true);
  return state_ == State::kDone;
}

void MultipartParser::Process(bool at_end) {
  bool more = true;
  while (more) {
    switch (state_) {
      case State::kPreamble: more = SkipPreamble(at_end); break;
      case State::kAfterDelimiter: more = AfterDelimiter(at_end); break;
      case State::kHeaders: more = ReadHeaderLine(at_end); break;
      case State::kContent: more = ReadContent(at_end); break;
      case State::kDone:
        start_ = buf_.size();
        more = false;
        break;
      case State::kFailed: more = false; break;
    }
  }
  if (state_ == State::kFailed) {
    buf_.clear();
    buf_.shrink_to_fit();
    start_ = 0;
    return;
  }
  // What is left is shorter than a delimiter or a header line in the making.
  buf_.erase(0, start_);
  start_ = 0;
}

bool MultipartParser::SkipPreamble(bool at_end) {
  const std::string_view pending = Pending();
  const size_t pos = pending.find(dash_boundary_);
  if (pos == std::string_view::npos) {
    if (at_end) Fail();
    // Keep what could be the start of the first delimiter.
    if (pending.size() >= dash_boundary_.size()) start_ += pending.size() - (dash_boundary_.size() - 1);
    return false;
  }
  start_ += pos + dash_boundary_.size();
  state_ = State::kAfterDelimiter;
  return true;
}

bool MultipartParser::AfterDelimiter(bool at_end) {
  std::string_view pending = Pending();
  // Blanks may pad a delimiter before its line end. They are consumed as
  // they are seen, so none is looked at twice, and only so many are taken.
  const size_t blanks = std::min(pending.find_first_not_of(" \t"), pending.size());
  padding_bytes_ += blanks;
  start_ += blanks;
  if (padding_bytes_ > kMaxPaddingBytes) {
    Fail();
    return false;
  }
  pending.remove_prefix(blanks);
  if (pending.size() < 2) {
    if (at_end) Fail();
    return false;
  }
  if (pending.starts_with("--")) {
    state_ = State::kDone;
    return true;
  }
  if (!pending.starts_with(kCrlf)) {
    Fail();
    return false;
  }
  start_ += kCrlf.size();
  part_ = httplib::MultipartFormData();
  header_bytes_ = 0;
  state_ = State::kHeaders;
  return true;
}

bool MultipartParser::ReadHeaderLine(bool at_end) {
  const std::string_view pending = Pending();
  const size_t end = pending.find(kCrlf);
  const size_t line_bytes = end == std::string_view::npos ? pending.size() : end + kCrlf.size();
  if (header_bytes_ + line_bytes > kMaxPartHeaderBytes) {
    Fail();
    return false;
  }
  if (end == std::string_view::npos) {
    if (at_end) Fail();
    return false;
  }
  header_bytes_ += line_bytes;
  const std::string_view line = pending.substr(0, end);
  start_ += line_bytes;
  if (line.empty()) {
    if (!on_header_(part_)) {
      Fail();
      return false;
    }
    state_ = State::kContent;
    return true;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    Fail();
    return false;
  }
  const std::string_view name = Trim(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  if (EqualsIgnoreCase(name, "Content-Disposition")) {
    // Only a form-data disposition names a form field.
    part_.name = Param(value, "form-data", "name").value_or("");
    part_.filename = Param(value, "form-data", "filename").value_or("");
  } else if (EqualsIgnoreCase(name, "Content-Type")) {
    part_.content_type = std::string(value);
  }
  return true;
}

bool MultipartParser::ReadContent(bool at_end) {
  const std::string_view pending = Pending();
  // find stops at every '\r' (one byte in 256 of compressed data) to compare
  // the rest; glibc's memmem skips ahead, at about half the CPU on a package.
  const void* found = ::memmem(pending.data(), pending.size(), delimiter_.data(), delimiter_.size());
  const size_t pos =
      found ? static_cast<size_t>(static_cast<const char*>(found) - pending.data()) : std::string_view::npos;
  if (pos == std::string_view::npos) {
    if (at_end) {
      Fail();
      return false;
    }
    // The last bytes may be the start of the delimiter: they wait for more.
    const size_t keep = std::min(pending.size(), delimiter_.size() - 1);
    const size_t ready = pending.size() - keep;
    if (ready > 0 && !on_content_(pending.data(), ready)) {
      Fail();
      return false;
    }
    start_ += ready;
    return false;
  }
  if (pos > 0 && !on_content_(pending.data(), pos)) {
    Fail();
    return false;
  }
  start_ += pos + delimiter_.size();
  padding_bytes_ = 0;
  state_ = State::kAfterDelimiter;
  return true;
}

}  // namespace kit::http
