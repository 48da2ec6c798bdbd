// Format specs of template fields ("{x:>10.2f}"): Python's format-spec mini-language for one
// text, integer or fraction, with Python's defaults, results and failure texts for each kind
// of value, and the digit reading (decimal digits of any script) that widths, precisions
// and field names share. Used by format_template; parsing is separate from formatting so a
// template parses each of its specs once.
// Pure functions, thread-safe. Every failure throws TemplateError with a short fixed text
// ("Invalid format specifier", "format width too large", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rookwatchd {

// The parsed format options of one field; `fill` points into the text they were read
// from, which must outlive them.
struct FormatSpec {
  std::string_view fill = " ";  // the bytes of one character
  char align = '<';             // '<', '>', '^' or '='
  char sign = 0;                // 0, '+', '-' or ' '
  bool no_neg_0 = false;        // 'z'
  bool alternate = false;       // '#'
  std::int64_t width = -1;
  char grouping = 0;  // 0, ',' or '_'
  int group_size = 0;
  std::int64_t precision = -1;
  unsigned char type = 0;  // 0 when neither given nor defaulted
};

// The three sets of defaults: text aligns left with type 's', integers (and booleans) right
// with 'd', fractions right with no type.
enum class SpecKind : std::uint8_t { kText, kInteger, kFraction };

// Parses a non-empty spec with the defaults and checks of the kind of value it formats.
FormatSpec parse_format_spec(std::string_view spec, SpecKind kind);

void format_text(std::string& out, std::string_view text, const FormatSpec& s);
void format_integer(std::string& out, bool negative, std::uint64_t magnitude, const FormatSpec& s);
void format_float(std::string& out, double d, const FormatSpec& s);

// Reads decimal digits (any script) at `pos` into `value`; returns how many were read.
// Python keeps these in a signed machine word and refuses more ("Too many decimal digits in
// format string").
std::int64_t read_decimal_number(std::string_view s, std::size_t& pos, std::int64_t& value);

// A whole text of decimal digits (any script) as a number; -1 when it holds anything else.
std::int64_t digits_value(std::string_view s);

}  // namespace rookwatchd
