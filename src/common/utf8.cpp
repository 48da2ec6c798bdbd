/*
 * Measures, cuts and writes UTF-8 text and looks up character properties. Counting, offsets and
 * cutting rest on utf8_decode_at, so they agree on where a character ends, strays included. The
 * two property lookups binary-search the tables included below, which must be sorted in ascending
 * order.
 */
#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <utility>

// The build names the tables of the embedded Python's Unicode version
// (cmake/Dependencies.cmake): ROOKWATCHD_UNICODE_VERSION, e.g. "15.1.0", and
// ROOKWATCHD_UNICODE_TABLES, "common/unicode_tables/15.1.0.inc".
#if !defined(ROOKWATCHD_UNICODE_VERSION) || !defined(ROOKWATCHD_UNICODE_TABLES)
#error "the build names the Unicode tables to use (src/common/CMakeLists.txt)"
#endif

namespace rookwatchd {
namespace {

#include ROOKWATCHD_UNICODE_TABLES

}  // namespace

const char* unicode_tables_version() { return ROOKWATCHD_UNICODE_VERSION; }

std::int64_t utf8_count_chars(std::string_view s) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    // ASCII skips the decoder; a stray has size 1, so the loop always advances.
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_decode_at(s, i).size;
  }
  return n;
}

// An index of zero or less gives 0.
std::size_t utf8_char_offset(std::string_view s, std::int64_t index) {
  std::size_t i = 0;
  for (; i < s.size() && index > 0; --index) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_decode_at(s, i).size;
  }
  return i;
}

std::size_t utf8_cut_size(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // The character the byte at `max` belongs to starts at most three bytes before it.
  std::size_t start = max;
  // Steps back over continuation bytes. For 61 E2 82 AC and max 2, start moves from 82 to E2; that
  // character would end at 4, so the cut is 1.
  while (start > 0 && max - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u) {
    --start;
  }
  if (start < max) {
    const Utf8Char c = utf8_decode_at(s, start);
    // A stray, or a character ending by `max`, leaves the cut at `max`.
    if (!c.stray && start + c.size > max) return start;
  }
  return max;
}

// `buf` needs room for four bytes; `c` is not checked.
std::size_t utf8_encode(char32_t c, char* buf) {
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (c >> 18));
  buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

int decimal_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  // Without this, `it - 1` below could point before the table.
  if (c < kDigitZeros.front()) return -1;
  const auto* it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  const char32_t zero = *(it - 1);
  // With a zero at U+0660, U+0663 gives 3 and U+066A gives -1.
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

bool is_printable(char32_t c) {
  const auto* it = std::upper_bound(
      kUnprintable.begin(), kUnprintable.end(), c,
      [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
  // Only the last range starting at or before `c` can hold it; range ends are inclusive.
  return it == kUnprintable.begin() || c > (it - 1)->second;
}

}  // namespace rookwatchd
