// format_template must fill a template exactly as CPython's template.format(**record) does
// on the same values, and fail exactly where Python raises (apart from the differences the
// header lists). Two checks: hand-picked cases with their expected texts, and a few
// thousand generated templates and records compared with python3 itself.
#include "rules/format_template.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../common/python_oracle.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/py_text.h"

namespace rookwatchd {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a template failure into an empty optional so that tables can compare it like a result. An
// exception of another type passes through and fails the test.
std::optional<std::string> try_fill(std::string_view tmpl, const Value& record) {
  try {
    return format_template(tmpl, record);
  } catch (const TemplateError&) {
    return std::nullopt;
  }
}

// Several fields sit on a boundary on purpose: big is the largest unsigned 64-bit integer, min the
// smallest signed one, ratio is exactly halfway between 0.12 and 0.13, and 55296 is 0xD800, the
// first surrogate. w, p and spec serve as replacement fields inside format specs.
Value table_record() {
  Value r = Value::parse(R"({
    "alert_hostname": "web01", "measure": 12, "warning": 10, "elapsed_time": 0.4567,
    "neg": -1234567, "big": 18446744073709551615, "min": -9223372036854775808,
    "zero": 0.0, "negzero": -0.0, "pi": 3.14159, "negf": -1234.5678, "tiny": 1e-05,
    "huge": 1e16, "ratio": 0.125, "flag": true, "off": false, "none": null,
    "list": [1, "a", [2.5, null]], "map": {"k": 1, "a b": {"x": "y"}, "0": "zero key"},
    "text": "h\u00e9llo", "quote": "it's", "both": "'\"", "ctl": "a\tb\n\u0001\u00a0\u200b",
    "emoji": "\ud83d\ude00!", "with space": "ws", "hy-phen": "hp", "\u00fcn\u00ef": "u",
    "a]b": "br", "1a": "one-a", "letter": 233, "surrogate": 55296,
    "w": 8, "p": 3, "spec": ">6", "empty": ""
  })");
  // JSON has no way to write infinities or NaN, so they are added after parsing.
  r["inf"] = kInf;
  r["ninf"] = -kInf;
  r["nan"] = kNaN;
  return r;
}

