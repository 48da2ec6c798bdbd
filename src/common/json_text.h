// The JSON text the search service and the check store get: entries in insertion order,
// ", " between items and ": " between key and value, every character outside ASCII
// written as a \uXXXX escape (surrogate pairs past the BMP). Fractions are written in
// their shortest round-trip form, always with a "." or an exponent, as 1.0, 1e-05,
// 1e+16; non-finite fractions as NaN, Infinity and -Infinity.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/float_text.h"  // float_repr, which the writer uses for fractions
#include "common/value.h"

namespace rookwatchd {

std::string to_json_text(const Value& value);

// Appends the JSON string literal (quotes included) for UTF-8 text. Bytes that are not
// valid UTF-8 are written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace rookwatchd
