/*
 * Sends values of every JSON kind through the MessagePack and JSON serializers and checks that
 * they come back with the same kind, key order and text. One table of cases feeds both round
 * trips, and the MessagePack output is also compared byte for byte with nlohmann's own writer,
 * over many more lengths and numbers. The remaining tests pin the JSON text form, the shared
 * instances and the one error type that malformed input must raise.
 */
#include "common/serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"

namespace rookwatchd {
namespace {

// nlohmann's == treats 1 and 1.0 as equal; dump() writes 1 and 1.0 and keeps key
// order, so comparing dumps checks kind and order as well as value.
void expect_same(const Value& actual, const Value& expected, const std::string& label) {
  EXPECT_EQ(actual.dump(), expected.dump()) << label;
}

// NaN and infinity are kept out of this table: expect_same() compares dump() text, in which
// nlohmann writes both as null, so a lost value could go unseen. The order matters too, as a later
// test picks a case by its index.
std::vector<std::pair<std::string, Value>> round_trip_cases() {
  return {
      {"state record", Value::parse(R"({
          "id": "logquery:web-errors:höst-1:/var",
          "track_start": 1718000000.123456,
          "last_change": 1718000000.5,
          "last_touched": 1718000100.0,
          "state": 2,
          "data": {"rc": 1, "measure": 1.0, "rc_text": "Platte voll — 95 %",
                   "ok": true, "off": false, "none": null,
                   "list": [1, 1.0, -1, "x", [], {}]}})")},
      {"key order", Value::parse(R"({"z": 1, "a": 2, "m": {"y": 0, "b": 1}})")},
      {"whole vs fraction", Value::array({1, 1.0, 0, 0.0, -3, -3.0, 3.0})},
      {"negative zero", -0.0},
      {"integer limits", Value::array({std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::uint64_t>::max(),
                                       std::int64_t{4294967296}, std::int64_t{-2147483649}})},
      {"fraction extremes", Value::array({0.1, 1e300, 5e-324, -1.7976931348623157e308})},
      {"non-ASCII text", Value::parse(R"({"日本": "語", "emoji": "😀", "é": ["ü", ""]})")},
      {"booleans and null", Value::array({true, false, nullptr})},
      {"bare null", nullptr},
      {"bare text", "only text"},
      {"empty containers", Value::array({Value::array(), Value::object()})},
      {"deep nesting", Value::parse(R"([[[[{"a": [[{"b": [1.5]}]]}]]]])")},
  };
}

// MessagePack has separate integer and float forms, so 1 and 1.0 can come back as different kinds;
// a writer that shortened 1.0 to an integer would fail here.
TEST(SerializerTest, MsgpackRoundTripKeepsKindsOrderAndText) {
  const MsgpackSerializer s;
  for (const auto& [label, value] : round_trip_cases()) {
    expect_same(s.decode(s.encode(value)), value, label);
  }
}

// The bytes nlohmann's own writer gives, which every record already stored was written
// with: each length and number at the edges of its forms, in each kind.
TEST(SerializerTest, MsgpackEncodesAsTheLibrarysOwnWriter) {
  std::vector<std::pair<std::string, Value>> cases = round_trip_cases();
  // Each pair straddles a change of form: 127 is the last number held in a single byte, 255, 65535
  // and 4294967295 the last in 8, 16 and 32 bits. Below zero the single byte ends at -32, and the
  // signed widths at -128, -32768 and -2147483648.
  for (const std::int64_t n :
       std::initializer_list<std::int64_t>{0,
                                           1,
                                           127,
                                           128,
                                           255,
                                           256,
                                           65535,
                                           65536,
                                           4294967295,
                                           4294967296,
                                           std::numeric_limits<std::int64_t>::max(),
                                           -1,
                                           -32,
                                           -33,
                                           -128,
                                           -129,
                                           -32768,
                                           -32769,
                                           -2147483648,
                                           -2147483649,
                                           std::numeric_limits<std::int64_t>::min()}) {
    cases.emplace_back("signed " + std::to_string(n), Value(n));
    if (n >= 0) {
      // nlohmann stores signed and unsigned integers as different kinds, so a number that fits
      // both is tried as each.
      cases.emplace_back("unsigned " + std::to_string(n), Value(static_cast<std::uint64_t>(n)));
    }
  }
  cases.emplace_back("unsigned max", Value(std::numeric_limits<std::uint64_t>::max()));
  // These lie around what a 32-bit float can hold. 1.5 and 1718000000.0 convert exactly, 0.1 and
  // 1718000000.5 do not; 3.4028234663852886e38 is the largest float and 3.5e38 is past it;
  // 1.401298464324817e-45 is the smallest above zero, while 1e-46 would become zero.
  for (const double d :
       {0.0, -0.0, 1.5, 0.1, 1718000000.0, 1718000000.5, 3.4028234663852886e38, 3.5e38,
        -3.4028234663852886e38, -3.5e38, 1.401298464324817e-45, 1e-46, 5e-324,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    // to_string() gives six decimals, so the tiniest values share the label "fraction 0.000000".
    cases.emplace_back("fraction " + std::to_string(d), Value(d));
  }
  // Lengths change form after 15 for lists and maps, after 31 for text, after 255 for text and
  // binary, and after 65535 for all of them.
  for (const std::size_t n : {0, 1, 15, 16, 31, 32, 255, 256, 65535, 65536}) {
    cases.emplace_back("text of " + std::to_string(n), Value(std::string(n, 't')));
    cases.emplace_back("list of " + std::to_string(n), Value(Value::array_t(n, Value(n))));
    Value map = Value::object();
    // The keys are distinct: appended, not looked up member by member.
    auto& members = map.get_ref<Value::object_t&>();
    // A search for each new key would cost n(n-1)/2 comparisons, about 2.1 billion at 65536.
    for (std::size_t i = 0; i < n; ++i) members.Container::emplace_back("k" + std::to_string(i), i);
    cases.emplace_back("map of " + std::to_string(n), map);
    // A subtype turns binary into MessagePack's extension form, which carries a type byte; 0x85 is
    // above 127 and so sets that byte's high bit.
    const std::vector<std::uint8_t> bytes(n, 0xab);
    cases.emplace_back("binary of " + std::to_string(n), Value::binary(bytes));
    cases.emplace_back("binary of " + std::to_string(n) + " with subtype",
                       Value::binary(bytes, 0x85));
  }
  // Extensions of 1, 2, 4, 8 and 16 bytes have forms without a length field. 1 and 16 are covered
  // by the loop above; 17 is the first size past them.
  for (const std::size_t n : {2, 4, 8, 17}) {
    cases.emplace_back("binary of " + std::to_string(n) + " with subtype",
                       Value::binary(std::vector<std::uint8_t>(n, 1), 7));
  }
  // Keys are written as text with their own length, and 300 needs the 16-bit one.
  cases.emplace_back("long key", Value::object({{std::string(300, 'k'), nullptr}}));
  // cases[2] is the "whole vs fraction" list from round_trip_cases(); a case inserted before it
  // would change what is nested here.
  cases.emplace_back(
      "all in a map",
      Value::object(
          {{"l", cases[2].second}, {"b", Value::binary({1, 2}, 3)}, {"f", 2.5f}, {"n", -7}}));
  const MsgpackSerializer s;
  for (const auto& [label, value] : cases) {
    std::string expected;
    // Compares bytes and not decoded values, since a number written in a wider form than needed
    // would still decode to the same value.
    Value::to_msgpack(value, nlohmann::detail::output_adapter<char>(expected));
    EXPECT_EQ(s.encode(value), expected) << label;
  }
}

// Here the kind rests on the digits alone: 1.0 has to keep its ".0" and fractions enough digits to
// read back exactly.
TEST(SerializerTest, JsonRoundTripKeepsKindsOrderAndText) {
  const JsonSerializer s;
  for (const auto& [label, value] : round_trip_cases()) {
    expect_same(s.decode(s.encode(value)), value, label);
  }
}

TEST(SerializerTest, MsgpackKeepsNonFiniteFractions) {
  const MsgpackSerializer s;
  const Value back = s.decode(s.encode(Value::array(
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})));
  // Looks at the numbers themselves, with isnan() because NaN never equals itself.
  ASSERT_TRUE(back[0].is_number_float());
  EXPECT_TRUE(std::isnan(back[0].get<double>()));
  EXPECT_EQ(back[1].get<double>(), std::numeric_limits<double>::infinity());
}

TEST(SerializerTest, JsonEncodesAsReadableJsonText) {
  const Value rule =
      Value::parse(R"({"index": "logs-*", "warning": 5, "ratio": 1.0, "msg": "über"})");
  // The encoder puts a space after each comma and colon and escapes non-ASCII text, neither of
  // which nlohmann's dump() does by default.
  EXPECT_EQ(JsonSerializer().encode(rule),
            R"({"index": "logs-*", "warning": 5, "ratio": 1.0, "msg": "\u00fcber"})");
}

TEST(SerializerTest, JsonDecodesTextWrittenByOtherTools) {
  // Rules are put into the check store by operators: compact, pretty or raw UTF-8.
  const Value v = JsonSerializer().decode("{\n  \"a\":1,\"b\" : [2.0 ,\"\xc3\xa9\"]}");
  expect_same(v, Value::parse(R"({"a": 1, "b": [2.0, "é"]})"), "operator text");
}

TEST(SerializerTest, SharedInstancesAreJsonAndDefaultEncoding) {
  const Value v = Value::parse(R"({"a": 1})");
  EXPECT_EQ(json_serializer()->encode(v), R"({"a": 1})");
  // The bytes tell the format: this map starts with 0x81 in MessagePack and with "{" in JSON.
  EXPECT_EQ(default_serializer()->encode(v), MsgpackSerializer().encode(v));
}

TEST(SerializerTest, GarbageThrowsSerializerError) {
  struct Case {
    const Serializer* serializer;
    std::string bytes;
    const char* label;
  };
  const JsonSerializer json;
  const MsgpackSerializer msgpack;
  // \x92 announces two items and \xa5 five bytes of text, more than follow. "{" is 0x7b, a
  // complete MessagePack 123, so JSON text is refused only because bytes are left over after the
  // first value. "ab" is joined on separately, as the \x escape would otherwise take in both
  // letters as hex digits.
  const Case cases[] = {
      {&json, "", "json empty"},
      {&json, "{", "json unterminated object"},
      {&json, "nope", "json bare word"},
      {&json, R"({"a":})", "json missing value"},
      {&json, "[1] [2]", "json trailing value"},
      {&json, "\xff", "json not UTF-8"},
      {&msgpack, "", "msgpack empty"},
      {&msgpack, "\xc1", "msgpack never-used byte"},
      {&msgpack, "\x92\x01", "msgpack truncated array"},
      {&msgpack, std::string("\xa5") + "ab", "msgpack truncated text"},
      {&msgpack, "\x01\x02", "msgpack trailing bytes"},
      {&msgpack, "{\"a\": 1}", "msgpack given JSON text"},
  };
  for (const auto& c : cases) {
    // Passes only for SerializerError or a type derived from it, so a parse exception of the JSON
    // library that got through would fail the case.
    EXPECT_THROW(c.serializer->decode(c.bytes), SerializerError) << c.label;
  }
}

}  // namespace
}  // namespace rookwatchd
