/*
 * Encodes byte by byte in one pass, so a multi-byte UTF-8 character becomes several escapes: é,
 * bytes C3 A9, gives %C3%A9.
 */
#include "common/percent_encoding.h"

namespace rookwatchd {

std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    // Tested before the blank, so a space listed in keep stays a space even with space_as_plus.
    if (unreserved || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace rookwatchd
