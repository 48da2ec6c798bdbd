#include "common/limited_decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/serializer.h"
#include "elasticsearchclient/elasticsearch_client.h"
#include "rookwatchd/config.h"

namespace rookwatchd {
namespace {

constexpr const char* kTooDeep = "nested deeper than 512 levels";

// Nesting of one kind of container, written in one encoding.
enum class Encoding { kJson, kMsgpack };
enum class Shape { kArrays, kObjects };

// `depth` containers, one inside the other, around a null.
std::string nested(Encoding encoding, Shape shape, std::size_t depth) {
  std::string out;
  if (encoding == Encoding::kJson) {
    const std::string open = shape == Shape::kArrays ? "[" : "{\"k\":";
    const char close = shape == Shape::kArrays ? ']' : '}';
    out.reserve(depth * (open.size() + 1) + 4);
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += "null";
    out.append(depth, close);
  } else {
    // fixarray of one element; fixmap of one pair with the key "k"
    const std::string open = shape == Shape::kArrays ? "\x91" : "\x81\xa1k";
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += '\xc0';
  }
  return out;
}

// Containers counted down the first member of each level, as the text was built.
std::size_t depth_of(const Value& v) {
  std::size_t depth = 0;
  const Value* at = &v;
  while (at->is_structured() && !at->empty()) {
    ++depth;
    at = at->is_array() ? &(*at)[0] : &at->front();
  }
  return depth;
}

Value decode(Encoding encoding, const std::string& bytes) {
  return encoding == Encoding::kJson ? decode_json_limited(bytes) : decode_msgpack_limited(bytes);
}

const char* name_of(Encoding e) { return e == Encoding::kJson ? "JSON" : "MessagePack"; }
const char* name_of(Shape s) { return s == Shape::kArrays ? "arrays" : "objects"; }

TEST(LimitedDecodeTest, DepthUpToTheLimitDecodesAndDeeperIsRefused) {
  struct Case {
    std::size_t depth;
    bool accepted;
  };
  const Case cases[] = {{0, true},    {1, true},     {511, true},    {512, true},
                        {513, false}, {1000, false}, {100000, false}};
  for (const Encoding encoding : {Encoding::kJson, Encoding::kMsgpack}) {
    for (const Shape shape : {Shape::kArrays, Shape::kObjects}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(encoding)) + " " + name_of(shape) + " depth " +
                     std::to_string(c.depth));
        const std::string bytes = nested(encoding, shape, c.depth);
        if (c.accepted) {
          EXPECT_EQ(depth_of(decode(encoding, bytes)), c.depth);
        } else {
          try {
            decode(encoding, bytes);
            ADD_FAILURE() << "decoded";
          } catch (const DecodeError& e) {
            EXPECT_STREQ(e.what(), kTooDeep);
          }
        }
      }
    }
  }
}

// The count goes down again at every close: depth is the deepest path, not the number
// of containers, and it is the same whichever kind of container makes the levels.
TEST(LimitedDecodeTest, DepthIsTheDeepestPathNotTheContainerCount) {
  const auto json_branch = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 3000 siblings 300 deep inside one list: 900,000 containers, depth 301.
  std::string wide = "[";
  for (int i = 0; i < 3000; ++i) wide += (i ? "," : "") + json_branch(300);
  wide += "]";
  EXPECT_EQ(decode_json_limited(wide).size(), 3000u);

  // Objects and arrays alternating count alike: 256 pairs is 512 levels, one more is 513.
  std::string open;
  std::string close;
  for (int i = 0; i < 256; ++i) {
    open += "{\"a\":[";
    close += "]}";
  }
  EXPECT_EQ(depth_of(decode_json_limited(open + "1" + close)), 512u);
  EXPECT_THROW(decode_json_limited("[" + open + "1" + close + "]"), DecodeError);

  // MessagePack: a map of two lists, the second as deep as the first or one deeper.
  const auto two_lists = [](std::size_t second_depth) {
    return "\x82\xa1x" + std::string(511, '\x91') + '\xc0' + "\xa1y" +
           std::string(second_depth, '\x91') + '\xc0';
  };
  EXPECT_EQ(depth_of(decode_msgpack_limited(two_lists(511))), 512u);
  EXPECT_THROW(decode_msgpack_limited(two_lists(512)), DecodeError);
}

