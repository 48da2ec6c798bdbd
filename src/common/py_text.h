// Record values as Python shows them: str() (what a template field with no spec, a log line
// naming a host and an object id give) and repr()/ascii() (the !r and !a conversions).
// Text is str, an integer int, a fraction float, true/false True/False, null None, a list
// list and a mapping dict: str(2.0) is "2.0", str([1, "a"]) is "[1, 'a']".
//
// Bytes that are not valid UTF-8 are copied unchanged by str() and shown as \udcXX by
// repr() and ascii(), as Python shows undecodable bytes. Lists and mappings nested more
// than kMaxShownNesting deep are not shown.
// Pure functions, thread-safe. Throw TemplateError for binary values ("binary values cannot
// be shown in a template") and for nesting past the bound ("value nested too deeply to be
// shown").
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "common/value.h"

namespace rookwatchd {

inline constexpr int kMaxShownNesting = 1000;

// str() of the value: text unchanged, integers in decimal, fractions as float_repr writes
// them, and None, True, False, [..], {..} for null, booleans, lists and mappings.
std::string render_default(const Value& value);

// render_default of record[name]; `missing` when the record is not a mapping or lacks the
// name. Callers differ on purpose: an absent host in an object id reads "None" as Python's
// record.get() gives it, an absent rule name in a log line reads "".
std::string render_default_field(const Value& record, std::string_view name,
                                 std::string_view missing);

// Appending forms, for callers building a longer text. `nesting` is the depth of `v` in the
// value being shown.
void append_py_str(std::string& out, const Value& v, int nesting = 0);
void append_py_repr(std::string& out, const Value& v, bool ascii_only, int nesting = 0);

// repr() (or with ascii_only, ascii()) of text: quoted, escapes as Python writes them.
void append_text_repr(std::string& out, std::string_view text, bool ascii_only);

// str() of an integer.
template <typename Int>
void append_decimal(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace rookwatchd