TEST(FormatTemplateTest, HandPickedCases) {
  struct Case {
    const char* tmpl;
    const char* expected;  // nullptr: the template fails
  };
  const Case cases[] = {
      // The documented examples.
      {"{alert_hostname}: {measure} errors, over {warning}", "web01: 12 errors, over 10"},
      {"took {elapsed_time:.2f} s", "took 0.46 s"},
      {"{measure:>5}", "   12"},
      {"{{literal}} {measure}", "{literal} 12"},
      {"{no_such_field}", nullptr},
      // Braces and template syntax.
      {"", ""},
      {"plain text", "plain text"},
      {"{{{measure}}}", "{12}"},
      {"}}{{", "}{"},
      {"a}", nullptr},
      {"}", nullptr},
      {"{", nullptr},
      {"x{", nullptr},
      {"{measure", nullptr},
      {"{measure!}", nullptr},
      {"{measure!r", nullptr},
      {"{measure!x}", nullptr},
      {"{measure!rx}", nullptr},
      {"{measure:>5", nullptr},
      {"{mea{sure}", nullptr},
      // Field names.
      {"{}", nullptr},
      {"{0}", nullptr},
      {"{\xd9\xa1}", nullptr},  // ARABIC-INDIC DIGIT ONE: a positional index to Python
      {"{with space}/{hy-phen}/{\xc3\xbcn\xc3\xaf}/{a]b}/{1a}", "ws/hp/u/br/one-a"},
      // Selectors.
      {"{list[0]} {list[1]} {list[2][0]} {list[2][1]}", "1 a 2.5 None"},
      {"{list[\xd9\xa1]}", "a"},
      {"{list[3]}", nullptr},
      {"{list[x]}", nullptr},
      {"{list[-1]}", nullptr},
      {"{list[]}", nullptr},
      {"{list[0}", nullptr},
      {"{list[0]x}", nullptr},
      {"{map[k]} {map[a b][x]} {map[k]:>3}", "1 y   1"},
      {"{map[0]}", nullptr},  // a digit key is an integer, never a mapping's text key
      {"{map[nope]}", nullptr},
      {"{text[1]}{emoji[0]}", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"{text[5]}", nullptr},
      {"{measure[0]}", nullptr},
      {"{none[0]}", nullptr},
      {"{measure.real}", nullptr},  // attribute selectors are refused on purpose
      // Renderings without a format spec, and conversions.
      {"{flag} {off} {none}", "True False None"},
      {"{list}", "[1, 'a', [2.5, None]]"},
      {"{map}", "{'k': 1, 'a b': {'x': 'y'}, '0': 'zero key'}"},
      {"{text!r} {text!a} {text!s}", "'h\xc3\xa9llo' 'h\\xe9llo' h\xc3\xa9llo"},
      {"{quote!r} {both!r}", "\"it's\" '\\'\"'"},
      {"{ctl!r}", "'a\\tb\\n\\x01\\xa0\\u200b'"},
      {"{emoji!a}", "'\\U0001f600!'"},
      {"{flag!r} {none!a} {measure!r} {pi!r}", "True None 12 3.14159"},
      {"{map!a}", "{'k': 1, 'a b': {'x': 'y'}, '0': 'zero key'}"},
      {"{measure!r:>4}|{text!s:^9}|{none!s:>6}", "  12|  h\xc3\xa9llo  |  None"},
      {"{measure!s:d}", nullptr},
      // Text with a format spec; widths count characters, not bytes.
      {"{text:>8}|{text:*^9}|{text:.2}|{text:\xc3\xa9<7}",
       "   h\xc3\xa9llo|**h\xc3\xa9llo**|h\xc3\xa9|h\xc3\xa9llo\xc3\xa9\xc3\xa9"},
      {"{alert_hostname:08}|{alert_hostname:s}|{alert_hostname:^10.3}",
       "web01000|web01|   web    "},
      {"{text:=8}", nullptr},
      {"{text:+}", nullptr},
      {"{text:d}", nullptr},
      {"{text:,}", nullptr},
      {"{text:#}", nullptr},
      {"{text:z}", nullptr},
      {"{text:ss}", nullptr},
      // Integers.
      {"{measure:d}|{measure:05d}|{measure:+}|{measure: }|{measure:=+6}|{measure:^7}",
       "12|00012|+12| 12|+   12|  12   "},
      {"{neg:,}|{neg:_}|{neg:015,}|{neg:<12}|{neg:x}",
       "-1,234,567|-1_234_567|-00,001,234,567|-1234567    |-12d687"},
      {"{measure:b}|{measure:#b}|{measure:#o}|{measure:#x}|{measure:#X}|{measure:#010x}",
       "1100|0b1100|0o14|0xc|0XC|0x0000000c"},
      {"{big}|{big:x}|{big:,}|{big:n}",
       "18446744073709551615|ffffffffffffffff|18,446,744,073,709,551,615|18446744073709551615"},
      {"{min}|{min:#_x}|{big:_b}",
       "-9223372036854775808|-0x8000_0000_0000_0000|1111_1111_1111_1111_1111_1111_1111_1111_1111_"
       "1111_1111_1111_1111_1111_1111_1111"},
      {"{letter:c}|{letter:>3c}", "\xc3\xa9|  \xc3\xa9"},
      {"{measure:%}|{measure:.1e}|{measure:g}|{big:.3g}", "1200.000000%|1.2e+01|12|1.84e+19"},
      {"{neg:c}", nullptr},
      {"{big:c}", nullptr},
      {"{surrogate:c}", nullptr},  // refused on purpose: not writable as UTF-8
      {"{measure:.2d}", nullptr},
      {"{measure:.2}", nullptr},
      {"{measure:z}", nullptr},
      {"{measure:,x}", nullptr},
      {"{measure:,_}", nullptr},
      {"{measure:_,}", nullptr},
      {"{measure:,n}", nullptr},
      {"{measure:s}", nullptr},
      {"{measure:+c}", nullptr},
      {"{measure:.}", nullptr},
      {"{measure:99999999999999999999}", nullptr},
      {"{measure:2000000}", nullptr},  // refused on purpose: no megabyte padding
      // Fractions.
      {"{elapsed_time}|{tiny}|{huge}|{zero}|{negzero}|{pi}", "0.4567|1e-05|1e+16|0.0|-0.0|3.14159"},
      {"{ratio:.2f}|{pi:.3}|{huge:.3}|{zero:.3}|{pi:#.0f}|{pi:.0f}", "0.12|3.14|1e+16|0.0|3.|3"},
      {"{pi:e}|{pi:E}|{pi:g}|{tiny:g}|{tiny:G}|{pi:n}",
       "3.141590e+00|3.141590E+00|3.14159|1e-05|1E-05|3.14159"},
      {"{pi:%}|{pi:.1%}|{negzero:z.1f}|{negzero:.1f}", "314.159000%|314.2%|0.0|-0.0"},
      {"{pi:010.2f}|{negf:,.2f}|{negf:_}|{huge:,}|{huge:,.1f}",
       "0000003.14|-1,234.57|-1_234.5678|1e+16|10,000,000,000,000,000.0"},
      {"{negf:=+12.1f}|{negf:012,.1f}|{pi:*^+11.3e}", "-     1234.6|-0,001,234.6|+3.142e+00*"},
      {"{pi:#g}|{huge:#.3}|{ratio:.0e}|{pi:.20f}", "3.14159|1.00e+16|1e-01|3.14158999999999988262"},
      // Rounded to no digit at all (found by fuzzing: the empty digit string reached
      // memcpy with a null pointer).
      {"{ratio:.0f}|{ratio:#.0f}|{list[2][0]:.0f}", "0|0.|2"},
      {"{pi:d}", nullptr},
      {"{pi:x}", nullptr},
      {"{pi:c}", nullptr},
      {"{pi:s}", nullptr},
      {"{pi:,n}", nullptr},
      {"{pi:.2000000f}", nullptr},  // refused on purpose: no megabyte digit strings
      // Infinities and NaN.
      {"{inf}|{ninf}|{nan}", "inf|-inf|nan"},
      {"{inf:f}|{inf:F}|{ninf:e}|{nan:+}|{nan:G}|{inf:010}|{inf:%}|{ninf:,.2f}",
       "inf|INF|-inf|+nan|NAN|0000000inf|inf%|-inf"},
      // Booleans are 1 and 0 once a format spec is given.
      {"{flag:d}|{flag:>5}|{off:05}|{flag:x}|{flag:.1f}|{flag:}", "1|    1|00000|1|1.0|True"},
      {"{flag:s}", nullptr},
      // null, lists and mappings take no format spec.
      {"{none:>5}", nullptr},
      {"{list:s}", nullptr},
      {"{map:}", "{'k': 1, 'a b': {'x': 'y'}, '0': 'zero key'}"},
      // Replacement fields inside a format spec: one level.
      {"{measure:{w}}|{pi:{w}.{p}f}|{measure:{spec}}|{measure:{spec}d}",
       "      12|   3.142|    12|    12"},
      {"{text:{text[1]}^{w}}", "\xc3\xa9h\xc3\xa9llo\xc3\xa9\xc3\xa9"},
      {"{measure:{empty}}|{none:{empty}}|{pi:{empty}}", "12|None|3.14159"},
      {"{measure:{w:{p}}}", nullptr},
      {"{measure:{nope}}", nullptr},
      {"{measure:{{}}}", nullptr},
      {"{measure:{}}", nullptr},
  };
  const Value record = table_record();
  for (const auto& c : cases) {
    const auto got = try_fill(c.tmpl, record);
    if (c.expected == nullptr) {
      // The streamed part is evaluated just when the check fails, which is when got holds a text,
      // so *got is not read while empty.
      EXPECT_FALSE(got.has_value()) << c.tmpl << " gave " << *got;
    } else {
      EXPECT_EQ(got.value_or("<failure>"), c.expected) << c.tmpl;
    }
  }
}

