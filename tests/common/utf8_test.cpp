// The one UTF-8 decoder (what counts as a stray byte), character counting and offsets, and
// the Unicode tables checked code point by code point against python3's own.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_oracle.h"

namespace rookwatchd {
namespace {

TEST(Utf8Test, DecodeTable) {
  struct Case {
    std::string bytes;
    char32_t code;
    std::size_t size;
    bool stray;
  };
  const Case cases[] = {
      {"A", 'A', 1, false},
      {std::string(1, '\0'), 0, 1, false},
      {"\xc3\xa9", 0xE9, 2, false},
      {"\xe4\xb8\xad", 0x4E2D, 3, false},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, false},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, false},
      {"\xc0\x80", 0xC0, 1, true},          // overlong NUL
      {"\xc1\xbf", 0xC1, 1, true},          // overlong
      {"\xe0\x80\xaf", 0xE0, 1, true},      // overlong "/"
      {"\xf0\x8f\xbf\xbf", 0xF0, 1, true},  // overlong U+FFFF
      {"\xed\xa0\x80", 0xED, 1, true},      // surrogate D800
      {"\xf4\x90\x80\x80", 0xF4, 1, true},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0xF5, 1, true},
      {"\xff", 0xFF, 1, true},
      {"\x80", 0x80, 1, true},  // continuation byte alone
      {"\xc3", 0xC3, 1, true},  // cut short at the end
      {"\xe4\xb8", 0xE4, 1, true},
      {"\xc3(", 0xC3, 1, true},  // continuation missing
  };
  for (const auto& c : cases) {
    const Utf8Char ch = utf8_decode_at(c.bytes, 0);
    EXPECT_EQ(ch.code, c.code) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(ch.size, c.size) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(ch.stray, c.stray) << ::testing::PrintToString(c.bytes);
    if (!c.stray) {
      char buf[4];
      EXPECT_EQ(std::string(buf, utf8_encode(c.code, buf)), c.bytes);
    }
  }

  // A stray byte counts as one character, so widths never split a valid sequence.
  const std::string text = "a\xc3\xa9\xff\xf0\x9f\x98\x80z";
  EXPECT_EQ(utf8_count_chars(text), 5);
  const std::size_t offsets[] = {0, 1, 3, 4, 8, 9, 9};
  for (std::int64_t i = 0; i < 7; ++i) EXPECT_EQ(utf8_char_offset(text, i), offsets[i]) << i;
}

// Cuts at a bound never split a character; stray bytes count as characters of their own.
TEST(Utf8Test, CutSizeTable) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    std::size_t size;
  };
  const std::string a3 = "aaa";
  const Case cases[] = {
      {"fits", "abc", 3, 3},
      {"empty", "", 0, 0},
      {"ASCII cut at the bound", "abcdef", 4, 4},
      {"bound after a whole character", a3 + "\xc3\xa9z", 5, 5},
      {"two-byte character split", a3 + "\xc3\xa9", 4, 3},
      {"three-byte character split after one byte", a3 + "\xe4\xb8\xad", 4, 3},
      {"three-byte character split after two bytes", a3 + "\xe4\xb8\xad", 5, 3},
      {"four-byte character split after three bytes", a3 + "\xf0\x9f\x98\x80", 6, 3},
      {"four-byte character at the start split", "\xf0\x9f\x98\x80", 2, 0},
      {"stray continuation bytes are characters", a3 + "\x80\x80\x80\x80\x80", 5, 5},
      {"stray lead byte before the bound", a3 + "\xc3" + "b", 4, 4},
      {"truncated sequence at the end", a3 + "\xe4\xb8", 4, 4},
      {"continuations after a whole character", "\xc3\xa9\x80\x80", 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_cut_size(c.text, c.max), c.size) << c.what;
  }
}

TEST(Utf8Test, TablesAgreeWithPythonsUnicodeData) {
  // Python answers with the runs of printability and every non-ASCII decimal digit; the
  // tables must give the same for every code point.
  const std::string script =
      "import sys, unicodedata\n"
      "print(unicodedata.unidata_version)\n"
      "last = None\n"
      "for c in range(0x80, 0x110000):\n"
      "    p = chr(c).isprintable()\n"
      "    if p != last:\n"
      "        print('p', c, int(p))\n"
      "        last = p\n"
      "for c in range(0x80, 0x110000):\n"
      "    d = unicodedata.decimal(chr(c), None)\n"
      "    if d is not None:\n"
      "        print('d', c, d)\n";
  const auto lines = testing::run_python(script, {});
  ASSERT_FALSE(lines.empty());
  // The build took the tables of the embedded Python's version; python3 is that Python.
  ASSERT_EQ(lines[0], unicode_tables_version())
      << "python3 has Unicode " << lines[0] << ", the tables " << unicode_tables_version();
  std::vector<std::string> ours = {lines[0]};
  int last = -1;
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    const int p = is_printable(c) ? 1 : 0;
    if (p != last) ours.push_back("p " + std::to_string(c) + " " + std::to_string(p));
    last = p;
  }
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    const int d = decimal_digit_value(c);
    if (d >= 0) ours.push_back("d " + std::to_string(c) + " " + std::to_string(d));
  }
  ASSERT_EQ(ours.size(), lines.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], lines[i]) << "line " << i;
}

}  // namespace
}  // namespace rookwatchd
