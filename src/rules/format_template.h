// Message templates: alert texts, object names and return-to-normal messages are written as
// text with replacement fields in braces, filled from a result record.
//
// The brace language is Python's str.format, applied as template.format(**record) to the
// record read as Python values: text is str, an integer int, a fraction float, true/false
// True/False, null None, a list list and a mapping dict. Filling gives the very text Python
// gives, and fails exactly where Python raises, apart from the deliberate differences below.
//
//   {{ and }}          one literal brace each.
//   {name...}          a field: the name runs up to the first ".", "[", "!", ":" or "}" and
//                      may hold any other text (blanks, hyphens, non-ASCII). A name the
//                      record lacks, an empty name and a name of decimal digits only (Python's
//                      positional fields) are failures.
//   [key]              selectors after the name: a key of decimal digits indexes a list or
//                      picks a character of a text, counted from 0; any other key names an
//                      entry of a mapping. Nothing found, or a value that cannot be indexed
//                      that way (a digit key on a mapping, a text key on a list), is a failure.
//   !s !r !a           conversions to str(), repr() and ascii() of the value, after which the
//                      format spec applies to the resulting text.
//   :spec              fill, alignment (< > ^ =), sign (+ - blank), z, #, 0, width, grouping
//                      ("," or "_"), .precision and a type (s b c d o x X n e E f F g G %),
//                      with Python's defaults, results and failures for each kind of value.
//                      "n" behaves as in the C locale (like "d" for integers, "g" otherwise).
//   {x:{w}}            replacement fields inside a spec are filled first (one level, as in
//                      Python; a field nested inside those is a failure).
//
// Renderings of values with no spec ("{x}" and the !s conversion) are render_default's
// (common/py_text.h): text unchanged, integers in decimal, fractions in their shortest repr
// form (5.0, 1e-05, 1e+16, inf, nan), true/false as True/False, null as None, lists and
// mappings as Python shows them: [1, 'a'] and {'k': None}.
// !r and !a quote text as Python's repr and ascii do. With a non-empty spec, true/false format
// as the integers 1/0 (format(True, ">5") is "    1"), while null, lists and mappings fail.
// Width and precision count characters (code points of the UTF-8 text), not bytes.
//
// Deliberate differences from Python:
//   - Attribute selectors ("{x.real}", "{s.upper}") are always failures: a record field is
//     data, not an object to reach into.
//   - A width above kMaxTemplateWidth, or a precision above it that would lengthen the text
//     (e, f, % and the alternate form of g), is a failure instead of a huge allocation. A
//     precision that only cuts text is never limited.
//   - The "c" type with a UTF-16 surrogate code point (0xD800-0xDFFF) is a failure: the
//     result could not be written as UTF-8.
//   - Lists and mappings nested more than 1000 deep are failures where they would be shown
//     (Python's own JSON reader refuses such depth).
//   - A record that is not a mapping has no fields; binary values (never read from JSON) are
//     failures wherever they are used.
//   - Bytes that are not valid UTF-8 count as one character each and are copied unchanged;
//     !r and !a show them as \udcXX, as Python does for undecodable bytes.
//   - A filled text longer than kTemplateOutputMax bytes is a failure: it becomes a log
//     line, a state record and an alert.
//
// Every failure throws TemplateError with a short fixed description; no partial text is
// returned. Thread-safe: each thread keeps its own parsed copies of the templates it filled
// last, so filling the same template again skips the parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.h"

namespace rookwatchd {

inline constexpr std::int64_t kMaxTemplateWidth = 1'000'000;
inline constexpr std::size_t kTemplateOutputMax = std::size_t{64} * 1024;

// Fills the replacement fields of `tmpl` from `record` (a mapping). Throws TemplateError on
// any failure.
std::string format_template(std::string_view tmpl, const Value& record);

}  // namespace rookwatchd
