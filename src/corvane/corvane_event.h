// CorvaneEvent: one alert as the receiver takes it, a fixed 408-byte big-endian record
// with no header, length or checksum; its size is its only framing:
//
//   offset  width  content
//        0      4  flags            unsigned, big-endian
//        4      4  rc               unsigned, big-endian
//        8      8  timestamp        unsigned, big-endian, whole seconds since the epoch
//       16      4  datalen          unsigned, big-endian, code points kept in data
//       20     64  hostname         UTF-8, zero-filled, cut at 64 bytes
//       84     64  objectname       UTF-8, zero-filled, cut at 64 bytes
//      148    256  data             UTF-8, zero-filled, cut at 256 bytes
//      404      4  trailing word    always 0
//
// Text fields are cut to 64/64/256 code points at construction; on the wire they are
// cut again at exactly the field width in bytes, even inside a multi-byte character,
// and a field filled exactly has no terminating zero.
//
// serialize() throws EventEncodingError for a number outside its wire field (negative,
// or too large for 32 / 64 bits). Plain value type; safe to copy between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"

namespace rookwatchd {

inline constexpr std::size_t CORVANE_EVENT_PACKET_SIZE = 408;

namespace corvane_wire {
inline constexpr std::size_t kFlagsOffset = 0;
inline constexpr std::size_t kRcOffset = 4;
inline constexpr std::size_t kTimestampOffset = 8;
inline constexpr std::size_t kDatalenOffset = 16;
inline constexpr std::size_t kHostnameOffset = 20;
inline constexpr std::size_t kHostnameWidth = 64;
inline constexpr std::size_t kObjectOffset = kHostnameOffset + kHostnameWidth;
inline constexpr std::size_t kObjectWidth = 64;
inline constexpr std::size_t kDataOffset = kObjectOffset + kObjectWidth;
inline constexpr std::size_t kDataWidth = 256;
inline constexpr std::size_t kTrailerOffset = kDataOffset + kDataWidth;
inline constexpr std::size_t kTrailerWidth = 4;
static_assert(kTrailerOffset + kTrailerWidth == CORVANE_EVENT_PACKET_SIZE,
              "the alert record fields must add up to 408 bytes");
// Code points kept at construction.
inline constexpr std::size_t kHostnameChars = 64;
inline constexpr std::size_t kObjectChars = 64;
inline constexpr std::size_t kDataChars = 256;
}  // namespace corvane_wire

class EventEncodingError : public Error {
 public:
  using Error::Error;
};

using CorvanePacket = std::array<unsigned char, CORVANE_EVENT_PACKET_SIZE>;

struct CorvaneEventOptions {
  std::optional<long long> flags;
  std::optional<long long> rc;
  std::optional<std::string> hostname;  // UTF-8
  std::optional<std::string> object;    // UTF-8
  std::optional<std::string> data;      // UTF-8
};

class CorvaneEvent {
 public:
  // Unset options keep their defaults: flags 0, rc 0, the local host name, empty object
  // and data. The timestamp is the wall clock at construction.
  explicit CorvaneEvent(const CorvaneEventOptions& options = {});
  // For tests: an explicit timestamp.
  CorvaneEvent(const CorvaneEventOptions& options, long long timestamp);

  CorvanePacket serialize() const;

  long long flags() const { return flags_; }
  long long rc() const { return rc_; }
  long long timestamp() const { return timestamp_; }
  long long datalen() const { return datalen_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& objectname() const { return objectname_; }
  const std::string& data() const { return data_; }

 private:
  long long flags_ = 0;
  long long rc_ = 0;
  long long timestamp_ = 0;
  long long datalen_ = 0;
  std::string hostname_;
  std::string objectname_;
  std::string data_;
};

// The first `max_chars` code points of UTF-8 text, and how many were kept.
std::string cut_code_points(const std::string& text, std::size_t max_chars, std::size_t* kept);

// The machine's host name as the platform reports it.
std::string local_hostname();

}  // namespace rookwatchd
