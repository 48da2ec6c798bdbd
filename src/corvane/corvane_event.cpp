/*
 * Turns alert options into the fixed binary record the receiver reads. Construction fills in
 * defaults, cuts the texts by code points and takes the time, without judging the numbers.
 * serialize() then checks each number against its wire field and lays everything into a zeroed
 * packet, so a bad value surfaces there and not in the constructor.
 */
#include "corvane/corvane_event.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace rookwatchd {
namespace {

using namespace corvane_wire;

// Fills from the last byte backwards, lowest byte first: 0x0102 in width 4 becomes 00 00 01 02.
// Bits above the width are dropped silently, so callers check the range first.
void put_be(CorvanePacket& out, std::size_t offset, unsigned long long value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out[offset + width - 1 - i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

unsigned long long checked_u32(long long value, const char* field) {
  if (value < 0 || value > 0xFFFFFFFFLL) {
    throw EventEncodingError(std::string("alert record: ") + field + " " + std::to_string(value) +
                             " does not fit 32 bits");
  }
  return static_cast<unsigned long long>(value);
}

void put_text(CorvanePacket& out, std::size_t offset, std::size_t width, const std::string& text) {
  // Shorter text writes no padding; the zero fill comes from the value-initialized packet in
  // serialize().
  std::memcpy(out.data() + offset, text.data(), std::min(width, text.size()));
}

long long now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string cut_code_points(const std::string& text, std::size_t max_chars, std::size_t* kept) {
  std::size_t chars = 0;
  std::size_t i = 0;
  // i counts bytes and chars counts code points. "né!" cut to 2 characters stops at i = 3, since é
  // takes two bytes.
  while (i < text.size() && chars < max_chars) {
    // Continuation bytes (10xxxxxx) belong to the code point before them.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  if (kept != nullptr) *kept = chars;
  return text.substr(0, i);
}

std::string local_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Holding back one byte keeps the last zero in place, as gethostname need not terminate a name
  // it truncates.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

CorvaneEvent::CorvaneEvent(const CorvaneEventOptions& options)
    : CorvaneEvent(options, now_seconds()) {}

CorvaneEvent::CorvaneEvent(const CorvaneEventOptions& options, long long timestamp)
    : timestamp_(timestamp) {
  if (options.flags) flags_ = *options.flags;
  if (options.rc) rc_ = *options.rc;
  hostname_ = options.hostname ? cut_code_points(*options.hostname, kHostnameChars, nullptr)
                               : local_hostname();
  if (options.object) objectname_ = cut_code_points(*options.object, kObjectChars, nullptr);
  if (options.data) {
    std::size_t kept = 0;
    data_ = cut_code_points(*options.data, kDataChars, &kept);
    // Counts code points, not bytes: "né" gives 2 although it fills three bytes.
    datalen_ = static_cast<long long>(kept);
  }
}

CorvanePacket CorvaneEvent::serialize() const {
  CorvanePacket out{};
  put_be(out, kFlagsOffset, checked_u32(flags_, "flags"), 4);
  put_be(out, kRcOffset, checked_u32(rc_, "rc"), 4);
  if (timestamp_ < 0) {
    throw EventEncodingError("alert record: timestamp " + std::to_string(timestamp_) +
                             " is negative");
  }
  put_be(out, kTimestampOffset, static_cast<unsigned long long>(timestamp_), 8);
  put_be(out, kDatalenOffset, checked_u32(datalen_, "datalen"), 4);
  put_text(out, kHostnameOffset, kHostnameWidth, hostname_);
  put_text(out, kObjectOffset, kObjectWidth, objectname_);
  put_text(out, kDataOffset, kDataWidth, data_);
  put_be(out, kTrailerOffset, 0, kTrailerWidth);
  return out;
}

}  // namespace rookwatchd
