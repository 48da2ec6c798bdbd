/*
 * Encodes each three bytes as four digits, then pads a remainder of one or two bytes.
 */
#include "common/base64.h"

namespace rookwatchd {

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) = 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16U) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8U) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(n >> shift) & 63U];
  }
  // One byte left, "M" (0x4D), splits into 19 and 16 and gives "TQ==".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16U;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8U;
    out += kDigits[(n >> 18U) & 63U];
    out += kDigits[(n >> 12U) & 63U];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6U) & 63U] : '=';
    out += '=';
  }
  return out;
}

}  // namespace rookwatchd
