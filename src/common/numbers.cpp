#include "common/numbers.h"

#include <cmath>

namespace rookwatchd {

std::optional<long long> whole_number(const Value& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<unsigned long long>() > 9223372036854775807ULL) {
      return std::nullopt;
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is the first double past the range of long long.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9223372036854775808.0) {
      return static_cast<long long>(d);
    }
  }
  return std::nullopt;
}

}  // namespace rookwatchd
