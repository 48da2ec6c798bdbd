// UTF-8 text, one code point at a time: the one decoder that the JSON writer, the text
// representations and the message templates share, and the character properties they ask
// for (decimal digits of every script, what a representation escapes).
//
// A byte that does not start a valid sequence (overlong forms, surrogates and values past
// U+10FFFF included) is a "stray": one byte long, its code the byte value. Callers decide
// what a stray becomes (U+FFFD in JSON, \udcXX in a repr, one character in a width).
// Pure functions, thread-safe, never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rookwatchd {

struct Utf8Char {
  char32_t code;     // the code point, or for a stray byte the byte value
  std::size_t size;  // bytes taken
  bool stray;        // a byte that does not start a valid UTF-8 sequence
};

// The character starting at s[i] (i < s.size()). Inline: the templates call it per character.
inline Utf8Char utf8_decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, false};
  std::size_t tail = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    tail = 1;
    code = b0 & 0x1Fu;
    smallest = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    tail = 2;
    code = b0 & 0x0Fu;
    smallest = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    tail = 3;
    code = b0 & 0x07u;
    smallest = 0x10000;
  } else {
    return {b0, 1, true};
  }
  if (s.size() - i <= tail) return {b0, 1, true};
  for (std::size_t k = 1; k <= tail; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return {b0, 1, true};
    code = (code << 6) | (b & 0x3Fu);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {b0, 1, true};
  }
  return {code, tail + 1, false};
}

// Characters in the text, a stray byte counting as one.
std::int64_t utf8_count_chars(std::string_view s);

// Byte offset of character number `index`; s.size() when the text is shorter.
std::size_t utf8_char_offset(std::string_view s, std::int64_t index);

// The length of the longest start of `s` that is at most `max` bytes and ends at a
// character boundary: s.size() when the text fits, else `max` less the bytes of a
// character the cut would split (a stray byte is a character of its own).
std::size_t utf8_cut_size(std::string_view s, std::size_t max);

// Writes the UTF-8 bytes of a code point (not a surrogate) to `buf`; returns how many (1-4).
std::size_t utf8_encode(char32_t c, char* buf);

// The value of a decimal digit of any script (Python's str.isdecimal digits), or -1.
int decimal_digit_value(char32_t c);

// Whether a representation shows a code point outside ASCII as it is (Python's
// str.isprintable); ASCII is the caller's to decide.
bool is_printable(char32_t c);

// The Unicode version of the tables behind decimal_digit_value and is_printable: the
// version of the embedded Python's unicodedata, chosen when the build is configured.
const char* unicode_tables_version();

}  // namespace rookwatchd
