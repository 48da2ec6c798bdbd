/*
 * Reads numbers out of record values and operator text; the converters give an empty optional, not
 * a clamped number, when the input does not fit. whole_number relies on is_whole_number to admit a
 * float, while truncated_number drops the fraction itself. parse_decimal checks the sign and
 * digits by hand and leaves conversion and overflow to strtoll.
 */
#include "common/numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace rookwatchd {

bool is_whole_number(const Value& value) {
  if (value.is_number_integer()) return true;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

std::optional<long long> whole_number(const Value& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<unsigned long long>() > 9223372036854775807ULL) {
      return std::nullopt;
    }
    return value.get<long long>();
  }
  // 2^63 is the first double past the range of long long.
  if (is_whole_number(value) && std::fabs(value.get<double>()) < 9223372036854775808.0) {
    return static_cast<long long>(value.get<double>());
  }
  return std::nullopt;
}

std::optional<long long> truncated_number(const Value& value, long long low, long long high) {
  // Must come before the is_number_integer test, which is also true for unsigned values: read as
  // long long, a huge one would turn negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<unsigned long long>();
    if (n > static_cast<unsigned long long>(high) || static_cast<long long>(n) < low) {
      return std::nullopt;
    }
    return static_cast<long long>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<long long>();
    if (n < low || n > high) return std::nullopt;
    return n;
  }
  if (value.is_number_float()) {
    // Cutting before the range test means that with low = 0, -0.7 becomes -0.0 and gives 0, not
    // nothing.
    const double cut = std::trunc(value.get<double>());
    // Compared as a double first: a huge value must not overflow the conversion. NaN fails
    // both comparisons.
    if (!(cut >= static_cast<double>(low) && cut <= static_cast<double>(high))) {
      return std::nullopt;
    }
    return static_cast<long long>(cut);
  }
  return std::nullopt;
}

std::optional<long long> parse_decimal(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t digits = begin;
  if (digits < end && (text[digits] == '+' || text[digits] == '-')) ++digits;
  // Empty text, blanks alone or a lone sign stop here; strtoll would turn them into 0.
  if (digits == end) return std::nullopt;
  for (std::size_t i = digits; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  const std::string trimmed(text.substr(begin, end - begin));
  const long long value = std::strtoll(trimmed.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

}  // namespace rookwatchd
