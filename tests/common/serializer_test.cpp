/*
 * Checks that values survive encoding and decoding in MessagePack and JSON, and that malformed
 * bytes raise SerializerError. Both round-trip tests feed one shared table through encode and then
 * decode, and compare the results by their dumped text. The remaining tests cover what that
 * comparison leaves open: non-finite numbers, the exact JSON text written, JSON laid out
 * differently, and which encodings the shared instances use.
 */
#include "common/serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"

namespace rookwatchd {
namespace {

// nlohmann's == treats 1 and 1.0 as equal; dump() writes 1 and 1.0 and keeps key
// order, so comparing dumps checks kind and order as well as value.
void expect_same(const Value& actual, const Value& expected, const std::string& label) {
  // dump() writes NaN and infinity as null, so this check cannot tell them from a real null;
  // non-finite values need checks of their own.
  EXPECT_EQ(actual.dump(), expected.dump()) << label;
}

// Rows must suit both encodings, so NaN and infinity stay out: JSON has no form for them. The
// integer row includes 4294967296 and -2147483649, each one step outside a 32-bit range, and the
// largest unsigned 64-bit value, which would turn into -1 if read as signed.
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

TEST(SerializerTest, MsgpackRoundTripKeepsKindsOrderAndText) {
  const MsgpackSerializer s;
  for (const auto& [label, value] : round_trip_cases()) {
    // A fraction stored as an integer to save space would fail here: 1.0 would come back as 1 and
    // dump differently.
    expect_same(s.decode(s.encode(value)), value, label);
  }
}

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
  // Stops the test if the kind was lost, before the value is read as a double. NaN is unequal even
  // to itself, hence isnan below.
  ASSERT_TRUE(back[0].is_number_float());
  EXPECT_TRUE(std::isnan(back[0].get<double>()));
  EXPECT_EQ(back[1].get<double>(), std::numeric_limits<double>::infinity());
}

TEST(SerializerTest, JsonEncodesAsReadableJsonText) {
  const Value rule =
      Value::parse(R"({"index": "logs-*", "warning": 5, "ratio": 1.0, "msg": "über"})");
  EXPECT_EQ(JsonSerializer().encode(rule),
            R"({"index": "logs-*", "warning": 5, "ratio": 1.0, "msg": "\u00fcber"})");
}

TEST(SerializerTest, JsonDecodesTextWrittenByOtherTools) {
  // Rules are put into the check store by operators: compact, pretty or raw UTF-8.
  const Value v = JsonSerializer().decode("{\n  \"a\":1,\"b\" : [2.0 ,\"\xc3\xa9\"]}");
  // Whitespace must not matter, and the two raw bytes c3 a9 must read as the single letter in the
  // expected value.
  expect_same(v, Value::parse(R"({"a": 1, "b": [2.0, "é"]})"), "operator text");
}

TEST(SerializerTest, SharedInstancesAreJsonAndDefaultEncoding) {
  const Value v = Value::parse(R"({"a": 1})");
  EXPECT_EQ(json_serializer()->encode(v), R"({"a": 1})");
  // Pins the default to MessagePack by comparing its bytes with those of a separately built
  // serializer.
  EXPECT_EQ(default_serializer()->encode(v), MsgpackSerializer().encode(v));
}

TEST(SerializerTest, GarbageThrowsSerializerError) {
  struct Case {
    // Not owned: points at the two local serializers, which are declared before the table and
    // outlive it.
    const Serializer* serializer;
    std::string bytes;
    const char* label;
  };
  const JsonSerializer json;
  const MsgpackSerializer msgpack;
  // In MessagePack the first byte announces what follows: 0x92 promises two elements and gets one,
  // 0xa5 promises five bytes of text and gets two. The "{" of JSON text is 0x7b, a complete small
  // integer, so that row fails on the bytes left over. "ab" is a separate literal because a and b
  // are hex digits and would be drawn into the \xa5 escape.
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
    // The label names the failing row, since many of these inputs are empty or unprintable.
    EXPECT_THROW(c.serializer->decode(c.bytes), SerializerError) << c.label;
  }
}

}  // namespace
}  // namespace rookwatchd