TEST(FormatTemplateTest, OneTemplateFillsRecordsOfEveryKind) {
  // A template is parsed once and kept; its format specs must still fit each value anew.
  struct Case {
    Value value;
    const char* aligned;  // "{x:>5}"
    const char* as_int;   // "{x:d}"
  };
  // The values change kind from row to row: true counts as the number 1 once there is a spec, text
  // and fractions refuse d, and null refuses both specs.
  const Case cases[] = {
      {Value(12), "   12", "12"},         {Value("ab"), "   ab", nullptr},
      {Value(1.5), "  1.5", nullptr},     {Value(true), "    1", "1"},
      {Value(nullptr), nullptr, nullptr}, {Value(-3), "   -3", "-3"},
  };
  const std::string aligned = "{x:>5}";
  const std::string as_int = "{x:d}";
  // The second round runs each template after it has already met values of every kind in the
  // table, so anything remembered from an earlier value would give a wrong text or a wrong
  // failure.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // A null Value becomes an object at the first record["x"].
      Value record;
      record["x"] = c.value;
      const auto a = try_fill(aligned, record);
      const auto d = try_fill(as_int, record);
      EXPECT_EQ(a.value_or("<failure>"), c.aligned ? c.aligned : "<failure>") << c.value.dump();
      EXPECT_EQ(d.value_or("<failure>"), c.as_int ? c.as_int : "<failure>") << c.value.dump();
    }
  }
}

TEST(FormatTemplateTest, NulConversionMeansNone) {
  // Python reads the character after "!" as the conversion, and NUL as no conversion.
  const std::string tmpl("{measure!\0}", 11);
  EXPECT_EQ(format_template(tmpl, table_record()), "12");
}

TEST(FormatTemplateTest, StrayBytesCountAsOneCharacterEach) {
  Value record;
  // Written in octal because "\xFFb" would take the b as a further hex digit.
  record["raw"] = std::string("a\377b");  // 0xFF never starts a UTF-8 sequence
  EXPECT_EQ(format_template("{raw:>4}|{raw[1]}|{raw!r}", record), " a\377b|\377|'a\\udcffb'");
}

TEST(FormatTemplateTest, NonMappingRecordHasNoFields) {
  // With no replacement field the record is not looked at, so even a number will do; the doubled
  // braces still become single ones.
  EXPECT_EQ(format_template("no {{fields}}", Value(5)), "no {fields}");
  EXPECT_THROW(format_template("{x}", Value(nullptr)), TemplateError);
  EXPECT_THROW(format_template("{x}", Value::array({1})), TemplateError);
}

TEST(FormatTemplateTest, DeepNestingFailsInsteadOfRecursingWithoutEnd) {
  Value deep = Value::array();
  // Each step wraps the list so far in a new one, giving thousands of levels. The move matters, as
  // a copy at each step would walk the whole depth again.
  for (int i = 0; i < 5000; ++i) deep = Value::array({std::move(deep)});
  Value record;
  record["deep"] = std::move(deep);
  EXPECT_THROW(format_template("{deep}", record), TemplateError);
}

