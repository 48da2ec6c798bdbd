// to_json_text must give, character for character, what CPython's json.dumps(value)
// gives with its default arguments; python3 on the test machine is the oracle.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "python_oracle.h"

namespace rookwatchd {
namespace {

// One value and the exact text it must give; label names the row when a comparison fails.
struct TextCase {
  const char* label;
  Value value;
  std::string expected;
};

std::vector<TextCase> text_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"zero", 0, "0"},
      {"negative int", -7, "-7"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"integral fraction", 1.0, "1.0"},
      {"half", 0.5, "0.5"},
      {"negative zero", -0.0, "-0.0"},
      {"large fraction", 1e16, "1e+16"},
      {"small fraction", 1e-05, "1e-05"},
      {"17 digits", 123456789012345678.0, "1.2345678901234568e+17"},
      {"nan", nan, "NaN"},
      {"infinity", inf, "Infinity"},
      {"minus infinity", -inf, "-Infinity"},
      {"empty list", Value::array(), "[]"},
      {"empty mapping", Value::object(), "{}"},
      {"list", Value::array({1, 2.5, "x"}), R"([1, 2.5, "x"])"},
      {"nested, insertion order", Value::parse(R"({"z":1,"a":[true,null,{"m":{}}],"b":{"c":[]}})"),
       R"({"z": 1, "a": [true, null, {"m": {}}], "b": {"c": []}})"},
      {"empty text", "", R"("")"},
      {"quote and backslash", "say \"hi\"\\", R"("say \"hi\"\\")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control chars", std::string("\x01\x1f\x7f\0", 4), R"("\u0001\u001f\u007f\u0000")"},
      {"slash stays", "a/b", R"("a/b")"},
      {"latin-1", "é", R"("\u00e9")"},
      {"lowercase hex", "ÿĀ", R"("\u00ff\u0100")"},
      {"euro sign", "€", R"("\u20ac")"},
      {"last BMP code point", "\xef\xbf\xbf", R"("\uffff")"},
      {"emoji as surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"first astral code point", "\xf0\x90\x80\x80", R"("\ud800\udc00")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"escaped key", Value::parse(R"({"é\"k": 1})"), R"({"\u00e9\"k": 1})"},
      // Bytes that are not UTF-8 come out as U+FFFD, as Python's "replace" decoding
      // gives them.
      {"invalid lead byte", "\xff", R"("\ufffd")"},
      {"lone continuation byte", std::string("a\x80") + "b", R"("a\ufffdb")"},
      {"truncated at end", "\xc3", R"("\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
}

TEST(JsonTextTest, MatchesPythonDumpsTable) {
  for (const auto& c : text_cases()) {
    EXPECT_EQ(to_json_text(c.value), c.expected) << c.label;
  }
}

TEST(JsonTextTest, AppendJsonStringAppendsWithoutClearing) {
  std::string out = "key=";
  append_json_string(out, "é\n");
  EXPECT_EQ(out, R"(key="\u00e9\n")");
}

// --- generated comparison against python3 -------------------------------------------

void append_utf8(std::string& out, std::uint32_t cp) {
  // The lead byte carries the top bits and each following byte six more. For example U+00E9 gives
  // C3 A9, U+20AC gives E2 82 AC and U+1F600 gives F0 9F 98 80. Nothing is checked here: the
  // caller must keep out surrogates and anything above U+10FFFF.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Builds random values by recursion, all drawn from one engine. The order of the draws decides
// every later value, so adding or removing a pick changes the rest of the sequence for a given
// seed.
class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint64_t seed) : rng_(seed) {}

