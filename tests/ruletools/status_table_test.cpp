// The status command's text helpers: a cut never splits a character, and no value
// reaches the terminal as a control character.
#include "ruletools/status_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rookwatchd::tools {
namespace {

TEST(StatusTable, CutCountsCodePointsAndNeverSplitsOne) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcd\xE2\x80\xA6"},
      {"abcdef", 1, "\xE2\x80\xA6"},
      {"abcdef", 0, ""},
      {"\xC3\xBC\xC3\xBC\xC3\xBC", 3, "\xC3\xBC\xC3\xBC\xC3\xBC"},  // three 2-byte characters
      {"\xC3\xBC\xC3\xBC\xC3\xBC", 2, "\xC3\xBC\xE2\x80\xA6"},
      {"a\xF0\x9F\x94\xA5"
       "bc",
       3, "a\xF0\x9F\x94\xA5\xE2\x80\xA6"},  // a 4-byte character kept whole
      {"\xE2\x86\x92\xE2\x86\x92x", 2, "\xE2\x86\x92\xE2\x80\xA6"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_to_width(c.text, c.width), c.cut) << c.text;
}

TEST(StatusTable, ControlCharactersAndStrayBytesPrintAsEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line\nnext\ttab\rcr", "line\\nnext\\ttab\\rcr"},
      {"\x1b[2J\x07", "\\x1B[2J\\x07"},
      {"del\x7f", "del\\x7F"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 \\u009B31m"},
      {"stray \xFF end", "stray \\xFF end"},
      {"caf\xC3\xA9 <b>", "caf\xC3\xA9 <b>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(terminal_text(in), out) << in;
}

}  // namespace
}  // namespace rookwatchd::tools
