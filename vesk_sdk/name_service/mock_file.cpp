/*
 * Turns a mock file's content into MockService values, checking the format as it goes.
 * ParseMockServices first tries the fast scanner from mock_scan.h and falls back to the JSON
 * reader. In that fallback, MockFileHandler turns the reader's events into a stack of frames: the
 * top frame decides what kind of value may come next, and each value is written into the shared
 * service_ and host_ buffers. A record is copied out only when its closing bracket passes every
 * check. ReadMockServices and read_mock_file add file reading and the conversion of one service's
 * hosts into HostMessage values.
 */
#include "vesk_sdk/name_service/mock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "vesk_sdk/common/owned_fd.h"
#include "vesk_sdk/common/utf8.h"
#include "vesk_sdk/name_service/ipv4.h"
#include "vesk_sdk/name_service/json_reader.h"
#include "vesk_sdk/name_service/mock_scan.h"

namespace vesk_sdk::name_service {
namespace {

// What a JSON value in a given place must be.
enum class Kind { kServiceList, kService, kHostList, kHost, kTagList, kString, kI64, kU32, kSkip };

// A field's index in the table is both its position in the array form of the record and its bit in
// Frame::seen.
struct FieldDesc {
  std::string_view name;
  Kind kind;
};

// Only the first `count` entries of `fields` are real fields; every loop over the table stops at
// `count`.
struct RecordDesc {
  const char* struct_name;  // as error texts name it
  std::array<FieldDesc, 5> fields;
  std::size_t count;
};

// StoreString and StoreInteger depend on this order: 0 is id, 1 is service_name, 3 is ctime and 4
// is mtime.
constexpr RecordDesc kServiceDesc{"struct Service",
                                  {{{"id", Kind::kString},
                                    {"service_name", Kind::kString},
                                    {"hosts", Kind::kHostList},
                                    {"ctime", Kind::kI64},
                                    {"mtime", Kind::kI64}}},
                                  5};
// The fifth entry is padding so the table fits the five-entry array; `count` of 4 keeps it out of
// every lookup.
constexpr RecordDesc kHostDesc{
    "struct Host",
    {{{"ip", Kind::kString}, {"tag", Kind::kTagList}, {"port", Kind::kU32}, {"weight", Kind::kU32}, {"", Kind::kSkip}}},
    4};

// The words that follow "expected" in a type error; all three list kinds read the same.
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

// One scalar from the JSON reader; described in words only for an error.
struct Event {
  // Only the member that matches `type` is set; the others keep their defaults.
  enum Type { kNull, kBool, kSigned, kUnsigned, kFloat, kString } type;
  bool boolean = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view text = {};  // the string, or the float as written

  // For example, Signed(-5) reads as "integer `-5`".
  std::string Found() const {
    switch (type) {
      case kNull: return "null";
      case kBool: return std::string("boolean `") + (boolean ? "true" : "false") + "`";
      case kSigned: return "integer `" + std::to_string(i) + "`";
      case kUnsigned: return "integer `" + std::to_string(u) + "`";
      case kFloat: return "floating point `" + std::string(text) + "`";
      case kString: return "string \"" + std::string(text) + "\"";
    }
    return "value";
  }
};

// Builds the services from the reader's events, checking every rule of the
// format as the values arrive.
class MockFileHandler : public JsonEvents {
 public:
  // The deepest the format nests is root, service list, service, host list, host, then a tag list
  // or one skip frame: six frames, so the stack never reallocates.
  MockFileHandler(std::string_view content, std::optional<std::string_view> only) : content_(content), only_(only) {
    stack_.reserve(8);
  }

  // Must be called before Parse, because Fail reads the reader's offset.
  void set_reader(const JsonReader* reader) { reader_ = reader; }
  std::vector<MockService>& services() { return services_; }
  const std::string& error() const { return error_; }

