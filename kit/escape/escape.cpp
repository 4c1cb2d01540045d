#include "kit/escape/escape.h"

namespace kit::escape {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// One character of the text: its code point and length in bytes, or, for a
// byte that starts no well-formed UTF-8 sequence, length 1 and `utf8` false.
struct Char {
  char32_t code = 0;
  size_t size = 1;
  bool utf8 = false;
};

bool InRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The character at the start of `text` (not empty), as the well-formed byte
// sequences of UTF-8 define it: no overlong forms, no surrogates, nothing
// past U+10FFFF.
Char Next(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  size_t size = 0;
  unsigned char low = 0x80;  // the allowed range of the second byte
  unsigned char high = 0xbf;
  if (InRange(lead, 0xc2, 0xdf)) {
    size = 2;
  } else if (InRange(lead, 0xe0, 0xef)) {
    size = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (InRange(lead, 0xf0, 0xf4)) {
    size = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {};
  }
  if (text.size() < size || !InRange(byte(1), low, high)) return {};
  char32_t code = lead & (0x7f >> size);
  for (size_t i = 1; i < size; ++i) {
    if (!InRange(byte(i), 0x80, 0xbf)) return {};
    code = (code << 6) | (byte(i) & 0x3f);
  }
  return {code, size, true};
}

bool Hostile(const Char& c) {
  if (!c.utf8) return true;
  const char32_t u = c.code;
  return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || u == 0x061c || u == 0x200e ||
         u == 0x200f || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
}

// Calls `plain(bytes)` for each run of harmless text and `hostile(char, bytes)`
// for each hostile character.
template <class Plain, class HostileChar>
void Scan(std::string_view text, Plain plain, HostileChar hostile) {
  size_t run = 0;  // start of the harmless run
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    const Char c = Next(text.substr(i));
    if (Hostile(c)) {
      plain(text.substr(run, i - run));
      hostile(c, text.substr(i, c.size));
      run = i + c.size;
    }
    i += c.size;
  }
  plain(text.substr(run));
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  Scan(
      text, [&](std::string_view plain) { out += plain; },
      [&](const Char&, std::string_view bytes) {
        for (unsigned char b : bytes) {
          const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
          out.append(escaped, sizeof escaped);
        }
      });
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

void AppendEscapedJson(std::string& out, std::string_view json) {
  Scan(
      json, [&](std::string_view plain) { out += plain; },
      [&](const Char& c, std::string_view) {
        const char32_t u = c.utf8 ? c.code : 0xfffd;
        const char escaped[6] = {'\\',        'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15],
                                 kHex[u & 15]};
        out.append(escaped, sizeof escaped);
      });
}

}  // namespace kit::escape
