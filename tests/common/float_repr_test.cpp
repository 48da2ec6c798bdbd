// float_repr must agree with CPython's repr(float): shortest round-trip digits, fixed
// notation for decimal exponents from -4 to 15, a two-digit minimum exponent otherwise.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "python_oracle.h"

namespace rookwatchd {
namespace {

TEST(FloatReprTest, MatchesPythonReprTable) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1e-4 * 0.99, "9.900000000000001e-05"},
      {-2.5e-10, "-2.5e-10"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_repr(c.value), c.expected) << "bits " << std::bit_cast<std::uint64_t>(c.value);
  }
}

TEST(FloatReprTest, MatchesPythonReprOnGeneratedDoubles) {
  std::mt19937_64 rng(7771);
  std::vector<std::uint64_t> bits;
  // Raw bit patterns reach every exponent (and some infinities and NaNs); the scaled
  // values crowd the range where repr switches between fixed and exponent notation;
  // whole numbers and short decimals are what rules and search responses mostly hold.
  for (int i = 0; i < 1500; ++i) bits.push_back(rng());
  std::uniform_real_distribution<double> unit(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-8, 20);
  for (int i = 0; i < 1500; ++i) {
    bits.push_back(std::bit_cast<std::uint64_t>(unit(rng) * std::pow(10.0, exponent(rng))));
  }
  std::uniform_int_distribution<std::int64_t> whole(-(std::int64_t{1} << 60),
                                                    std::int64_t{1} << 60);
  std::uniform_int_distribution<int> digits(0, 18);
  for (int i = 0; i < 500; ++i) {
    const double w = static_cast<double>(whole(rng) >> (digits(rng) * 3));
    bits.push_back(std::bit_cast<std::uint64_t>(w));
    bits.push_back(std::bit_cast<std::uint64_t>(w / std::pow(10.0, digits(rng))));
  }

  std::vector<std::string> lines;
  lines.reserve(bits.size());
  for (auto b : bits) lines.push_back(std::to_string(b));
  const std::string script =
      "import struct, sys\n"
      "with open(sys.argv[1]) as f:\n"
      "    for line in f:\n"
      "        print(repr(struct.unpack('<d', struct.pack('<Q', int(line)))[0]))\n";
  const auto expected = testing::run_python(script, lines);
  ASSERT_EQ(expected.size(), bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) {
    EXPECT_EQ(float_repr(std::bit_cast<double>(bits[i])), expected[i]) << "bits " << bits[i];
  }
}

}  // namespace
}  // namespace rookwatchd
