// Field extraction with regular expressions in the scriptlet language's dialect:
// PCRE2 with UTF and Unicode properties, so (?P<name>...) groups, \d, \w and friends
// behave as the scriptlets' own regular expressions do. The search finds the first
// match anywhere in the text.
//
// Each expression is compiled once per thread (with PCRE2's JIT where the platform has
// it) and reused (a small per-thread cache). Failures (an expression that does not
// compile, a match error) throw RegexError.
//
// A match is bounded (match, depth and heap limits), so an expression that backtracks
// without end over a long field, such as (a|aa)+$, costs about 10 ms at most instead of
// seconds: it throws RegexCostError and extracts nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/value.h"

namespace rookwatchd {

class RegexError : public Error {
 public:
  using Error::Error;
};

// The match gave up at one of its limits.
class RegexCostError : public RegexError {
 public:
  using RegexError::RegexError;
};

// The named groups of the first match of `expression` in `text`, in group-number
// order, as a mapping of name to matched text (null for a group that took no part);
// an empty mapping when nothing matches.
Value extract_named_groups(std::string_view expression, std::string_view text);

// The names of the expression's named groups, in group-number order; RegexError
// "cannot compile expression at offset <n>: <PCRE2's message>" when it does not compile.
std::vector<std::string> regex_group_names(std::string_view expression);

}  // namespace rookwatchd
