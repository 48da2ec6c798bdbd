// Numbers read from outside values (rules, configuration, results, environment text): the
// one place that says what counts as a whole number and how decimal text reads.
// Pure functions, thread-safe, never throw.
#pragma once

#include <optional>
#include <string_view>

#include "common/value.h"

namespace rookwatchd {

// Whether the value is an integer (of any size) or a finite fraction without fraction part
// (2.0). Booleans, text and everything else are not.
bool is_whole_number(const Value& value);

// The value as a whole number when it is one: an integer, or a finite fractional number
// without fraction that fits in 64 bits (2.0 gives 2). Booleans, text and everything
// else give nothing.
std::optional<long long> whole_number(const Value& value);

// A number with its fraction cut off toward zero (2.7 gives 2, -2.7 gives -2) when that lies
// within [low, high]; nothing for anything else (NaN, infinities, booleans and text
// included). An integer is compared exactly, a fraction as a double.
std::optional<long long> truncated_number(const Value& value, long long low, long long high);

// Decimal text of a whole number as an operator writes it: optional sign and blanks around
// it ("  -12 "), ASCII digits only. Nothing for other text or past the range of long long.
std::optional<long long> parse_decimal(std::string_view text);

}  // namespace rookwatchd
