#include "vesk_sdk/name_service/mock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "vesk_sdk/common/utf8.h"
#include "vesk_sdk/name_service/ipv4.h"

namespace vesk_sdk::name_service {
namespace {

using nlohmann::json;

// What a JSON value in a given place must be.
enum class Kind { kServiceList, kService, kHostList, kHost, kTagList, kString, kI64, kU32, kSkip };

struct FieldDesc {
  const char* name;
  Kind kind;
};

struct RecordDesc {
  const char* struct_name;  // as error texts name it
  std::array<FieldDesc, 5> fields;
  std::size_t count;
};

constexpr RecordDesc kServiceDesc{
    "struct Service",
    {{{"id", Kind::kString}, {"service_name", Kind::kString}, {"hosts", Kind::kHostList}, {"ctime", Kind::kI64},
      {"mtime", Kind::kI64}}},
    5};
constexpr RecordDesc kHostDesc{
    "struct Host",
    {{{"ip", Kind::kString}, {"tag", Kind::kTagList}, {"port", Kind::kU32}, {"weight", Kind::kU32}, {"", Kind::kSkip}}},
    4};

std::string Expected(Kind kind) {
  switch (kind) {
    case Kind::kServiceList:
    case Kind::kHostList:
    case Kind::kTagList: return "a sequence";
    case Kind::kService: return kServiceDesc.struct_name;
    case Kind::kHost: return kHostDesc.struct_name;
    case Kind::kString: return "a string";
    case Kind::kI64: return "i64";
    case Kind::kU32: return "u32";
    case Kind::kSkip: return "any value";
  }
  return "a value";
}

// Counts the bytes the JSON lexer has taken, so that errors raised by the
// handler can name a line and column.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* base, const char* p, std::size_t* consumed) : base_(base), p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

std::string AtPosition(std::string_view content, std::size_t offset) {
  offset = std::min(offset, content.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (content[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

class MockFileHandler {
 public:
  explicit MockFileHandler(std::string_view content) : content_(content) {}

  std::size_t* consumed() { return &consumed_; }
  std::vector<MockService>& services() { return services_; }
  const std::string& error() const { return error_; }

  // nlohmann SAX interface.
  bool null() { return Scalar("null", std::nullopt, std::nullopt, nullptr); }
  bool boolean(bool v) { return Scalar(std::string("boolean `") + (v ? "true" : "false") + "`", std::nullopt, std::nullopt, nullptr); }
  bool number_integer(json::number_integer_t v) {
    return Scalar("integer `" + std::to_string(v) + "`", static_cast<std::int64_t>(v), std::nullopt, nullptr);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return Scalar("integer `" + std::to_string(v) + "`", std::nullopt, static_cast<std::uint64_t>(v), nullptr);
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    return Scalar("floating point `" + text + "`", std::nullopt, std::nullopt, nullptr);
  }
  bool string(json::string_t& v) { return Scalar("string \"" + v + "\"", std::nullopt, std::nullopt, &v); }
  bool binary(json::binary_t&) { return Fail("invalid type: binary data"); }
  bool start_object(std::size_t) { return StartContainer(/*is_array=*/false); }
  bool start_array(std::size_t) { return StartContainer(/*is_array=*/true); }
  bool key(json::string_t& name);
  bool end_object() { return EndContainer(); }
  bool end_array() { return EndContainer(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex);

 private:
  enum class FrameType { kRoot, kList, kRecordObject, kRecordArray, kSkip };
  struct Frame {
    FrameType type;
    Kind element = Kind::kSkip;        // kList: the kind of every element
    const RecordDesc* record = nullptr;  // kRecord*: which record
    int field = -1;                      // kRecordObject: field of the pending key (-1 unknown); kRecordArray: next index
    unsigned seen = 0;                   // kRecordObject: fields given so far
    int depth = 0;                       // kSkip: open containers
  };

  Kind ExpectedKind() const;
  bool Scalar(const std::string& found, std::optional<std::int64_t> i, std::optional<std::uint64_t> u,
              json::string_t* s);
  bool StartContainer(bool is_array);
  bool EndContainer();
  bool FinishRecord(const Frame& frame);
  bool StoreString(json::string_t& s);
  bool StoreInteger(Kind kind, const std::string& found, std::optional<std::int64_t> i, std::optional<std::uint64_t> u);
  void ValueDone();
  bool Fail(const std::string& what) {
    error_ = what + AtPosition(content_, consumed_);
    return false;
  }

  std::string_view content_;
  std::size_t consumed_ = 0;
  std::vector<Frame> stack_{Frame{FrameType::kRoot}};
  bool root_done_ = false;
  MockService service_;  // the service being read
  MockHost host_;        // the host being read
  std::vector<MockService> services_;
  std::string error_;
};

Kind MockFileHandler::ExpectedKind() const {
  const Frame& top = stack_.back();
  switch (top.type) {
    case FrameType::kRoot: return Kind::kServiceList;
    case FrameType::kList: return top.element;
    case FrameType::kRecordObject:
      return top.field < 0 ? Kind::kSkip : top.record->fields[static_cast<std::size_t>(top.field)].kind;
    case FrameType::kRecordArray:
      // Values past the record's length are skipped here and reported at its end.
      return static_cast<std::size_t>(top.field) < top.record->count
                 ? top.record->fields[static_cast<std::size_t>(top.field)].kind
                 : Kind::kSkip;
    case FrameType::kSkip: return Kind::kSkip;
  }
  return Kind::kSkip;
}

bool MockFileHandler::Scalar(const std::string& found, std::optional<std::int64_t> i, std::optional<std::uint64_t> u,
                             json::string_t* s) {
  const Kind kind = ExpectedKind();
  if (stack_.back().type == FrameType::kSkip) return true;
  switch (kind) {
    case Kind::kSkip: break;
    case Kind::kString:
      if (s == nullptr) return Fail("invalid type: " + found + ", expected a string");
      if (!StoreString(*s)) return false;
      break;
    case Kind::kI64:
    case Kind::kU32:
      if (!StoreInteger(kind, found, i, u)) return false;
      break;
    default: return Fail("invalid type: " + found + ", expected " + Expected(kind));
  }
  ValueDone();
  return true;
}

bool MockFileHandler::StoreString(json::string_t& s) {
  const Frame& top = stack_.back();
  if (top.type == FrameType::kList) {  // the only list of strings
    host_.tag.push_back(std::move(s));
    return true;
  }
  const bool service = top.record == &kServiceDesc;
  switch (top.field) {
    case 0: (service ? service_.id : host_.ip) = std::move(s); break;
    case 1: service_.service_name = std::move(s); break;
  }
  return true;
}

bool MockFileHandler::StoreInteger(Kind kind, const std::string& found, std::optional<std::int64_t> i,
                                   std::optional<std::uint64_t> u) {
  if (!i && !u) return Fail("invalid type: " + found + ", expected " + Expected(kind));
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  if (kind == Kind::kI64) {
    if (u && *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("invalid value: " + found + ", expected i64");
    }
    signed_value = i ? *i : static_cast<std::int64_t>(*u);
  } else {
    if (i && *i < 0) return Fail("invalid value: " + found + ", expected u32");
    unsigned_value = u ? *u : static_cast<std::uint64_t>(*i);
    if (unsigned_value > std::numeric_limits<std::uint32_t>::max()) return Fail("invalid value: " + found + ", expected u32");
  }
  const Frame& top = stack_.back();
  if (top.record == &kServiceDesc) {
    (top.field == 3 ? service_.ctime : service_.mtime) = signed_value;
  } else {
    (top.field == 2 ? host_.port : host_.weight) = static_cast<std::uint32_t>(unsigned_value);
  }
  return true;
}

bool MockFileHandler::StartContainer(bool is_array) {
  Frame& top = stack_.back();
  if (top.type == FrameType::kSkip) {
    ++top.depth;
    return true;
  }
  const Kind kind = ExpectedKind();
  const char* found = is_array ? "sequence" : "map";
  switch (kind) {
    case Kind::kSkip: stack_.push_back(Frame{FrameType::kSkip, Kind::kSkip, nullptr, -1, 0, 1}); return true;
    case Kind::kServiceList:
    case Kind::kHostList:
    case Kind::kTagList:
      if (!is_array) return Fail(std::string("invalid type: ") + found + ", expected a sequence");
      stack_.push_back(Frame{FrameType::kList,
                             kind == Kind::kServiceList ? Kind::kService
                             : kind == Kind::kHostList  ? Kind::kHost
                                                        : Kind::kString});
      return true;
    case Kind::kService:
    case Kind::kHost: {
      const RecordDesc* record = kind == Kind::kService ? &kServiceDesc : &kHostDesc;
      if (kind == Kind::kService) {
        service_ = MockService{};
      } else {
        host_ = MockHost{};
      }
      stack_.push_back(Frame{is_array ? FrameType::kRecordArray : FrameType::kRecordObject, Kind::kSkip, record,
                             is_array ? 0 : -1});
      return true;
    }
    default: return Fail(std::string("invalid type: ") + found + ", expected " + Expected(kind));
  }
}

bool MockFileHandler::key(json::string_t& name) {
  Frame& top = stack_.back();
  if (top.type != FrameType::kRecordObject) return true;  // inside a skipped value
  top.field = -1;
  for (std::size_t f = 0; f < top.record->count; ++f) {
    if (name == top.record->fields[f].name) {
      if (top.seen & (1u << f)) return Fail("duplicate field `" + name + "`");
      top.field = static_cast<int>(f);
    }
  }
  return true;
}

bool MockFileHandler::EndContainer() {
  Frame frame = stack_.back();
  if (frame.type == FrameType::kSkip && --stack_.back().depth > 0) return true;
  if ((frame.type == FrameType::kRecordObject || frame.type == FrameType::kRecordArray) && !FinishRecord(frame)) {
    return false;
  }
  stack_.pop_back();
  ValueDone();
  return true;
}

bool MockFileHandler::FinishRecord(const Frame& frame) {
  const RecordDesc& record = *frame.record;
  if (frame.type == FrameType::kRecordArray) {
    if (static_cast<std::size_t>(frame.field) != record.count) {
      return Fail("invalid length " + std::to_string(frame.field) + ", expected " + record.struct_name + " with " +
                  std::to_string(record.count) + " elements");
    }
  } else {
    for (std::size_t f = 0; f < record.count; ++f) {
      if (!(frame.seen & (1u << f))) return Fail(std::string("missing field `") + record.fields[f].name + "`");
    }
  }
  if (&record == &kServiceDesc) {
    services_.push_back(std::move(service_));
  } else {
    service_.hosts.push_back(std::move(host_));
  }
  return true;
}

// A value in the top frame is complete.
void MockFileHandler::ValueDone() {
  Frame& top = stack_.back();
  switch (top.type) {
    case FrameType::kRoot: root_done_ = true; break;
    case FrameType::kRecordObject:
      if (top.field >= 0) top.seen |= 1u << top.field;
      top.field = -1;
      break;
    case FrameType::kRecordArray: ++top.field; break;
    case FrameType::kList:
    case FrameType::kSkip: break;
  }
}

bool MockFileHandler::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
  if (root_done_) {
    error_ = "trailing characters" + AtPosition(content_, position);
    return false;
  }
  // The library's text reads "[json.exception...] parse error at line L,
  // column C: <problem>"; keep the problem and give the position our way.
  std::string what = ex.what();
  if (auto column = what.find("column "); column != std::string::npos) {
    if (auto colon = what.find(": ", column); colon != std::string::npos) what = what.substr(colon + 2);
  }
  error_ = what + AtPosition(content_, position);
  return false;
}

common::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(std::strerror(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::Fail(std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

common::Result<std::vector<MockService>> ParseMockServices(std::string_view content) {
  // The JSON library would skip a byte-order mark silently; the file format
  // allows only white space before the array.
  if (content.starts_with("\xEF\xBB\xBF")) return common::Fail("expected value at line 1 column 1");
  if (auto bad = common::FirstInvalidUtf8(content)) {
    return common::Fail("stream did not contain valid UTF-8" + AtPosition(content, *bad + 1));
  }
  MockFileHandler handler(content);
  const char* base = content.data();
  CountingIterator first(base, base, handler.consumed());
  CountingIterator last(base, base + content.size(), handler.consumed());
  if (!json::sax_parse(first, last, &handler, json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return common::Fail(handler.error());
  }
  return std::move(handler.services());
}

common::Result<std::vector<protos::vant_packet::HostMessage>> read_mock_file(const std::string& path,
                                                                            std::string_view name) {
  auto content = ReadWholeFile(path);
  if (!content) return std::unexpected(content.error());
  auto services = ParseMockServices(*content);
  if (!services) return std::unexpected(services.error());
  for (const auto& service : *services) {
    if (service.service_name != name) continue;
    std::vector<protos::vant_packet::HostMessage> hosts;
    hosts.reserve(service.hosts.size());
    for (const auto& h : service.hosts) {
      auto address = ParseIpv4(h.ip);
      if (!address) return common::Fail("invalid IP address syntax: " + h.ip);
      protos::vant_packet::HostMessage msg;
      msg.address = *address;
      msg.port = h.port;
      msg.weight = h.weight;
      hosts.push_back(std::move(msg));
    }
    return hosts;
  }
  return common::Fail(std::string(kNotFindName));
}

}  // namespace vesk_sdk::name_service
