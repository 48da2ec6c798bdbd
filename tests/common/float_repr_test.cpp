// float_repr must agree with CPython's repr(float): shortest round-trip digits, fixed
// notation for decimal exponents from -4 to 15, a two-digit minimum exponent otherwise.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/float_text.h"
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

// repr's layout written out plainly over the shortest digits to_chars gives: fixed
// notation for decimal exponents from -4 to 15, else d.ddd, "e", the sign and at least
// two exponent digits.
std::string reference_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
  const std::string sci(buf, end);
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);
  const int exp10 = std::stoi(sci.substr(e + 1));
  std::string out = std::signbit(d) ? "-" : "";
  if (exp10 < -4 || exp10 >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp10 < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(std::abs(exp10));
    out += (magnitude.size() < 2 ? "0" : "") + magnitude;
  } else if (exp10 < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
  } else {
    const auto whole = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return out;
}

// Three million doubles through both ways to repr (float_repr, and the general layout
// of append_float_text that format() uses): random bit patterns for every exponent,
// infinities and NaNs; values crowding the switches to exponent form at 1e-4 and 1e16
// and to 17-digit whole numbers at 2^53; powers of two; short decimals and whole
// numbers, the values rules mostly hold.
TEST(FloatReprTest, MatchesReprLayoutOfShortestDigitsOnMillionsOfDoubles) {
  std::mt19937_64 rng(20270103);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> sign(0, 1);
  const double edges[] = {1e-4, 1e16, 1e15, 9007199254740992.0, 1.0};
  std::vector<double> values;
  values.reserve(3'000'000);
  for (int i = 0; i < 1'000'000; ++i) values.push_back(std::bit_cast<double>(rng()));
  for (int i = 0; i < 1'000'000; ++i) {
    const double edge = edges[static_cast<std::size_t>(i) % std::size(edges)];
    double v = edge * (0.9 + 0.2 * unit(rng));
    if (i % 4 == 0) {  // a neighbour a few steps from the edge itself
      v = edge;
      for (int step = static_cast<int>(rng() % 64); step > 0; --step) {
        v = std::nextafter(v, (rng() & 1) != 0 ? 0.0 : 2 * edge);
      }
    }
    values.push_back(sign(rng) != 0 ? -v : v);
  }
  std::uniform_int_distribution<std::int64_t> whole(0, std::int64_t{1} << 62);
  for (int i = 0; i < 1'000'000; ++i) {
    const auto n = static_cast<double>(whole(rng) >> (rng() % 62));
    values.push_back(i % 2 == 0 ? n : n / std::pow(10.0, static_cast<double>(rng() % 22)));
  }
  // Powers of two, whose lower neighbour is nearer than the upper one, and around them.
  for (int e = -1074; e <= 1023; ++e) {
    const double power = std::ldexp(1.0, e);
    values.insert(values.end(),
                  {power, std::nextafter(power, 0.0), std::nextafter(power, 2 * power)});
  }
  values.push_back(0.0);
  values.push_back(-0.0);

  int wrong = 0;
  std::string text;
  for (const double v : values) {
    const std::string expected = reference_repr(v);
    text.clear();
    append_float_text(text, v, 'r', 0, false, false, true, false);
    const std::string repr = float_repr(v);
    if ((repr != expected || text != expected) && ++wrong <= 10) {
      ADD_FAILURE() << "bits " << std::bit_cast<std::uint64_t>(v) << ": float_repr " << repr
                    << ", append_float_text " << text << ", expected " << expected;
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << values.size();
}

}  // namespace
}  // namespace rookwatchd