  Value value(int depth) {
    // Kinds 8 and 9 are the containers, open only while depth is above 0. This ends the recursion:
    // value(3) nests at most three containers, with scalars inside the innermost. Fractions and
    // texts hold two kinds each, so they come up twice as often as null.
    const int kind = pick(0, depth > 0 ? 9 : 7);
    switch (kind) {
      case 0: return nullptr;
      case 1: return pick(0, 1) == 1;
      case 2: return small_int();
      case 3: return wide_int();
      case 4:
      case 5: return fraction();
      case 6:
      case 7: return text();
      case 8: {
        Value list = Value::array();
        for (int n = pick(0, 4); n > 0; --n) list.push_back(value(depth - 1));
        return list;
      }
      default: {
        Value map = Value::object();
        // text() may repeat a key, and the later value then replaces the earlier one, so the
        // mapping can hold fewer than n members.
        for (int n = pick(0, 4); n > 0; --n) map[text()] = value(depth - 1);
        return map;
      }
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  Value small_int() { return std::uniform_int_distribution<std::int64_t>(-1000, 1000)(rng_); }

  Value wide_int() {
    // About one draw in four lies above the int64 range, from 9223372036854775808 up, where only
    // an unsigned integer can hold it. The cast comes before the + 1 because adding to the signed
    // maximum would overflow.
    if (pick(0, 3) == 0) {
      return std::uniform_int_distribution<std::uint64_t>(
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1,
          std::numeric_limits<std::uint64_t>::max())(rng_);
    }
    return std::uniform_int_distribution<std::int64_t>(
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())(rng_);
  }

  Value fraction() {
    switch (pick(0, 4)) {
      case 0: {  // any finite bit pattern
        for (;;) {
          // Infinities and NaNs are drawn again: nlohmann's writer puts null for them, so Python
          // would be handed a different value. The fixed table covers them instead.
          const double d = std::bit_cast<double>(rng_());
          if (std::isfinite(d)) return d;
        }
      }
      case 1:  // integral fractions must keep their ".0"
        return static_cast<double>(
            std::uniform_int_distribution<std::int64_t>(-100000, 100000)(rng_));
      case 2:  // around the switch between fixed and exponent notation
        return std::uniform_real_distribution<double>(1.0, 10.0)(rng_) *
               std::pow(10.0, pick(-7, 18));
      // Eighths are exact in binary and give short decimals: 3 / 8.0 is 0.375, and 16 / 8.0 is
      // 2.0.
      case 3: return pick(-50, 50) / 8.0;
      default: return std::uniform_real_distribution<double>(-1.0, 1.0)(rng_);
    }
  }

  std::string text() {
    std::string out;
    for (int n = pick(0, 8); n > 0; --n) {
      std::uint32_t cp = 0;
      // Each case aims at a different escaping rule: printable ASCII, control characters, DEL and
      // the Latin-1 range, the rest of the BMP, code points that need a surrogate pair, and the
      // characters quote, backslash and slash.
      switch (pick(0, 5)) {
        case 0: cp = static_cast<std::uint32_t>(pick(0x20, 0x7E)); break;
        case 1: cp = static_cast<std::uint32_t>(pick(0x00, 0x1F)); break;
        case 2: cp = pick(0, 1) == 0 ? 0x7F : static_cast<std::uint32_t>(pick(0x80, 0xFF)); break;
        // Surrogates are drawn again because they have no valid UTF-8 form, and nlohmann's dump()
        // throws on invalid UTF-8 by default.
        case 3: do { cp = static_cast<std::uint32_t>(pick(0x100, 0xFFFF));
          } while (cp >= 0xD800 && cp <= 0xDFFF);
          break;
        case 4: cp = static_cast<std::uint32_t>(pick(0x10000, 0x10FFFF)); break;
        default: cp = static_cast<std::uint32_t>("\"\\/"[pick(0, 2)]); break;
      }
      append_utf8(out, cp);
    }
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(JsonTextTest, MatchesPythonDumpsOnGeneratedValues) {
  ValueGenerator gen(20240611);
  std::vector<Value> values;
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    // values and lines grow together, so index i means the same value in both and in Python's
    // output.
    values.push_back(gen.value(3));
    // nlohmann's own writer hands the value to Python: ASCII only (one value per line),
    // integers without a point, fractions always with one.
    lines.push_back(values.back().dump(-1, ' ', true));
  }
  // json.loads keeps the order of keys and tells integers from floats by the point or exponent, so
  // json.dumps writes the same kind of number back. Its output escapes line breaks, which keeps
  // each answer on one line.
  const std::string script =
      "import json, sys\n"
      "with open(sys.argv[1], encoding='ascii') as f:\n"
      "    for line in f:\n"
      "        print(json.dumps(json.loads(line)))\n";
  const auto expected = testing::run_python(script, lines);
  // Stops the test here on a missing or extra line, as the loop below indexes expected by the
  // position in values.
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(to_json_text(values[i]), expected[i]) << "input: " << lines[i];
  }
}

}  // namespace
}  // namespace rookwatchd