// A filled text is bounded: up to kTemplateOutputMax bytes fills, one byte more fails with
// TemplateTooLongError, however the length comes about (a long field, a wide spec, many
// fields).
TEST(FormatTemplateTest, FilledTextIsBounded) {
  const Value record{{"exact", std::string(kTemplateOutputMax, 'x')},
                     {"over", std::string(kTemplateOutputMax + 1, 'x')},
                     {"kb", std::string(1024, 'k')}};
  EXPECT_EQ(format_template("{exact}", record).size(), kTemplateOutputMax);
  std::string sixty_four;
  // 64 times 1024 bytes is 65,536, exactly the limit, so one more {kb} in the list below goes over
  // it.
  for (int i = 0; i < 64; ++i) sixty_four += "{kb}";
  EXPECT_EQ(format_template(sixty_four, record).size(), kTemplateOutputMax);
  // The last two go over through padding. {kb:>65537} asks for one byte more than the limit, and
  // {kb:{kb[0]}>999999} takes its fill character "k" from the record. Both widths are still
  // accepted as specs, so the failure has to be about the size of the text.
  for (const std::string& tmpl :
       {std::string("{over}"), std::string("{exact}!"), std::string("{kb:>65537}"),
        sixty_four + "{kb}", std::string("{kb:{kb[0]}>999999}")}) {
    // Said as the size it is, not as a template fault.
    try {
      format_template(tmpl, record);
      // Reached just when nothing was thrown. A plain TemplateError would not match the handler
      // below either; it would leave the loop and fail the test.
      ADD_FAILURE() << "filled: " << tmpl.substr(0, 40);
    } catch (const TemplateTooLongError& e) {
      EXPECT_STREQ(e.what(), "message longer than 65,536 bytes") << tmpl.substr(0, 40);
      EXPECT_EQ(template_failure_text(e), "message longer than 65,536 bytes");
    }
  }
  try {
    format_template("{kb", record);
    ADD_FAILURE() << "a template without its closing brace filled";
  } catch (const TemplateError& e) {
    // An ordinary template fault is reported with one general text, whereas the size failure above
    // keeps its own message.
    EXPECT_EQ(template_failure_text(e), "invalid format string");
  }
}