  bool Null() override { return Scalar(Event{.type = Event::kNull}); }
  bool Boolean(bool v) override { return Scalar(Event{.type = Event::kBool, .boolean = v}); }
  bool Signed(std::int64_t v) override { return Scalar(Event{.type = Event::kSigned, .i = v}); }
  bool Unsigned(std::uint64_t v) override { return Scalar(Event{.type = Event::kUnsigned, .u = v}); }
  bool Float(std::string_view text) override { return Scalar(Event{.type = Event::kFloat, .text = text}); }
  bool String(std::string_view v) override { return Scalar(Event{.type = Event::kString, .text = v}); }
  bool StartObject() override { return StartContainer(/*is_array=*/false); }
  bool StartArray() override { return StartContainer(/*is_array=*/true); }
  bool Key(std::string_view name) override;
  bool EndObject() override { return EndContainer(); }
  bool EndArray() override { return EndContainer(); }

 private:
  enum class FrameType { kRoot, kList, kRecordObject, kRecordArray, kSkip };
  struct Frame {
    FrameType type;
    Kind element = Kind::kSkip;          // kList: the kind of every element
    const RecordDesc* record = nullptr;  // kRecord*: which record
    int field = -1;     // kRecordObject: field of the pending key (-1 unknown); kRecordArray: next index
    unsigned seen = 0;  // kRecordObject: fields given so far
    int depth = 0;      // kSkip: open containers
  };

  Kind ExpectedKind() const;
  bool Scalar(const Event& event);
  bool StartContainer(bool is_array);
  bool EndContainer();
  bool FinishRecord(const Frame& frame);
  void StoreString(std::string_view s);
  bool StoreInteger(Kind kind, const Event& event);
  void ValueDone();
  // The offset is where the current event ends, so the position names the last byte of the
  // offending token.
  bool Fail(const std::string& what) {
    error_ = what + AtPosition(content_, reader_->offset());
    return false;
  }

