// Fractions as text, the way Python writes them: repr() of a float (shortest digits that
// read back as the same double) and the 'e', 'f' and 'g' layouts of format(). One engine
// for the JSON writer, the store's counters and the message templates, so a value reads
// the same everywhere.
// Pure functions, thread-safe; they throw only std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>

namespace rookwatchd {

// Shortest text that reads back as the same double: digits and exponent as in
// "repr": 0.1, 1.0, 1e-05, 0.0001, 1e+16, 1234567890123456.0, inf, nan, -0.0.
std::string float_repr(double value);

// Appends float_repr(d).
void append_float_repr(std::string& out, double d);

// Appends d as CPython's format_float_short lays it out. `code` is 'e', 'f', 'g' or 'r'
// (shortest, with `precision` unused); `precision` counts digits after the point for e and
// f, significant digits for g. `upper` writes E, INF, NAN; `alternate` keeps the point
// and trailing zeros (#); `add_dot_0` writes 1.0 rather than 1 where no point would show
// and moves g's switch to exponent form one digit earlier (format() with no type);
// `no_neg_0` drops the sign of a value that rounds to zero (z). The caller bounds
// `precision` (a huge one writes that many zeros).
void append_float_text(std::string& out, double d, char code, std::int64_t precision, bool upper,
                       bool alternate, bool add_dot_0, bool no_neg_0);

}  // namespace rookwatchd