TEST(FormatTemplateRenderDefaultTest, Renderings) {
  struct Case {
    Value value;
    const char* expected;
  };
  // Text at the top level comes out as it stands, but inside a list or mapping it is quoted as
  // Python's repr does: single quotes, or double ones when the text holds a single quote and no
  // double one.
  const Case cases[] = {
      {Value("text {x}"), "text {x}"},
      {Value(nullptr), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(-5), "-5"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(5.0), "5.0"},
      {Value(1e-5), "1e-05"},
      {Value(1e16), "1e+16"},
      {Value(-kInf), "-inf"},
      {Value::array(), "[]"},
      {Value::object(), "{}"},
      {Value::parse(R"([1, "a", null, true, 2.5, {"k": []}, "it's"])"),
       "[1, 'a', None, True, 2.5, {'k': []}, \"it's\"]"},
      {Value::parse(R"({"\u00e9": "\u00e9\n"})"), "{'\xc3\xa9': '\xc3\xa9\\n'}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_default(c.value), c.expected) << c.value.dump();
  // Binary is a kind of Value with no counterpart in JSON text, so it has to fail and not be
  // rendered somehow.
  EXPECT_THROW(render_default(Value::binary({1, 2})), TemplateError);
}

TEST(FormatTemplateRenderDefaultTest, FractionsAgreeWithFloatRepr) {
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> unit(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-25, 25);
  for (int i = 0; i < 20000; ++i) {
    // Even rounds use random bit patterns, which reach extreme exponents, subnormals, infinities
    // and NaN; odd rounds give magnitudes of the kind that decide between plain and exponent
    // notation.
    const double d =
        i % 2 == 0 ? std::bit_cast<double>(rng()) : unit(rng) * std::pow(10.0, exponent(rng));
    // The message shows the bits of the number as an integer, so a failing value can be rebuilt
    // exactly.
    ASSERT_EQ(render_default(Value(d)), float_repr(d)) << std::bit_cast<std::uint64_t>(d);
  }
}

// ---------------------------------------------------------------------------------------
// Generated templates against python3.

class CaseMaker {
 public:
  // All choices are drawn from this one generator, so the order of the calls is part of what a
  // seed means: adding a draw anywhere changes every case after it. The standard distributions are
  // not specified bit for bit, so another standard library may make other cases from the same
  // seed.
  explicit CaseMaker(std::uint64_t seed) : rng_(seed) {}

  struct Case {  // NOLINT(bugprone-exception-escape): clang-tidy 14 misreads the implicit members
    std::string tmpl;
    Value record;
    bool uses_attribute = false;  // may hold an attribute selector (refused on purpose)
  };

  Case make() {
    Case c;
    // The record comes first because make_field picks its names and selectors from what the record
    // holds.
    c.record = make_record();
    const int parts = 1 + pick(3);
    for (int i = 0; i < parts; ++i) {
      if (chance(0.4)) {
        c.tmpl += one_of(kLiterals);
      } else {
        c.tmpl += make_field(c.record);
      }
    }
    // Now and then a stray brace is put in at a random byte position, to reach templates that the
    // parts alone would not make, such as a field opened inside another.
    if (chance(0.04) && !c.tmpl.empty()) {
      c.tmpl.insert(static_cast<std::size_t>(pick(static_cast<int>(c.tmpl.size()) + 1)),
                    chance(0.5) ? "{" : "}");
    }
    if (chance(0.03) && !c.tmpl.empty()) {
      // The new length is 0 up to one less than the old, so at least one byte goes.
      c.tmpl.resize(static_cast<std::size_t>(pick(static_cast<int>(c.tmpl.size()))));
      // Never cut inside a UTF-8 sequence: Python would not get valid text.
      while (!c.tmpl.empty() && (static_cast<unsigned char>(c.tmpl.back()) & 0x80) != 0) {
        // Every trailing byte of 0x80 or above is dropped, so a complete non-ASCII character at
        // the cut goes as well.
        c.tmpl.pop_back();
      }
    }
    // Looked for in the finished text, after the brace and the cut, because either can break a
    // selector that make_field wrote. A chance match does no harm: the flag is consulted just when
    // the two sides disagree.
    c.uses_attribute =
        c.tmpl.find(".real") != std::string::npos || c.tmpl.find(".upper") != std::string::npos;
    return c;
  }

 private:
  static constexpr const char* kLiterals[] = {
      "",    "abc ",  " - ", "{{", "}}", "{{x}}", "\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
      " : ", "100% ", "=",   "[0]"};
  static constexpr const char* kKeys[] = {"alert_hostname",
                                          "measure",
                                          "warning",
                                          "elapsed_time",
                                          "rc",
                                          "with space",
                                          "hy-phen",
                                          "\xc3\xbcn\xc3\xaf",
                                          "a]b",
                                          "x1",
                                          "1a",
                                          "\xe6\x97\xa5",
                                          "v",
                                          "u",
                                          "f",
                                          "t"};
  // "12", "-5" and "3.5" look like numbers but are text, so a number type such as d still has to
  // refuse them.
  static constexpr const char* kTexts[] = {"web01",
                                           "",
                                           "a",
                                           "h\xc3\xa9llo w\xc3\xb6rld",
                                           "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                           "\xf0\x9f\x98\x80 emoji",
                                           "it's",
                                           "say \"hi\"",
                                           "both ' and \"",
                                           "tab\there",
                                           "line\nbreak\r",
                                           "\x01\x1f\x7f",
                                           "back\\slash",
                                           "{braces}",
                                           "nbsp\xc2\xa0",
                                           "zw\xe2\x80\x8bsp",
                                           "\xcd\xb8",
                                           "\xe2\x80\xa8",
                                           "soft\xc2\xad",
                                           "e\xcc\x81",
                                           "\xc3\xbf\xc4\x80",
                                           "\xef\xbb\xbf",
                                           "12",
                                           "\xd9\xa3",
                                           "-5",
                                           "3.5"};
  // 0x10FFFF is the last code point that c can write and 0x110000 the first it has to refuse. 2^53
  // + 1 is the first integer that a double cannot hold, so the e, f and g types have to round it
  // as Python does.
  static constexpr std::int64_t kInts[] = {0,
                                           1,
                                           -1,
                                           7,
                                           12,
                                           42,
                                           -42,
                                           255,
                                           1000,
                                           -1000,
                                           65,
                                           233,
                                           0x10FFFF,
                                           0x110000,
                                           1234567,
                                           -9876543210,
                                           std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min(),
                                           (std::int64_t{1} << 53) + 1};
  // 0.5, 1.5, 2.5, 0.125 and 0.375 are exact in binary and give true ties, for instance 2.5 with
  // .0f becomes 2. Values such as 9.9999 and 999999.5 carry into a new digit when rounded: 9.9999
  // with .2f is 10.00.
  static constexpr double kFloats[] = {
      0.0,        -0.0,       0.4567, 0.5,     1.5,        2.5,
      0.125,      0.375,      1e-5,   1e16,    1e22,       123456.789,
      -9.999,     9.9999,     0.1,    1e-300,  5e-324,     1.7976931348623157e308,
      1e100,      100.0,      0.001,  -0.0005, 12345678.9, 999999.5,
      0.00001234, -1234.5678, 1e15,   9.5,     0.95,       kInf,
      -kInf,      kNaN};
  // 15 characters; the pick(15) in make_spec has to follow if one is added.
  static constexpr const char* kSpecTypes = "sbcdoxXneEfFgG%";

  // Gives 0 to n - 1. n must be at least 1, since the distribution needs a lower bound that is not
  // above the upper one; callers with a possibly empty container check or clamp first.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <typename T, std::size_t N>
  T one_of(const T (&items)[N]) {
    return items[pick(static_cast<int>(N))];
  }

  std::string random_text() {
    if (chance(0.7)) return one_of(kTexts);
    // Code points from several blocks: ASCII, Latin-1 (controls included), Greek,
    // combining marks, format characters, CJK, unassigned, private use, emoji.
    static constexpr std::pair<char32_t, char32_t> kBlocks[] = {
        {0x20, 0x7E},     {0x00, 0x1F},       {0x80, 0xFF},      {0x370, 0x3FF},
        {0x300, 0x36F},   {0x2000, 0x206F},   {0x4E00, 0x4E80},  {0xE000, 0xE010},
        {0xFFF0, 0xFFFF}, {0x1F600, 0x1F64F}, {0xE0000, 0xE007F}};
    std::string out;
    // Zero to seven characters, so an empty text can come out of this branch too.
    const int n = pick(8);
    for (int i = 0; i < n; ++i) {
      const auto& [lo, hi] = one_of(kBlocks);
      // hi is part of the block, hence the + 1.
      const auto c =
          static_cast<char32_t>(lo + static_cast<char32_t>(pick(static_cast<int>(hi - lo + 1))));
      append_code_point(out, c);
    }
    return out;
  }

  // Writes one to four UTF-8 bytes by range; 0xE9 takes the second branch and becomes 0xC3 0xA9.
  // Surrogates are not checked for, so blocks added to random_text have to stay clear of 0xD800 to
  // 0xDFFF.
  static void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  Value random_int() {
    if (chance(0.5)) return Value(one_of(kInts));
    if (chance(0.1)) {
      // The top thousand unsigned values do not fit a signed 64-bit integer, so they exercise the
      // unsigned kind of Value.
      return Value(std::numeric_limits<std::uint64_t>::max() -
                   static_cast<std::uint64_t>(pick(1000)));
    }
    const int digits = pick(19);
    std::int64_t v = static_cast<std::int64_t>(rng_() % 1000000000000000000ULL);
    // Spreads the sizes evenly: v starts with up to 18 digits and loses 18 - digits of them, so
    // digits = 3 divides 15 times and leaves at most three, and digits = 0 leaves 0. Without it
    // nearly all numbers would be 17 or 18 digits long.
    for (int i = digits; i < 18; ++i) v /= 10;
    if (chance(0.3)) v = -v;
    // Adding 0x800 moves the whole surrogate block to 0xE000 to 0xE7FF, where c can write the
    // character.
    if (v >= 0xD800 && v <= 0xDFFF) v += 0x800;  // surrogate characters are refused on purpose
    return Value(v);
  }

  Value random_float() {
    if (chance(0.4)) return Value(one_of(kFloats));
    if (chance(0.15)) {
      // Random bits reach magnitudes that the scaled values below do not. A NaN pattern is
      // replaced by 0.5, so NaN comes in through kFloats.
      const double d = std::bit_cast<double>(rng_());
      return Value(std::isnan(d) ? 0.5 : d);
    }
    std::uniform_real_distribution<double> unit(1.0, 10.0);
    const double d = unit(rng_) * std::pow(10.0, pick(41) - 20);
    // Rounding to three decimals gives numbers with short texts. Small ones become 0 here, and the
    // sign on the next line can then make -0.0.
    const double rounded = chance(0.3) ? std::round(d * 1000) / 1000 : d;
    return Value(chance(0.3) ? -rounded : rounded);
  }

  Value random_scalar() {
    // Text, integers and fractions get two cases of eight each, booleans and null one each, so
    // most values accept some format spec.
    switch (pick(8)) {
      case 0:
      case 1: return Value(random_text());
      case 2:
      case 3: return random_int();
      case 4:
      case 5: return random_float();
      case 6: return Value(chance(0.5));
      default: return Value(nullptr);
    }
  }

  Value random_value(int depth) {
    // At depth 2 the list and map branches are closed and their kinds fall through to a scalar,
    // which limits a value to two levels of containers.
    const int kind = pick(10);
    if (depth < 2 && kind == 0) {
      Value list = Value::array();
      const int n = pick(4);
      for (int i = 0; i < n; ++i) list.push_back(random_value(depth + 1));
      return list;
    }
    if (depth < 2 && kind == 1) {
      static constexpr const char* kMapKeys[] = {"k", "a b", "0", "x", "\xc3\xbc", "-1"};
      Value map = Value::object();
      const int n = pick(4);
      // A key drawn twice overwrites its earlier value, so the map can end up with fewer than n
      // entries. "0" and "-1" are keys that look like list indexes: [0] asks for an integer key in
      // Python and does not find the text "0".
      for (int i = 0; i < n; ++i) map[one_of(kMapKeys)] = random_value(depth + 1);
      return map;
    }
    return random_scalar();
  }

  Value make_record() {
    Value record = Value::object();
    for (const char* key : kKeys) {
      // Leaving out some keys means that a name taken straight from kKeys in make_field may be
      // missing from the record.
      if (chance(0.85)) record[key] = random_value(0);
    }
    // Set in every record, which also keeps it from being empty, as make_field picks one of its
    // entries. w runs from -2 to 11; a negative one turns {w} into a sign followed by a width.
    record["w"] = pick(14) - 2;
    record["p"] = pick(8);
    // With no value to fit, the spec is made as for text. It may itself hold "{w}" or "{p}", which
    // stay plain characters when the text is put in through {spec}, since a field's value is not
    // expanded again.
    record["spec"] = make_spec(nullptr, false);
    return record;
  }

  // Keys that lead somewhere from `value` (or nowhere, now and then).
  std::string make_selectors(const Value*& value) {
    std::string out;
    // value follows the path and ends at what the selectors reach, or at null when they lead
    // nowhere, so make_field can build a spec that fits the selected element and not the whole
    // field.
    while (value != nullptr && chance(0.6)) {
      if (value->is_array()) {
        const int size = static_cast<int>(value->size());
        // Mostly a valid index, otherwise the size or one more. The size > 0 check also keeps pick
        // from being called with 0.
        const int index = chance(0.85) && size > 0 ? pick(size) : size + pick(2);
        out += chance(0.1) ? "[x]" : "[" + std::to_string(index) + "]";
        value = index < size ? &(*value)[static_cast<std::size_t>(index)] : nullptr;
      } else if (value->is_object()) {
        // An empty map has no key to choose, so it takes the failing branch as well.
        if (value->empty() || chance(0.1)) {
          out += chance(0.5) ? "[nope]" : "[0]";
          value = nullptr;
        } else {
          auto it = value->begin();
          std::advance(it, pick(static_cast<int>(value->size())));
          // The map keys made here hold no "]", so the bracket closes where it should. The key "0"
          // gives [0], which fails in Python although the entry is there.
          out += "[" + it.key() + "]";
          value = &it.value();
        }
      } else if (value->is_string()) {
        // Mostly within the first characters; an index past the end now and then.
        const auto& text = value->get_ref<const std::string&>();
        // Counted in bytes, so a first character of several bytes can make index 1 point past the
        // end. An empty text has limit 0, raised to 1 below, and gives [0], which fails.
        const int limit = chance(0.9) ? std::min<int>(static_cast<int>(text.size()), 2) : 9;
        out += "[" + std::to_string(pick(std::max(limit, 1))) + "]";
        // The selected character is text, and make_spec treats a null value as text.
        value = nullptr;
      } else {
        if (chance(0.05)) out += "[0]";
        value = nullptr;
      }
    }
    return out;
  }

  std::string make_field(const Value& record) {
    std::string field = "{";
    const Value* value = nullptr;
    const int how = pick(100);
    // Out of 100: 88 fields that exist, 3 unknown names, 2 without a name, 2 positional indexes, 2
    // attribute selectors and 3 names that may be absent. In all but the first group value stays
    // null.
    if (how < 88) {
      auto it = record.begin();
      std::advance(it, pick(static_cast<int>(record.size())));
      field += it.key();
      value = &it.value();
      field += make_selectors(value);
    } else if (how < 91) {
      field += "nope";
    } else if (how < 93) {
      field += chance(0.5) ? "" : "[0]";
    } else if (how < 95) {
      field += chance(0.5) ? "0" : "\xd9\xa1";
    } else if (how < 97) {
      field += chance(0.5) ? "v.real" : "t.upper";
    } else {
      field += one_of(kKeys);
    }
    bool converted = false;
    if (chance(0.15)) {
      // The three real conversions are listed twice, so an unknown letter and a bare "!" get one
      // chance in eight each.
      static constexpr const char* kConversions[] = {"!s", "!r", "!a", "!s", "!r", "!a", "!x", "!"};
      field += one_of(kConversions);
      // A conversion turns whatever the value was into text, so the spec has to be one for text
      // from here on.
      converted = true;
    }
    if (chance(0.65)) {
      field += ':';
      if (chance(0.05)) {
        // Takes the whole spec from the record, which tests a nested field that supplies more than
        // a width or a precision.
        field += "{spec}";
      } else {
        field += make_spec(value, converted);
      }
    }
    field += '}';
    return field;
  }

  // A format spec built from the mini-language's parts, with types mostly fitting the value.
  std::string make_spec(const Value* value, bool converted) {
    if (chance(0.03)) {
      static constexpr char kJunk[] = "<>^=+- z#0123456789,_.sdfxeg%{}";
      std::string junk;
      const int n = 1 + pick(5);
      // The - 1 leaves out the terminating NUL of the array.
      for (int i = 0; i < n; ++i) junk += kJunk[pick(sizeof kJunk - 1)];
      return junk;
    }
    const bool structured = !converted && value != nullptr &&
                            (value->is_null() || value->is_array() || value->is_object());
    if (structured && chance(0.8)) return {};  // null, lists and mappings take no spec
    // Signs, "z", "#" and "=" fail on text, and a precision on integers: keep them rarer there.
    const bool text = converted || value == nullptr || value->is_string();
    const bool integer = !text && !value->is_number_float();
    // Scales the chances below: a sign has 15% on numbers but 0.15 * 0.04, or 0.6%, on text.
    const double numeric_only = text ? 0.04 : 1.0;
    // The parts are added in the order Python's mini-language requires: fill and alignment, sign,
    // z, #, 0, width, grouping, precision, type. Swapping two of the steps would make most specs
    // that hold both invalid.
    std::string spec;
    if (chance(0.3)) {
      static constexpr const char* kFills[] = {
          "", "", " ", "*", "0", "\xc3\xa9", "-", "x", "=", ".", "\xe6\x97\xa5", "<"};
      spec += one_of(kFills);
      // "=" is last in the list, so pick(3) leaves it out for text.
      spec += "<>^="[pick(chance(numeric_only) ? 4 : 3)];
    }
    if (chance(0.15 * numeric_only)) spec += "+- "[pick(3)];
    if (chance(0.04 * numeric_only)) spec += 'z';
    if (chance(0.1 * numeric_only)) spec += '#';
    if (chance(0.12)) spec += '0';
    if (chance(0.4)) {
      if (chance(0.06)) {
        spec += "{w}";
      } else if (chance(0.03)) {
        spec += "\xd9\xa3";  // ARABIC-INDIC DIGIT THREE: Python reads every script's digits
      } else {
        // Widths are mostly 0 to 20, long enough to pad the usual values; a few run from 20 to 79.
        spec += std::to_string(chance(0.05) ? 20 + pick(60) : pick(21));
      }
    }
    if (chance(0.1 * numeric_only)) {
      static constexpr const char* kGroups[] = {",", "_", ",", "_", ",_", "_,"};
      spec += one_of(kGroups);
    }
    if (chance(integer ? 0.08 : 0.25)) {
      spec += '.';
      // More than 17 digits needs the exact decimal value of the double and not just its shortest
      // text. No double has more than 1074 digits after the point, so 1100 and 1500 also reach the
      // zeros that follow.
      static constexpr int kLongPrecisions[] = {16, 17, 25, 40, 120, 330, 800, 1100, 1500};
      if (chance(0.06)) {
        spec += "{p}";
      } else if (chance(0.06)) {
        spec += std::to_string(one_of(kLongPrecisions));
      } else if (chance(0.97)) {
        spec += std::to_string(pick(13));
      }
    }
    if (chance(0.03)) {
      spec += chance(0.5) ? "q" : "ss";
    } else if (chance(0.08)) {
      spec += kSpecTypes[pick(15)];
    } else if (text) {
      if (chance(0.5)) spec += 's';
    } else if (value->is_number_float()) {
      if (chance(0.8)) spec += "eEfFgGn%"[pick(8)];
    } else if (value->is_number() || value->is_boolean()) {
      // Integers and booleans accept the fraction types too, since Python converts them to float
      // first; 14 is the length of the list.
      if (chance(0.8)) spec += "bcdoxXneEfFgG%"[pick(14)];
    }
    return spec;
  }

  std::mt19937_64 rng_;
};

TEST(FormatTemplateTest, AgreesWithPythonOnGeneratedTemplates) {
  constexpr int kCases = 6000;
  CaseMaker maker(20240611);
  std::vector<CaseMaker::Case> cases;
  std::vector<std::string> lines;
  for (int i = 0; i < kCases; ++i) {
    // Each case is kept next to its line, as the fill and the failure message below need the
    // template and the record again.
    cases.push_back(maker.make());
    Value line = Value::object();
    line["t"] = cases.back().tmpl;
    line["r"] = cases.back().record;
    // The script reads one case per line, so the JSON has to be free of raw line breaks; those
    // inside a text are escaped.
    lines.push_back(to_json_text(line));
  }
  // json.loads keeps integers as int and fractions (NaN and Infinity included) as float.
  const std::string script =
      "import json, sys\n"
      "print(json.dumps({'version': sys.version}))\n"
      "with open(sys.argv[1], encoding='utf-8') as f:\n"
      "    for line in f:\n"
      "        case = json.loads(line)\n"
      "        try:\n"
      "            result = {'ok': case['t'].format(**case['r'])}\n"
      "        except Exception as e:\n"
      "            result = {'err': type(e).__name__}\n"
      "        print(json.dumps(result))\n";
  const auto answers = testing::run_python(script, lines);
  // The script prints its version first and then one line per case, also for a failure, so the
  // answer to case i is at i + 1. A different count would pair cases with the wrong answers, hence
  // the stop here.
  ASSERT_EQ(answers.size(), cases.size() + 1);
  std::cout << "python: " << Value::parse(answers[0])["version"].get<std::string>() << "\n";

  int filled = 0;
  int failed = 0;
  int refused = 0;
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Value answer = Value::parse(answers[i + 1]);
    const auto ours = try_fill(c.tmpl, c.record);
    // A second fill of the same template runs the parsed program kept from the first.
    EXPECT_EQ(try_fill(c.tmpl, c.record), ours) << c.tmpl;
    const bool python_ok = answer.contains("ok");
    // If Python filled the template, the texts have to be equal; if it raised, ours has to fail as
    // well. The type of the Python exception is printed but not compared.
    const bool agree = python_ok ? ours == answer["ok"].get<std::string>() : !ours.has_value();
    // Needs our side to have failed: a template with an attribute selector that we filled with a
    // different text still counts as a mismatch.
    if (!agree && c.uses_attribute && !ours.has_value()) {
      ++refused;  // an attribute selector, refused on purpose where Python reads it
      continue;
    }
    // The counter runs on past 25 while the reports stop there, so a broad fault does not flood
    // the output and the total below is still right.
    if (!agree && ++mismatches <= 25) {
      ADD_FAILURE() << "template " << to_json_text(Value(c.tmpl)) << "\nrecord "
                    << to_json_text(c.record) << "\nours   "
                    << (ours ? to_json_text(Value(*ours)) : "<failure>") << "\npython "
                    << (python_ok ? to_json_text(answer["ok"]) : answer["err"].get<std::string>());
    }
    (python_ok ? filled : failed) += 1;
  }
  EXPECT_EQ(mismatches, 0);
  std::cout << "filled " << filled << ", failed " << failed
            << ", attribute selectors that Python reads " << refused << "\n";
  // Keep the generator honest: most templates must fill, and failures must be covered.
  EXPECT_GT(filled, kCases / 2);
  EXPECT_GT(failed, kCases / 20);
}

}  // namespace
}  // namespace rookwatchd