TEST(LimitedDecodeTest, LongFlatInputsDecode) {
  constexpr std::size_t kElements = 1'000'000;
  std::string json = "[";
  std::string msgpack = "\xdd";  // array32, big-endian element count
  for (int shift = 24; shift >= 0; shift -= 8)
    msgpack += static_cast<char>((kElements >> shift) & 0xff);
  for (std::size_t i = 0; i < kElements; ++i) {
    json += i ? ",7" : "7";
    msgpack += '\x07';
  }
  json += "]";
  EXPECT_EQ(decode_json_limited(json).size(), kElements);
  EXPECT_EQ(decode_msgpack_limited(msgpack).size(), kElements);

  // A wide object: its keys are found through an index, not by walking every member
  // (which took minutes for this many). The bound only proves it does not hang.
  constexpr int kMembers = 200'000;
  std::string object = "{";
  for (int i = 0; i < kMembers; ++i) object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  object += ",\"k0\":\"last\"}";
  const auto started = std::chrono::steady_clock::now();
  const Value wide = decode_json_limited(object);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_EQ(wide.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(wide.begin().key(), "k0");
  EXPECT_EQ(wide["k0"], "last");
  EXPECT_EQ(wide.get_ref<const Value::object_t&>().back().first, "k199999");

  const std::string long_text(16 << 20, 'x');
  EXPECT_EQ(decode_json_limited("\"" + long_text + "\"").get_ref<const std::string&>().size(),
            long_text.size());
  EXPECT_EQ(decode_msgpack_limited(MsgpackSerializer().encode(long_text)), long_text);
}

// What nlohmann's own reader gives, for objects small and large: a repeated key keeps
// its first place and takes the last value.
TEST(LimitedDecodeTest, DecodesAsTheLibrarysOwnReader) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i)
    wide += "\"m" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  wide += "\"m3\":{\"x\":[1,2.5,-3,18446744073709551615,\"\\u00fc\",null,true,{}]}}";
  const std::string texts[] = {
      R"({"a": 1, "b": 2, "a": 3})",
      R"([{"z": 0, "y": [], "z": {"q": 1}}, "t", 1e300, -0.0, false])",
      wide,
      "\"only text\"",
      "12",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Value expected = Value::parse(text);
    EXPECT_EQ(decode_json_limited(text).dump(), expected.dump());
    const std::string msgpack = MsgpackSerializer().encode(expected);
    EXPECT_EQ(decode_msgpack_limited(msgpack).dump(),
              Value::from_msgpack(msgpack.begin(), msgpack.end()).dump());
  }
  // MessagePack's binary and extension values come through as binary.
  const char bytes[] =
      "\x82\xa1"
      "b"
      "\xc4\x02\x00\x01\xa1"
      "e"
      "\xd4\x05\x07";
  const Value binary = decode_msgpack_limited(std::string(bytes, sizeof bytes - 1));
  const std::vector<std::uint8_t>& b = binary["b"].get_binary();
  EXPECT_EQ(b, std::vector<std::uint8_t>({0, 1}));
  EXPECT_EQ(binary["e"].get_binary().subtype(), 5);
}

// nlohmann-json's version as one number, 3.11.3 as 31103.
constexpr int kJsonVersion = NLOHMANN_JSON_VERSION_MAJOR * 10000 +
                             NLOHMANN_JSON_VERSION_MINOR * 100 + NLOHMANN_JSON_VERSION_PATCH;
constexpr const char* kEmptyJsonInput =
    kJsonVersion >= 31103 ? "attempting to parse an empty input" : "unexpected end of input";

