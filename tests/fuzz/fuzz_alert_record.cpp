// The alert-record encoder: CorvaneEvent built from fuzzed flags, rc, timestamp and
// texts, then serialized. Accepted failure: EventEncodingError for a number outside
// its wire field. A record that is written must be 408 bytes that read back as the
// event: numbers big-endian, texts cut at their field width, the trailing word zero.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "corvane/corvane_event.h"

namespace {

using namespace rookwatchd;
using namespace rookwatchd::corvane_wire;

unsigned long long read_be(const CorvanePacket& p, std::size_t offset, std::size_t width) {
  unsigned long long v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[offset + i];
  return v;
}

void expect_text(const CorvanePacket& p, std::size_t offset, std::size_t width,
                 const std::string& text) {
  const std::size_t n = std::min(width, text.size());
  if (std::memcmp(p.data() + offset, text.data(), n) != 0) __builtin_trap();
  for (std::size_t i = n; i < width; ++i) {
    if (p[offset + i] != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CorvaneEventOptions options;
  // Mostly values a result gives; sometimes anything at all.
  if (in.ConsumeBool()) options.flags = in.ConsumeIntegral<long long>();
  if (in.ConsumeBool()) options.rc = in.ConsumeIntegralInRange<long long>(-2, 600);
  if (in.ConsumeBool()) options.rc = in.ConsumeIntegral<long long>();
  const long long timestamp = in.ConsumeIntegral<long long>();
  options.hostname = in.ConsumeRandomLengthString(300);
  if (in.ConsumeBool()) options.object = in.ConsumeRandomLengthString(300);
  options.data = in.ConsumeRemainingBytesAsString();

  const CorvaneEvent event(options, timestamp);
  if (event.datalen() < 0 || event.datalen() > static_cast<long long>(kDataChars)) {
    __builtin_trap();
  }
  CorvanePacket packet;
  try {
    packet = event.serialize();
  } catch (const EventEncodingError&) {
    return 0;
  }
  if (read_be(packet, kFlagsOffset, 4) != static_cast<unsigned long long>(event.flags()) ||
      read_be(packet, kRcOffset, 4) != static_cast<unsigned long long>(event.rc()) ||
      read_be(packet, kTimestampOffset, 8) != static_cast<unsigned long long>(event.timestamp()) ||
      read_be(packet, kDatalenOffset, 4) != static_cast<unsigned long long>(event.datalen()) ||
      read_be(packet, kTrailerOffset, kTrailerWidth) != 0) {
    __builtin_trap();
  }
  expect_text(packet, kHostnameOffset, kHostnameWidth, event.hostname());
  expect_text(packet, kObjectOffset, kObjectWidth, event.objectname());
  expect_text(packet, kDataOffset, kDataWidth, event.data());
  return 0;
}
