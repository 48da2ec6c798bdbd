#include "ruletools/rule_check.h"

#include <algorithm>

#include "common/limited_decode.h"

namespace rookwatchd::tools {

std::vector<Finding> check_rule_text(std::string_view text, scripting::Interpreter* interpreter) {
  Value rule;
  try {
    rule = decode_json_limited(text);
  } catch (const DecodeError& e) {
    return {Finding{Severity::kError, "-", std::string("not JSON: ") + e.what()}};
  }
  return check_rule(rule, interpreter);
}

std::vector<Finding> check_rule(const Value& rule, scripting::Interpreter* /*interpreter*/) {
  if (!rule.is_object()) return {Finding{Severity::kError, "-", "not a JSON object"}};
  return {};
}

bool has_error(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

std::string finding_line(std::string_view source, const Finding& finding) {
  return std::string(source) + ": " + (finding.severity == Severity::kError ? "error" : "warning") +
         ": " + finding.field + ": " + finding.message;
}

}  // namespace rookwatchd::tools
