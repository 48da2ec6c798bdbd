// What counts as a whole number and how decimal text reads, for every kind of value the
// rules, the configuration and the search options may hold.
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace rookwatchd {
namespace {

TEST(NumbersTest, DecimalTextTable) {
  struct Case {
    const char* text;
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"  -12 ", -12},
      {"+7", 7},
      {"\t9\n", 9},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},  // past long long
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"+ 1", std::nullopt},
      {"1 2", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not an operator's decimal
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.expected) << '"' << c.text << '"';
}

TEST(NumbersTest, WholeNumberCoercionTable) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value value;
    bool whole;
    std::optional<long long> exact;      // whole_number
    std::optional<long long> cut_0_100;  // truncated_number within [0, 100]
  };
  const Case cases[] = {
      {Value(2), true, 2, 2},
      {Value(-3), true, -3, std::nullopt},
      {Value(2.0), true, 2, 2},
      {Value(2.7), false, std::nullopt, 2},
      {Value(-0.5), false, std::nullopt, 0},  // cut toward zero lands inside the range
      {Value(-1.5), false, std::nullopt, std::nullopt},
      {Value(100.9), false, std::nullopt, 100},
      {Value(101.0), true, 101, std::nullopt},
      {Value(1e300), true, std::nullopt, std::nullopt},  // whole, but past 64 bits
      {Value(9223372036854775808.0), true, std::nullopt, std::nullopt},
      {Value(-9223372036854775808.0), true, std::nullopt, std::nullopt},  // -2^63 stays out
      {Value(18446744073709551615ULL), true, std::nullopt, std::nullopt},
      {Value(9223372036854775807ULL), true, 9223372036854775807LL, std::nullopt},
      {Value(kInf), false, std::nullopt, std::nullopt},
      {Value(kNan), false, std::nullopt, std::nullopt},
      {Value(true), false, std::nullopt, std::nullopt},
      {Value("2"), false, std::nullopt, std::nullopt},
      {Value(), false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_whole_number(c.value), c.whole) << c.value.dump();
    EXPECT_EQ(whole_number(c.value), c.exact) << c.value.dump();
    EXPECT_EQ(truncated_number(c.value, 0, 100), c.cut_0_100) << c.value.dump();
  }
}

}  // namespace
}  // namespace rookwatchd
