// Reads a received 408-byte alert record back field by field, independently of the
// encoder under test: big-endian flags, rc, timestamp and data length, the zero-padded
// host (64), object (64) and data (256) texts, and the trailing word. Any thread.
// Throws std::invalid_argument when `bytes` is not 408 bytes long.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace rookwatchd::testing {

struct AlertRecordFields {
  unsigned flags = 0;
  unsigned rc = 0;
  unsigned long long timestamp = 0;
  unsigned datalen = 0;
  std::string host;
  std::string object;
  std::string data;
  unsigned trailer = 0;
};

inline AlertRecordFields decode_alert_record(const std::string& bytes) {
  if (bytes.size() != 408) {
    throw std::invalid_argument("an alert record of " + std::to_string(bytes.size()) + " bytes");
  }
  const auto big_endian = [&bytes](std::size_t offset, std::size_t width) {
    unsigned long long v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return v;
  };
  const auto zero_padded = [&bytes](std::size_t offset, std::size_t width) {
    const std::string field = bytes.substr(offset, width);
    return field.substr(0, field.find('\0'));
  };
  AlertRecordFields f;
  f.flags = static_cast<unsigned>(big_endian(0, 4));
  f.rc = static_cast<unsigned>(big_endian(4, 4));
  f.timestamp = big_endian(8, 8);
  f.datalen = static_cast<unsigned>(big_endian(16, 4));
  f.host = zero_padded(20, 64);
  f.object = zero_padded(84, 64);
  f.data = zero_padded(148, 256);
  f.trailer = static_cast<unsigned>(big_endian(404, 4));
  return f;
}

}  // namespace rookwatchd::testing