  std::string_view content_;
  std::optional<std::string_view> only_;  // keep only the first service of this name
  const JsonReader* reader_ = nullptr;
  // The root frame stays at the bottom of the stack, and its only expected value is the service
  // list.
  std::vector<Frame> stack_{Frame{FrameType::kRoot}};
  // Both buffers are reused for each record; FinishRecord copies host_ into service_.hosts and
  // moves service_ into services_.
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
      // A key that matched no field leaves field at -1, so its value is skipped.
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

// Inside a skip frame, scalars are dropped without calling ValueDone, so the skip depth is not
// changed. A kSkip kind at a record level still calls ValueDone, so a surplus array element moves
// the index past `count`.
bool MockFileHandler::Scalar(const Event& event) {
  const Kind kind = ExpectedKind();
  if (stack_.back().type == FrameType::kSkip) return true;
  switch (kind) {
    case Kind::kSkip: break;
    case Kind::kString:
      if (event.type != Event::kString) return Fail("invalid type: " + event.Found() + ", expected a string");
      StoreString(event.text);
      break;
    case Kind::kI64:
    case Kind::kU32:
      if (!StoreInteger(kind, event)) return false;
      break;
    // A scalar where a list or record belongs, for example 3 at the top level, gives "invalid
    // type: integer `3`, expected a sequence".
    default: return Fail("invalid type: " + event.Found() + ", expected " + Expected(kind));
  }
  ValueDone();
  return true;
}

void MockFileHandler::StoreString(std::string_view s) {
  const Frame& top = stack_.back();
  // Reaching this function means the kind is kString, which is found only in tag lists and in
  // record fields 0 and 1.
  if (top.type == FrameType::kList) {       // the only list of strings
    if (!only_) host_.tag.emplace_back(s);  // unused by lookups: checked, not kept
    return;
  }
  const bool service = top.record == &kServiceDesc;
  switch (top.field) {
    case 0: (service ? service_.id : host_.ip) = s; break;
    case 1: service_.service_name = s; break;
  }
}

// A float fails here even when it is whole: 1.0 gives "invalid type: floating point `1.0`,
// expected i64".
bool MockFileHandler::StoreInteger(Kind kind, const Event& event) {
  if (event.type != Event::kSigned && event.type != Event::kUnsigned) {
    return Fail("invalid type: " + event.Found() + ", expected " + Expected(kind));
  }
  const bool negative = event.type == Event::kSigned && event.i < 0;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  // The value 9223372036854775808 arrives as Unsigned and fails; every Signed event fits as it is.
  if (kind == Kind::kI64) {
    if (event.type == Event::kUnsigned &&
        event.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("invalid value: " + event.Found() + ", expected i64");
    }
    signed_value = event.type == Event::kSigned ? event.i : static_cast<std::int64_t>(event.u);
  } else {
    unsigned_value = event.type == Event::kUnsigned ? event.u : static_cast<std::uint64_t>(event.i);
    // Both -1 and 4294967296 fail this check.
    if (negative || unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
      return Fail("invalid value: " + event.Found() + ", expected u32");
    }
  }
  const Frame& top = stack_.back();
  // Only service fields 3 and 4 are i64, and only host fields 2 and 3 are u32, so the field index
  // picks between two targets.
  if (top.record == &kServiceDesc) {
    (top.field == 3 ? service_.ctime : service_.mtime) = signed_value;
  } else {
    (top.field == 2 ? host_.port : host_.weight) = static_cast<std::uint32_t>(unsigned_value);
  }
  return true;
}

bool MockFileHandler::StartContainer(bool is_array) {
  Frame& top = stack_.back();
  // A container nested inside a skipped value only deepens the existing skip frame.
  if (top.type == FrameType::kSkip) {
    ++top.depth;
    return true;
  }
  const Kind kind = ExpectedKind();
  const char* found = is_array ? "sequence" : "map";
  switch (kind) {
    // A depth of 1 counts the container just opened; it is closed when EndContainer brings the
    // depth back to zero.
    case Kind::kSkip: stack_.push_back(Frame{FrameType::kSkip, Kind::kSkip, nullptr, -1, 0, 1}); return true;
    case Kind::kServiceList:
    case Kind::kHostList:
    case Kind::kTagList:
      if (!is_array) return Fail(std::string("invalid type: ") + found + ", expected a sequence");
      // The list frame holds the kind of its elements: services, hosts, or tag strings.
      stack_.push_back(Frame{FrameType::kList, kind == Kind::kServiceList ? Kind::kService
                                               : kind == Kind::kHostList  ? Kind::kHost
                                                                          : Kind::kString});
      return true;
    case Kind::kService:
    case Kind::kHost: {
      const RecordDesc* record = kind == Kind::kService ? &kServiceDesc : &kHostDesc;
      // Cleared rather than replaced: the buffers are reused record after record.
      if (kind == Kind::kService) {
        service_.id.clear();
        service_.service_name.clear();
        service_.hosts.clear();
        service_.ctime = service_.mtime = 0;
      } else {
        host_.ip.clear();
        host_.tag.clear();
        host_.port = host_.weight = 0;
      }
      // The array form starts at index 0; the object form waits at -1 until a key names a field.
      stack_.push_back(
          Frame{is_array ? FrameType::kRecordArray : FrameType::kRecordObject, Kind::kSkip, record, is_array ? 0 : -1});
      return true;
    }
    // A map or sequence where a string or integer belongs.
    default: return Fail(std::string("invalid type: ") + found + ", expected " + Expected(kind));
  }
}

bool MockFileHandler::Key(std::string_view name) {
  Frame& top = stack_.back();
  // Within the format, keys arrive only in record objects or in skip frames.
  if (top.type != FrameType::kRecordObject) return true;  // inside a skipped value
  // Each key is resolved on its own; an unknown key gives -1, and its value is skipped.
  top.field = -1;
  for (std::size_t f = 0; f < top.record->count; ++f) {
    if (name == top.record->fields[f].name) {
      // A field's bit is set only once its value is complete, so a second occurrence of the key
      // fails here.
      if (top.seen & (1u << f)) return Fail("duplicate field `" + std::string(name) + "`");
      top.field = static_cast<int>(f);
    }
  }
  return true;
}

bool MockFileHandler::EndContainer() {
  // This is a copy: FinishRecord still reads the record's frame while the stack is unchanged.
  Frame frame = stack_.back();
  // For example, an unknown key with value [[1]] pushes a skip frame at depth 1. The inner '['
  // raises it to 2, the first ']' lowers it to 1, and the last ']' lowers it to 0, which pops the
  // frame.
  if (frame.type == FrameType::kSkip && --stack_.back().depth > 0) return true;
  if ((frame.type == FrameType::kRecordObject || frame.type == FrameType::kRecordArray) && !FinishRecord(frame)) {
    return false;
  }
  // After the pop, ValueDone marks the whole container as one value of the parent frame.
  stack_.pop_back();
  ValueDone();
  return true;
}

bool MockFileHandler::FinishRecord(const Frame& frame) {
  const RecordDesc& record = *frame.record;
  if (frame.type == FrameType::kRecordArray) {
    // A host written as [ip, tags, port] gives "invalid length 3, expected struct Host with 4
    // elements".
    if (static_cast<std::size_t>(frame.field) != record.count) {
      return Fail("invalid length " + std::to_string(frame.field) + ", expected " + record.struct_name + " with " +
                  std::to_string(record.count) + " elements");
    }
  } else {
    for (std::size_t f = 0; f < record.count; ++f) {
      // When several fields are missing, only the first in table order is named.
      if (!(frame.seen & (1u << f))) return Fail("missing field `" + std::string(record.fields[f].name) + "`");
    }
  }
  if (&record == &kServiceDesc) {
    // With `only`, the services_.empty() test keeps just the first service of that name. Later
    // services are still read and checked. StartContainer clears the moved-from buffer before it
    // is used again.
    if (!only_ || (services_.empty() && service_.service_name == *only_)) services_.push_back(std::move(service_));
  } else {
    // host_ is copied, not moved, because StartContainer clears it before the next host.
    service_.hosts.push_back(host_);
  }
  return true;
}

// A value in the top frame is complete.
void MockFileHandler::ValueDone() {
  // In an object this records the field as given; in an array it moves on to the next index, for
  // example from ip (0) to tag (1).
  Frame& top = stack_.back();
  switch (top.type) {
    case FrameType::kRoot: break;
    case FrameType::kRecordObject:
      if (top.field >= 0) top.seen |= 1u << top.field;
      top.field = -1;
      break;
    case FrameType::kRecordArray: ++top.field; break;
    case FrameType::kList:
    case FrameType::kSkip: break;
  }
}

// Reads the rest of the file into one buffer sized up front from `size` (the
// file's size, when known). Not mapped: a file rewritten while it is read must
// not crash the reader.
common::Result<std::string> ReadAll(int fd, off_t size) {
  std::string content;
  // Only a positive size is used; a pipe or an unknown size starts with an empty buffer.
  if (size > 0) {
    // Room for the final read that sees the end, so that it does not grow the buffer.
    content.reserve(static_cast<std::size_t>(size) + 4096);
  }
  // Each read fills the buffer's spare room, which is not cleared first.
  for (;;) {
    const std::size_t used = content.size();
    // With less than 4096 bytes of spare room, capacity at least doubles, with a minimum of 65536.
    // An empty buffer therefore jumps straight to 65536.
    if (content.capacity() - used < 4096) content.reserve(std::max<std::size_t>(content.capacity() * 2, 65536));
    ssize_t n = 0;
    // The lambda returns the new size, which is used plus the bytes read; on a failed read that is
    // still `used`, so the content is unchanged.
    content.resize_and_overwrite(content.capacity(), [fd, used, &n](char* data, std::size_t size) {
      n = ::read(fd, data + used, size - used);
      return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    // A read interrupted by a signal is retried; any other failure ends the read with the system's
    // message.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(std::strerror(errno));
    // A read of zero bytes means the end of the file.
    if (n == 0) break;
  }
  return content;
}

// The services of the mock file at `path`, as ParseMockServices gives them. A
// regular file is read by ScanMockFile a window at a time (the lookup's common
// case); when that reader does not take it, the file is read again whole, by
// the full reader.
common::Result<std::vector<MockService>> ReadMockServices(const std::string& path, std::string_view only) {
  const common::OwnedFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = owned.get();
  // On failure, errno still holds the reason from open.
  if (fd < 0) return common::Fail(std::strerror(errno));
  struct stat st {};
  // A failed fstat is handled like a file that is not regular: no scanner attempt and no size
  // hint.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    // When ScanMockFile answers nothing, the descriptor has moved on, so it is rewound before the
    // whole file is read.
    if (auto services = ScanMockFile(fd, only)) return std::move(*services);
    if (::lseek(fd, 0, SEEK_SET) != 0) return common::Fail(std::strerror(errno));
  }
  auto content = ReadAll(fd, regular ? st.st_size : 0);
  if (!content) return std::unexpected(content.error());
  // A regular file has already failed the scanner, so it goes straight to the JSON reader. Other
  // files get the scanner first through ParseMockServices.
  return regular ? ParseMockServicesWithJsonReader(*content, only) : ParseMockServices(*content, only);
}

}  // namespace

common::Result<std::vector<MockService>> ParseMockServices(const std::string& content,
                                                           std::optional<std::string_view> only) {
  // The scanner answers nothing, rather than an error, for content it does not follow; the JSON
  // reader then gives the answer or names the problem.
  if (auto services = ScanMockServices(content, only)) return std::move(*services);
  return ParseMockServicesWithJsonReader(content, only);
}

common::Result<std::vector<MockService>> ParseMockServicesWithJsonReader(std::string_view content,
                                                                         std::optional<std::string_view> only) {
  if (auto bad = common::FirstInvalidUtf8(content)) {
    // `*bad + 1` makes AtPosition, which names the byte at offset-1, point at the invalid byte
    // itself.
    return common::Fail("stream did not contain valid UTF-8" + AtPosition(content, *bad + 1));
  }
  MockFileHandler handler(content, only);
  JsonReader reader(content, handler);
  // The handler needs the reader for error positions, and the reader needs the handler, so the
  // link is made after both exist.
  handler.set_reader(&reader);
  // When the handler stopped, its own error explains why; only when it is empty did the reader
  // reject the text as JSON.
  if (!reader.Parse()) return common::Fail(handler.error().empty() ? reader.syntax_error() : handler.error());
  return std::move(handler.services());
}

common::Result<std::vector<protos::vant_packet::HostMessage>> read_mock_file(const std::string& path,
                                                                             std::string_view name) {
  // `name` is passed as `only`, so at most the first service of that name comes back, without its
  // tags.
  auto services = ReadMockServices(path, name);
  if (!services) return std::unexpected(services.error());
  for (const auto& service : *services) {
    // Any service other than the named one is passed over.
    if (service.service_name != name) continue;
    std::vector<protos::vant_packet::HostMessage> hosts;
    hosts.reserve(service.hosts.size());
    for (const auto& h : service.hosts) {
      auto address = ParseIpv4(h.ip);
      // The first host with a bad address fails the whole lookup; a service with no hosts answers
      // an empty list.
      if (!address) return common::Fail("invalid IP address syntax: " + h.ip);
      protos::vant_packet::HostMessage msg;
      msg.address = *address;
      msg.port = h.port;
      msg.weight = h.weight;
      hosts.push_back(std::move(msg));
    }
    return hosts;
  }
  // No service in the file has this name.
  return common::Fail(std::string(kNotFindName));
}

}  // namespace vesk_sdk::name_service
