#pragma once
// A strict JSON reader (RFC 8259) that hands each value to a handler as it is
// read, instead of building a document: the mock file needs every duplicate
// key and the position of every problem, and it must be read fast because it
// is read again at every lookup. Nesting is bounded; nothing but white space
// may follow the top-level value (a byte-order mark is not white space).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk_sdk::name_service {

// Each event returns false to stop reading (the handler keeps its own error).
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool Null() = 0;
  virtual bool Boolean(bool value) = 0;
  virtual bool Signed(std::int64_t value) = 0;      // a negative integer
  virtual bool Unsigned(std::uint64_t value) = 0;   // a non-negative integer
  virtual bool Float(std::string_view text) = 0;    // a fraction, an exponent, or an integer out of 64-bit range
  virtual bool String(std::string_view value) = 0;  // the view lasts until the next event
  virtual bool StartObject() = 0;
  virtual bool Key(std::string_view name) = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;
};

// " at line L column C" for the byte at offset-1 (offset bytes read so far).
std::string AtPosition(std::string_view text, std::size_t offset);

class JsonReader {
 public:
  JsonReader(std::string_view text, JsonEvents& events) : text_(text), events_(events) {}

  // False when the handler stopped or the text is not JSON; in the latter
  // case syntax_error() holds the problem with its line and column.
  bool Parse();
  const std::string& syntax_error() const { return syntax_error_; }
  // Bytes read so far: where the handler's current event ends.
  std::size_t offset() const { return pos_; }

 private:
  bool Value(int depth);
  bool Object(int depth);
  bool Array(int depth);
  bool ReadString(std::string_view& out);
  bool ReadEscape();
  bool Number();
  bool Literal(std::string_view word);
  void SkipWhiteSpace();
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  bool SyntaxError(std::string_view what);

  std::string_view text_;
  JsonEvents& events_;
  std::size_t pos_ = 0;
  std::string scratch_;  // a string with escapes, decoded
  std::string syntax_error_;
};

}  // namespace vesk_sdk::name_service
