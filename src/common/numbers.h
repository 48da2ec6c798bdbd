// Numbers read from outside values: the one place that says what counts as a whole
// number.
#pragma once

#include <optional>

#include "common/value.h"

namespace rookwatchd {

// The value as a whole number when it is one: an integer, or a finite fractional number
// without fraction that fits in 64 bits (2.0 gives 2). Booleans, text and everything
// else give nothing.
std::optional<long long> whole_number(const Value& value);

}  // namespace rookwatchd