TEST(LimitedDecodeTest, FaultsOtherThanDepthKeepTheReadersOwnDescription) {
  struct Case {
    Encoding encoding;
    std::string bytes;
    const char* expected;  // part of the message
  };
  const Case cases[] = {
      {Encoding::kJson, "{\"a\":}", "syntax error"},
      {Encoding::kJson, "[1] 2", "expected end of input"},
      // nlohmann-json 3.11.3 (Debian 13) words empty input apart; 3.11.2 (Debian 12) does not.
      {Encoding::kJson, "", kEmptyJsonInput},
      {Encoding::kMsgpack, "\x92\x01", "unexpected end of input"},
      {Encoding::kMsgpack, "\x01\x02", "expected end of input"},
      {Encoding::kMsgpack, "\xc1", "invalid byte: 0xC1"},
      // An array32 that claims four billion members and holds one.
      {Encoding::kMsgpack, std::string("\xdd\xff\xff\xff\xff\x01", 6), "unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    try {
      decode(c.encoding, c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// The value with every kind spelt out, which == and dump() do not all tell apart: signed
// from unsigned integers, a fraction's bits (NaN, -0.0), binary and its subtype.
std::string kinds(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return "i" + std::to_string(v.get<Value::number_integer_t>());
    case Value::value_t::number_unsigned:
      return "u" + std::to_string(v.get<Value::number_unsigned_t>());
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      std::uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      return "f" + std::to_string(bits);
    }
    case Value::value_t::string: {
      const std::string& t = v.get_ref<const std::string&>();
      return "s" + std::to_string(t.size()) + ":" + t;
    }
    case Value::value_t::binary: {
      const Value::binary_t& b = v.get_binary();
      std::string out = "b" + std::to_string(b.size()) + ":" + std::string(b.begin(), b.end());
      return b.has_subtype() ? out + "/" + std::to_string(b.subtype()) : out;
    }
    case Value::value_t::array: {
      std::string out = "[";
      for (const Value& e : v) out += kinds(e) + ",";
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "{";
      for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
        out += "s" + std::to_string(key.size()) + ":" + key + "=" + kinds(member) + ",";
      }
      return out + "}";
    }
    default: return v.dump();
  }
}

// What a decoder answers: the value's kinds, or the error's message.
std::string outcome(Value (*decoder)(std::string_view), std::string_view bytes) {
  try {
    return "value " + kinds(decoder(bytes));
  } catch (const DecodeError& e) {
    return std::string("DecodeError ") + e.what();
  }
}

// decode_msgpack_limited answers as the reader with the builder alone, value or error.
void expect_as_builder(std::string_view bytes, const std::string& label) {
  EXPECT_EQ(outcome(decode_msgpack_limited, bytes), outcome(decode_msgpack_through_builder, bytes))
      << label;
}

std::string bytes_of(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(LimitedDecodeTest, MsgpackReadStraightAnswersAsTheBuilder) {
  const std::string record = MsgpackSerializer().encode(Value::parse(R"({
      "id": "logquery:web-errors:web0001:http-5xx", "track_start": 1718000000.123456,
      "last_change": 1718000000.5, "last_touched": 1718000100, "state": 2,
      "data": {"alert_hostname": "web0001", "alert_object": "http-5xx", "rc": 2,
               "elapsed_time": 0.042, "measure": 150, "rule_name": "Web server errors",
               "warning": 10, "critical": -100.5, "rc_text": "150 server errors", "x": null,
               "on": true, "off": false, "list": [1, -1, 1.5, "t", [], {}]}})"));
  std::string map16 = bytes_of({0xde, 0x00, 0x11});
  std::string map16_repeated = map16;
  for (int i = 0; i < 17; ++i) {
    map16 += "¢k" + std::string(1, static_cast<char>('a' + i)) + "";
    map16_repeated += "¢k" + std::string(1, static_cast<char>('a' + i % 9)) + static_cast<char>(i);
  }
  const std::string long_text(70000, 'x');
  const std::string str32 = bytes_of({0xdb, 0x00, 0x01, 0x11, 0x70}) + long_text;
  const std::pair<const char*, std::string> cases[] = {
      {"a state record", record},
      {"positive fixint", bytes_of({0x00})},
      {"largest fixint", bytes_of({0x7f})},
      {"negative fixint", bytes_of({0xff})},
      {"smallest negative fixint", bytes_of({0xe0})},
      {"uint 8", bytes_of({0xcc, 0x80})},
      {"uint 16", bytes_of({0xcd, 0x12, 0x34})},
      {"uint 32", bytes_of({0xce, 0x89, 0xab, 0xcd, 0xef})},
      {"uint 64", bytes_of({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"int 8 that is positive", bytes_of({0xd0, 0x05})},
      {"int 8", bytes_of({0xd0, 0x80})},
      {"int 16", bytes_of({0xd1, 0xfe, 0xdc})},
      {"int 32", bytes_of({0xd2, 0x80, 0x00, 0x00, 0x00})},
      {"int 64", bytes_of({0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"float 32", bytes_of({0xca, 0x3f, 0xc0, 0x00, 0x00})},
      {"float 32 NaN", bytes_of({0xca, 0x7f, 0xc0, 0x00, 0x01})},
      {"float 64", bytes_of({0xcb, 0x41, 0xd9, 0x99, 0xa6, 0x60, 0x07, 0xe6, 0xb4})},
      {"float 64 negative zero", bytes_of({0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"nil", bytes_of({0xc0})},
      {"true", bytes_of({0xc3})},
      {"false", bytes_of({0xc2})},
      {"empty fixstr", bytes_of({0xa0})},
      {"fixstr, not UTF-8", bytes_of({0xa2, 0xff, 0xfe})},
      {"str 8", bytes_of({0xd9, 0x03}) + "abc"},
      {"str 16", bytes_of({0xda, 0x00, 0x02}) + "ab"},
      {"str 32", str32},
      {"empty fixarray", bytes_of({0x90})},
      {"array 16", bytes_of({0xdc, 0x00, 0x02, 0x01, 0xc0})},
      {"array 32", bytes_of({0xdd, 0x00, 0x00, 0x00, 0x01, 0x90})},
      {"empty fixmap", bytes_of({0x80})},
      {"map 16", map16},
      {"map 32", bytes_of({0xdf, 0x00, 0x00, 0x00, 0x01, 0xa1, 'k', 0x80})},
      {"key as str 8", bytes_of({0x81, 0xd9, 0x01, 'k', 0x01})},
      {"empty key", bytes_of({0x81, 0xa0, 0x01})},
      // Read by the builder: repeated keys, binary, extension.
      {"repeated key", bytes_of({0x83, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02, 0xa1, 'a', 0x03})},
      {"repeated keys of a large map", map16_repeated},
      {"bin 8 in a map", bytes_of({0x81, 0xa1, 'b', 0xc4, 0x02, 0x00, 0x01})},
      {"bin 16", bytes_of({0xc5, 0x00, 0x01, 0x07})},
      {"fixext 1", bytes_of({0xd4, 0x05, 0x07})},
      {"ext 8 in a list", bytes_of({0x91, 0xc7, 0x01, 0x05, 0x07})},
      // Faults.
      {"nothing", ""},
      {"never-used byte", bytes_of({0xc1})},
      {"never-used byte inside", bytes_of({0x92, 0x01, 0xc1})},
      {"trailing byte", bytes_of({0x01, 0x02})},
      {"trailing byte after a map", bytes_of({0x81, 0xa1, 'k', 0x01, 0x01})},
      {"integer key", bytes_of({0x81, 0x01, 0x01})},
      {"nil key", bytes_of({0x81, 0xc0, 0x01})},
      {"map key missing", bytes_of({0x82, 0xa1, 'k', 0x01})},
      {"map value missing", bytes_of({0x81, 0xa1, 'k'})},
      {"array 32 claiming four billion", bytes_of({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"map 32 claiming four billion", bytes_of({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'k', 0x01})},
      {"str 32 claiming four gigabytes", bytes_of({0xdb, 0xff, 0xff, 0xff, 0xff, 'a'})},
      {"str 8 cut short", bytes_of({0xd9, 0x05, 'a', 'b'})},
      {"str 16 length cut short", bytes_of({0xda, 0x00})},
      {"uint 64 cut short", bytes_of({0xcf, 0x00, 0x00})},
      {"float 64 cut short", bytes_of({0xcb, 0x41, 0xd9})},
      {"bin 8 cut short", bytes_of({0xc4, 0x05, 0x00})},
      {"JSON text", "{\"a\": 1}"},
      // The depth bound, through arrays and maps.
      {"arrays 512 deep", nested(Encoding::kMsgpack, Shape::kArrays, 512)},
      {"arrays 513 deep", nested(Encoding::kMsgpack, Shape::kArrays, 513)},
      {"maps 512 deep", nested(Encoding::kMsgpack, Shape::kObjects, 512)},
      {"maps 513 deep", nested(Encoding::kMsgpack, Shape::kObjects, 513)},
      {"empty array at depth 513", std::string(512, '\x91') + '\x90'},
      {"empty map at depth 513", std::string(512, '\x91') + '\x80'},
  };
  for (const auto& [label, bytes] : cases) {
    expect_as_builder(bytes, label);
    // Every input cut short, and every byte of the short ones changed to each lead byte
    // class's first value.
    if (bytes.size() > 1000) continue;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      expect_as_builder(std::string_view(bytes).substr(0, n),
                        std::string(label) + " cut to " + std::to_string(n));
    }
    if (bytes.size() > 64) continue;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      for (const int b : {0x00, 0x7f, 0x80, 0x8f, 0x90, 0xa0, 0xbf, 0xc0, 0xc1, 0xc4, 0xca, 0xcb,
                          0xcc, 0xcf, 0xd0, 0xd3, 0xd4, 0xd9, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe0}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(b);
        expect_as_builder(changed, std::string(label) + " with byte " + std::to_string(at) +
                                       " set to " + std::to_string(b));
      }
    }
  }
  // What the reader read straight: the depth bound's message, and the values.
  EXPECT_EQ(outcome(decode_msgpack_limited, nested(Encoding::kMsgpack, Shape::kArrays, 513)),
            std::string("DecodeError ") + kTooDeep);
  EXPECT_EQ(decode_msgpack_limited(record).dump(),
            Value::from_msgpack(record.begin(), record.end()).dump());
}

// Every seed of every fuzz target, whole and cut short: bytes of all sorts.
TEST(LimitedDecodeTest, MsgpackReadStraightAnswersAsTheBuilderOnTheFuzzCorpus) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           std::string(ROOKWATCHD_SOURCE_DIR) + "/tests/fuzz/corpus")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    ++files;
    for (std::size_t n = 0; n <= std::min<std::size_t>(bytes.size(), 2048); ++n) {
      expect_as_builder(std::string_view(bytes).substr(0, n),
                        entry.path().string() + " cut to " + std::to_string(n));
    }
  }
  EXPECT_GT(files, 50u);
}

// Every reader of outside data refuses the deep text with its own error type, naming
// what it was reading.
TEST(LimitedDecodeTest, EveryOutsideReaderRefusesDeepInputWithItsOwnError) {
  char dir_template[] = "/tmp/rw-limited-decode-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string config_path = std::string(dir_template) + "/rookwatchd.conf";

  struct Reader {
    const char* label;
    Encoding encoding;
    std::function<void(const std::string&)> read;
    std::function<bool(const std::exception&)> right_error;
    std::string expected_prefix;
  };
  const auto is = [](auto* typed) {
    return [](const std::exception& e) {
      return dynamic_cast<const std::remove_pointer_t<decltype(typed)>*>(&e) != nullptr;
    };
  };
  const Reader readers[] = {
      {"rule (JSON serializer)", Encoding::kJson,
       [](const std::string& b) { JsonSerializer().decode(b); },
       is(static_cast<SerializerError*>(nullptr)), "stored value is not valid JSON: "},
      {"state record (MessagePack serializer)", Encoding::kMsgpack,
       [](const std::string& b) { default_serializer()->decode(b); },
       is(static_cast<SerializerError*>(nullptr)), "stored value is not valid MessagePack: "},
      {"search response", Encoding::kJson,
       [](const std::string& b) {
         SearchResponse{200, b}.json();
       },
       is(static_cast<ResponseDecodeError*>(nullptr)),
       "search response (status 200) is not JSON: "},
      {"configuration file", Encoding::kJson,
       [&config_path](const std::string& b) {
         std::ofstream(config_path, std::ios::binary) << b;
         read_config_file(config_path);
       },
       is(static_cast<StartupError*>(nullptr)),
       "configuration file '" + config_path + "' is not valid JSON: "},
  };
  for (const Reader& r : readers) {
    for (const std::size_t depth : {std::size_t{513}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(r.label) + " depth " + std::to_string(depth));
      // A deep member inside an otherwise ordinary object.
      std::string bytes = nested(r.encoding, Shape::kObjects, depth);
      if (r.encoding == Encoding::kJson) {
        bytes = "{\"hits\": " + nested(Encoding::kJson, Shape::kArrays, depth - 1) + "}";
      }
      try {
        r.read(bytes);
        ADD_FAILURE() << "read";
      } catch (const std::exception& e) {
        EXPECT_TRUE(r.right_error(e)) << e.what();
        EXPECT_EQ(e.what(), r.expected_prefix + kTooDeep);
      }
    }
    // The bound itself is fine.
    std::string ok = nested(r.encoding, Shape::kObjects, kMaxNestingDepth);
    EXPECT_NO_THROW(r.read(ok)) << r.label;
  }
  std::remove(config_path.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace rookwatchd
