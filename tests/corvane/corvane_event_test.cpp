// The alert record byte for byte: header words, text fields and their cuts, the
// default event, numbers that do not fit, and golden records kept in tests/data.
#include "corvane/corvane_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace rookwatchd {
namespace {

// Two lowercase digits per byte, high nibble first, so a four-byte word holding 500 reads
// "000001f4". There is no bounds check here: callers keep offset + width within the 408 bytes of
// the packet.
std::string hex(const CorvanePacket& p, std::size_t offset, std::size_t width) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = offset; i < offset + width; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

// Serves both raw text and hex text: repeat("00", 63) stands for 63 zero bytes, 126 digits. An n
// of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kE = "\xc3\xa9";  // U+00E9, two bytes

// One row: an event and the hex the wire record must hold at some offsets.
struct WireCase {
  const char* name;
  CorvaneEventOptions options;
  long long timestamp;
  // The width checked is half the length of the hex text, so each entry needs an even number of
  // digits: "000001f4" checks four bytes.
  std::vector<std::pair<std::size_t, std::string>> expected;  // offset, hex
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class CorvaneWireLayout : public ::testing::TestWithParam<WireCase> {};

TEST_P(CorvaneWireLayout, PutsEachFieldAtItsOffset) {
  const WireCase& c = GetParam();
  const CorvaneEvent event(c.options, c.timestamp);
  const CorvanePacket packet = event.serialize();
  // Fatal on purpose, because the reads below index as far as byte 407.
  ASSERT_EQ(packet.size(), 408u);
  for (const auto& [offset, expected] : c.expected) {
    EXPECT_EQ(hex(packet, offset, expected.size() / 2), expected) << "at offset " << offset;
  }
  // The data field starts at 148 and is 256 bytes wide, so it ends at 404. The last four bytes
  // stay zero in every row, even when the data field is full.
  EXPECT_EQ(hex(packet, 404, 4), "00000000") << "trailing word";
  // Encoding must not change the event or depend on when it is called.
  EXPECT_EQ(event.serialize(), packet) << "a second encoding differs";
}

// Arguments follow the member order of the aggregate: flags, rc, host, object, data. An empty
// optional leaves that option unset.
CorvaneEventOptions opts(std::optional<long long> flags, std::optional<long long> rc,
                         std::optional<std::string> host, std::optional<std::string> object,
                         std::optional<std::string> data) {
  return CorvaneEventOptions{flags, rc, std::move(host), std::move(object), std::move(data)};
}

// Numbers are big-endian: 300 is 0x12c in the eight bytes at offset 8. Datalen counts characters
// while the field is cut in bytes, so 200 two-byte characters give 0xc8 although only 128 of them
// fit in 256 bytes. The multi-byte host is 1 + 63 * 2 = 127 bytes; 64 bytes hold "a", 31 whole
// characters and the lone lead byte c3 of the next. Unset flags and rc are written as zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorvaneWireLayout,
    ::testing::Values(
        WireCase{"FlagsRcTimestampDatalen",
                 opts(1, 500, "h", "o", "abcd"),
                 300,
                 {{0, "00000001"},
                  {4, "000001f4"},
                  {8, "000000000000012c"},
                  {16, "00000004"},
                  {20, "68" + repeat("00", 63)},
                  {84, "6f" + repeat("00", 63)},
                  {148, "61626364" + repeat("00", 252)}}},
        WireCase{"LargestNumbers",
                 opts(0xFFFFFFFFLL, 0xFFFFFFFFLL, "h", std::nullopt, std::nullopt),
                 LLONG_MAX,
                 {{0, "ffffffffffffffff7fffffffffffffff00000000"}}},
        WireCase{"AsciiDataOverTheLimitFillsTheField",
                 opts(1, 2, "h", "o", std::string(300, 'x')),
                 0,
                 {{16, "00000100"}, {148, repeat("78", 256)}}},
        WireCase{"TwoByteDataKeepsAllCharactersButOnly256Bytes",
                 opts(1, 1, "h", "o", repeat(kE, 200)),
                 0,
                 {{16, "000000c8"}, {148, repeat("c3a9", 128)}}},
        WireCase{"MultiByteHostCutAt64BytesInsideACharacter",
                 opts(1, 1, "a" + repeat(kE, 63), "o", std::nullopt),
                 0,
                 {{16, "00000000"}, {20, "61" + repeat("c3a9", 31) + "c3"}, {84, "6f00"}}},
        WireCase{"ObjectCutAt64Characters",
                 opts(std::nullopt, std::nullopt, "h", std::string(70, 'o'), std::nullopt),
                 0,
                 {{0, "0000000000000000"}, {84, repeat("6f", 64)}, {148, repeat("00", 256)}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The event cuts its text by code points when it is built; the byte cut comes later, in
// serialize(). So data() here still holds 256 characters, which are 512 bytes, and datalen() is
// 256.
TEST(CorvaneEvent, CutsTextAtCodePointsAndCountsThemInDatalen) {
  const CorvaneEvent event(opts(1, 1, repeat(kE, 70), repeat(kE, 65), repeat(kE, 300)), 0);
  EXPECT_EQ(event.hostname(), repeat(kE, 64));
  EXPECT_EQ(event.objectname(), repeat(kE, 64));
  EXPECT_EQ(event.data(), repeat(kE, 256));
  EXPECT_EQ(event.datalen(), 256);
  // A four-byte character is one code point too.
  const std::string clef = "\xf0\x9d\x84\x9e";
  // Three clefs are 12 bytes but count as 3.
  EXPECT_EQ(CorvaneEvent(opts(1, 1, "h", "o", repeat(clef, 3)), 0).datalen(), 3);
}

TEST(CorvaneEvent, DefaultEventCarriesLocalHostCurrentTimeAndZeros) {
  // The buffer is zeroed and its last byte is kept back from gethostname, so the name ends in a
  // null even if the call fills all it was given.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string host = std::string(name).substr(0, 64);

  // The clock is read on both sides of the construction, so the check holds even when the second
  // changes in between.
  const long long before = std::time(nullptr);
  const CorvaneEvent event;
  const long long after = std::time(nullptr);
  const CorvanePacket p = event.serialize();

  EXPECT_EQ(hex(p, 0, 8), repeat("00", 8));
  EXPECT_EQ(hex(p, 16, 4), "00000000");
  long long ts = 0;
  // Rebuilds the big-endian timestamp from bytes 8 to 15: the bytes 01 2c at the end give (1 << 8)
  // | 0x2c = 300.
  for (int i = 8; i < 16; ++i) ts = (ts << 8) | p[static_cast<std::size_t>(i)];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()) + 20, host.size()), host);
  // The rest of the 64-byte host field is zero padding. With a 64-character name both sides are
  // empty.
  EXPECT_EQ(hex(p, 20 + host.size(), 64 - host.size()), repeat("00", 64 - host.size()));
  EXPECT_EQ(hex(p, 84, 408 - 84), repeat("00", 408 - 84));
}

struct OutOfRange {
  const char* name;
  CorvaneEventOptions options;
  long long timestamp;
};

void PrintTo(const OutOfRange& c, std::ostream* os) { *os << c.name; }

class CorvaneNumberOutOfRange : public ::testing::TestWithParam<OutOfRange> {};

// The event is built outside EXPECT_THROW, so the constructor has to accept these numbers and the
// range check has to come from serialize().
TEST_P(CorvaneNumberOutOfRange, CannotBeEncoded) {
  const CorvaneEvent event(GetParam().options, GetParam().timestamp);
  EXPECT_THROW(event.serialize(), EventEncodingError);
}

// Each row breaks one number and keeps the others valid. 1LL << 32 is one more than 0xFFFFFFFF,
// which the layout cases show to be accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorvaneNumberOutOfRange,
    ::testing::Values(OutOfRange{"NegativeFlags", opts(-1, 0, "h", {}, {}), 0},
                      OutOfRange{"NegativeRc", opts(0, -1, "h", {}, {}), 0},
                      OutOfRange{"FlagsOf2To32", opts(1LL << 32, 0, "h", {}, {}), 0},
                      OutOfRange{"RcOf2To32", opts(0, 1LL << 32, "h", {}, {}), 0},
                      OutOfRange{"NegativeTimestamp", opts(0, 0, "h", {}, {}), -1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Golden records: hex text (32 bytes a line, "#" lines are comments), made by an
// independent encoder.
std::string golden_hex(const std::string& file) {
  std::ifstream in(std::string(ROOKWATCHD_SOURCE_DIR) + "/tests/data/" + file);
  // ASSERT_* cannot be used in a function that returns a value. A file that cannot be opened gives
  // empty text, and the length check in the caller then stops the test.
  EXPECT_TRUE(in.good()) << file;
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    text += line;
  }
  return text;
}

struct GoldenCase {
  const char* name;
  const char* file;
  CorvaneEventOptions options;
  long long timestamp;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class CorvaneGoldenRecord : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CorvaneGoldenRecord, MatchesByteForByte) {
  const GoldenCase& c = GetParam();
  const std::string expected = golden_hex(c.file);
  // 408 bytes are 816 digits. A golden file that is short or missing fails here rather than as a
  // long text mismatch.
  ASSERT_EQ(expected.size(), 2 * CORVANE_EVENT_PACKET_SIZE);
  EXPECT_EQ(hex(CorvaneEvent(c.options, c.timestamp).serialize(), 0, 408), expected);
}

// The multi-byte record goes past both byte limits while staying under the character limits: the
// host is 41 characters in 81 bytes, the data 150 characters in 300 bytes.
INSTANTIATE_TEST_SUITE_P(Files, CorvaneGoldenRecord,
                         ::testing::Values(GoldenCase{"Ascii", "alert_record_ascii.hex",
                                                      opts(1, 2, "web-01", "http-5xx",
                                                           "25 errors on web-01 (over 20)"),
                                                      1700000000},
                                           GoldenCase{"MultiByte", "alert_record_multibyte.hex",
                                                      opts(1, 503, "h" + repeat(kE, 40),
                                                           "disk /var", repeat("\xce\xa9", 150)),
                                                      1234567890}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace rookwatchd
