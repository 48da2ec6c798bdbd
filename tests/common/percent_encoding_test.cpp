// One encoder for URL paths, query strings and form bodies: what stays, what becomes "+",
// what becomes %XX.
#include "common/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace rookwatchd {
namespace {

TEST(PercentEncodingTest, Table) {
  struct Case {
    std::string text;
    const char* keep;
    bool space_as_plus;
    const char* expected;
  };
  const Case cases[] = {
      {"AZaz09-._~", "", false, "AZaz09-._~"},
      {"a b", "", false, "a%20b"},
      {"a b", "", true, "a+b"},
      {"a+b&c=d", "", true, "a%2Bb%26c%3Dd"},  // a kept plus would read back as a blank
      {"logs-*,other/_search", "*,/", false, "logs-*,other/_search"},
      {"100%", "%", false, "100%"},
      {"100%", "", false, "100%25"},
      {"caf\xc3\xa9", "", true, "caf%C3%A9"},
      {std::string("nul\0byte", 8), "", false, "nul%00byte"},
      {"\x7f\xff", "", false, "%7F%FF"},
      {"", "", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, c.keep, c.space_as_plus), c.expected)
        << c.text << " keep=" << c.keep;
  }
}

}  // namespace
}  // namespace rookwatchd