namespace rookwatchd {
namespace {

// What check-rules reads of a template: the record fields it names, without filling it.
TEST(TemplateFieldNames, NamesTheFieldsOfEveryReplacementField) {
  struct Row {
    const char* tmpl;
    std::vector<std::string> names;
  };
  // Selectors, conversion and spec are dropped from a name, so data[disk][0]!r:>10 counts as data.
  // Fields inside a spec are listed after the field that holds them, and a name used twice appears
  // twice.
  const Row rows[] = {
      {"", {}},
      {"no fields, {{braces}} doubled", {}},
      {"{measure} on {alert_hostname}", {"measure", "alert_hostname"}},
      {"{data[disk][0]!r:>10}", {"data"}},
      {"{measure:>{width}.{precision}}", {"measure", "width", "precision"}},
      {"{a}{a}", {"a", "a"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(template_field_names(row.tmpl), row.names) << row.tmpl;
  }
  // "{}" and "{0}" are well formed to Python but name no record field, and "{a.b}" is an attribute
  // selector; they are refused here just as they are when a template is filled.
  for (const char* malformed : {"{measure", "}", "{}", "{0}", "{a!x}", "{a.b}"}) {
    EXPECT_THROW(template_field_names(malformed), TemplateError) << malformed;
  }
}

}  // namespace
}  // namespace rookwatchd
