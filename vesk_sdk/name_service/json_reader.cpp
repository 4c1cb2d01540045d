/*
 * Parses JSON by recursive descent and reports each value to events_ as it is read, building no
 * tree. Parse runs Value once over the whole text. Value picks Object, Array, a string, a literal
 * or Number by the first byte, and each of these advances pos_ through text_. The first syntax
 * error stores a message with its line and column in syntax_error_ and unwinds with false; a
 * handler returning false also ends the parse, but stores no message here. A string with escapes
 * is handed over as a view of scratch_, which the next escaped string overwrites, so handlers keep
 * a copy of any key they need later.
 */
#include "vesk_sdk/name_service/json_reader.h"

namespace vesk_sdk::name_service {
namespace {

// Nesting deeper than this fails as a syntax error instead of recursing further, which bounds the
// stack the parser uses.
constexpr int kMaxDepth = 128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string AtPosition(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

bool JsonReader::SyntaxError(std::string_view what) {
  // Point at the offending byte (or the end of the text).
  syntax_error_ = std::string(what) + AtPosition(text_, AtEnd() ? text_.size() : pos_ + 1);
  return false;
}

void JsonReader::SkipWhiteSpace() {
  while (!AtEnd()) {
    const char c = Peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JsonReader::Parse() {
  SkipWhiteSpace();
  // Empty or blank text fails here.
  if (AtEnd()) return SyntaxError("EOF while parsing a value");
  if (!Value(0)) return false;
  SkipWhiteSpace();
  if (!AtEnd()) return SyntaxError("trailing characters");
  return true;
}

bool JsonReader::Value(int depth) {
  SkipWhiteSpace();
  if (AtEnd()) return SyntaxError("EOF while parsing a value");
  switch (Peek()) {
    // depth rises only when a container opens, and a value inside it is read at the container's
    // depth, so the 129th nested bracket exceeds kMaxDepth.
    case '{': return Object(depth + 1);
    case '[': return Array(depth + 1);
    case '"': {
      std::string_view s;
      return ReadString(s) && events_.String(s);
    }
    case 't': return Literal("true") && events_.Boolean(true);
    case 'f': return Literal("false") && events_.Boolean(false);
    case 'n': return Literal("null") && events_.Null();
    default:
      if (Peek() == '-' || IsDigit(Peek())) return Number();
      return SyntaxError("expected value");
  }
}

bool JsonReader::Object(int depth) {
  if (depth > kMaxDepth) return SyntaxError("recursion limit exceeded");
  ++pos_;
  if (!events_.StartObject()) return false;
  SkipWhiteSpace();
  // The empty object is handled before the loop, so after a comma the loop requires a key, and
  // {"a":1,} fails with key must be a string.
  if (!AtEnd() && Peek() == '}') {
    ++pos_;
    return events_.EndObject();
  }
  for (;;) {
    SkipWhiteSpace();
    if (AtEnd()) return SyntaxError("EOF while parsing an object");
    if (Peek() != '"') return SyntaxError("key must be a string");
    std::string_view key;
    if (!ReadString(key) || !events_.Key(key)) return false;
    SkipWhiteSpace();
    if (AtEnd()) return SyntaxError("EOF while parsing an object");
    if (Peek() != ':') return SyntaxError("expected `:`");
    ++pos_;
    if (!Value(depth)) return false;
    SkipWhiteSpace();
    if (AtEnd()) return SyntaxError("EOF while parsing an object");
    if (Peek() == '}') {
      ++pos_;
      return events_.EndObject();
    }
    if (Peek() != ',') return SyntaxError("expected `,` or `}`");
    ++pos_;
  }
}

bool JsonReader::Array(int depth) {
  if (depth > kMaxDepth) return SyntaxError("recursion limit exceeded");
  ++pos_;
  if (!events_.StartArray()) return false;
  SkipWhiteSpace();
  if (!AtEnd() && Peek() == ']') {
    ++pos_;
    return events_.EndArray();
  }
  for (;;) {
    SkipWhiteSpace();
    if (AtEnd()) return SyntaxError("EOF while parsing a list");
    if (!Value(depth)) return false;
    SkipWhiteSpace();
    if (AtEnd()) return SyntaxError("EOF while parsing a list");
    if (Peek() == ']') {
      ++pos_;
      return events_.EndArray();
    }
    if (Peek() != ',') return SyntaxError("expected `,` or `]`");
    ++pos_;
  }
}

bool JsonReader::ReadString(std::string_view& out) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  // Fast path: no escapes, the value is a view of the text.
  while (!AtEnd()) {
    const auto c = static_cast<unsigned char>(Peek());
    if (c == '"') {
      out = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    // At the first backslash, the bytes so far are copied into scratch_ and the slow loop goes on
    // from the backslash, building the unescaped value there.
    if (c == '\\') break;
    // Raw bytes below 0x20 are refused; only their escaped forms are allowed.
    if (c < 0x20) return SyntaxError("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
  }
  scratch_.assign(text_.substr(start, pos_ - start));
  while (!AtEnd()) {
    const auto c = static_cast<unsigned char>(Peek());
    if (c == '"') {
      ++pos_;
      out = scratch_;
      return true;
    }
    if (c < 0x20) return SyntaxError("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      if (!ReadEscape()) return false;
      continue;
    }
    scratch_.push_back(static_cast<char>(c));
    ++pos_;
  }
  return SyntaxError("EOF while parsing a string");
}

bool JsonReader::ReadEscape() {
  ++pos_;  // the backslash
  if (AtEnd()) return SyntaxError("EOF while parsing a string");
  const char e = Peek();
  ++pos_;
  switch (e) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': break;
    // Stepping back puts pos_ on the escape letter, so the reported column is that letter's.
    default: --pos_; return SyntaxError("invalid escape");
  }
  auto hex4 = [this](std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return SyntaxError("EOF while parsing a string");
      const int h = HexValue(Peek());
      if (h < 0) return SyntaxError("invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  };
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return SyntaxError("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return SyntaxError("unexpected end of hex escape");
    pos_ += 2;
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return SyntaxError("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  // Surrogate halves never get here alone, and a pair tops out at 0x10FFFF, so AppendUtf8's
  // four-byte branch covers every value.
  AppendUtf8(scratch_, cp);
  return true;
}

bool JsonReader::Number() {
  const std::size_t start = pos_;
  const bool negative = Peek() == '-';
  if (negative) ++pos_;
  if (AtEnd() || !IsDigit(Peek())) return SyntaxError("invalid number");
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // A leading 0 ends the integer part, so 01 reads as 0 and the 1 is left for the caller, which
  // rejects it as trailing characters or a missing separator.
  if (Peek() == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsDigit(Peek())) {
      const auto digit = static_cast<std::uint64_t>(Peek() - '0');
      // 18446744073709551615 still fits; 18446744073709551616 sets overflow at its last digit, and
      // the number goes to Float as text.
      if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool integer = true;
  if (!AtEnd() && Peek() == '.') {
    integer = false;
    ++pos_;
    if (AtEnd() || !IsDigit(Peek())) return SyntaxError("invalid number");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    integer = false;
    ++pos_;
    if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
    if (AtEnd() || !IsDigit(Peek())) return SyntaxError("invalid number");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  const std::string_view text = text_.substr(start, pos_ - start);
  // Numbers with a fraction or an exponent, and integers too big for 64 bits, are passed as their
  // text, leaving the conversion to the handler.
  if (!integer || overflow) return events_.Float(text);
  if (!negative) return events_.Unsigned(magnitude);
  // 2^63 is the magnitude of INT64_MIN, which negating an int64 cannot reach; -9223372036854775808
  // becomes INT64_MIN, while -9223372036854775809 goes to Float.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) return events_.Float(text);
  return events_.Signed(magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
}

bool JsonReader::Literal(std::string_view word) {
  for (char c : word) {
    // A cut-off literal such as tru fails at the end of the text; a wrong byte, as in trux, fails
    // as expected value.
    if (AtEnd()) return SyntaxError("EOF while parsing a value");
    if (Peek() != c) return SyntaxError("expected value");
    ++pos_;
  }
  return true;
}

}  // namespace vesk_sdk::name_service
