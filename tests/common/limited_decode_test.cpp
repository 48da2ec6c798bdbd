#include "common/limited_decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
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

TEST(LimitedDecodeTest, FaultsOtherThanDepthKeepTheReadersOwnDescription) {
  struct Case {
    Encoding encoding;
    std::string bytes;
    const char* expected;  // part of the message
  };
  const Case cases[] = {
      {Encoding::kJson, "{\"a\":}", "syntax error"},
      {Encoding::kJson, "[1] 2", "expected end of input"},
      {Encoding::kJson, "", "unexpected end of input"},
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
