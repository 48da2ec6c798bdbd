// The rule checker: every fault check-rules reports in a rule definition, as findings
// naming the member. Errors are rules that cannot work as written; warnings are rules
// that work, but probably not as meant. The members, their kinds and which rule type
// reads each come from the one rule schema (rules/rule_schema.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace rookwatchd::scripting {
class Interpreter;
}

namespace rookwatchd::tools {

enum class Severity { kError, kWarning };

struct Finding {
  Severity severity;
  std::string
      field;  // dotted member name ("aggrs.atype", "scriptlets.0.scriptlet"); "-" for the rule
  std::string message;
};

// Checks a rule definition as a file or the check store holds it (JSON text). Scriptlets
// are compiled with `interpreter` (not run); null skips that check.
std::vector<Finding> check_rule_text(std::string_view text, scripting::Interpreter* interpreter);
// The same for a definition already decoded.
std::vector<Finding> check_rule(const Value& rule, scripting::Interpreter* interpreter);

bool has_error(const std::vector<Finding>& findings);

// "<source>: <error|warning>: <field>: <message>" on one line: control characters (a
// member name may hold a line break) are written as \xNN.
std::string finding_line(std::string_view source, const Finding& finding);

}  // namespace rookwatchd::tools
