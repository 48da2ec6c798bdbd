/*
 * Turns what the state machine's parser refuses, and a few relations between members it accepts,
 * into findings for one rule. machine_rules runs first, and its refusal ends the check with a
 * single error, because the later comparisons need the parsed values. The absence members are
 * compared next, for every rule that parses; the thresholds follow only for an aggregate rule
 * whose warning and critical are both numbers. No state is kept between calls.
 */
#include "ruletools/machine_check.h"

#include <string>

#include "common/numbers.h"
#include "common/py_text.h"
#include "evaluation/alert_machine.h"
#include "rules/rule.h"

namespace rookwatchd::tools {
namespace {

// The member a RuleFieldError of machine_rules names ("rule field 'pending' must ...").
std::string named_member(const std::string& message) {
  // Takes the text between the first two quotes: "rule field 'pending' must ..." gives "pending".
  // Without a closed pair it answers "-", so the finding still has a field to show.
  const auto open = message.find('\'');
  const auto close = open == std::string::npos ? open : message.find('\'', open + 1);
  return close == std::string::npos ? std::string("-") : message.substr(open + 1, close - open - 1);
}

// An explicit null counts as absent, so callers test one pointer for both cases. The pointer
// refers into the rule and lives only as long as it.
const Value* member(const Value& rule, const char* name) {
  const auto it = rule.find(name);
  return it == rule.end() || it->is_null() ? nullptr : &*it;
}

// Prints a whole value without its fraction: 80.0 reads as 80 in a message.
std::string number(double v) {
  if (const auto whole = whole_number(Value(v))) return std::to_string(*whole);
  return render_default(Value(v));
}

}  // namespace

std::vector<Finding> machine_findings(const Value& rule, bool aggregate) {
  std::vector<Finding> findings;
  const auto error = [&](std::string field, std::string message) {
    findings.push_back({Severity::kError, std::move(field), std::move(message)});
  };
  const auto warning = [&](std::string field, std::string message) {
    findings.push_back({Severity::kWarning, std::move(field), std::move(message)});
  };
  MachineRules rules;
  try {
    rules = machine_rules(rule);
  } catch (const RuleFieldError& e) {
    const std::string message = e.what();
    const std::string field = named_member(message);
    const std::string prefix = "rule field '" + field + "' ";
    // The finding carries the field separately, so the message loses its leading "rule field '...'
    // "; a message of another form is kept whole.
    error(field, message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message);
    return findings;
  }
  if (member(rule, "absent_after") == nullptr) {
    for (const char* name : {"absent_rc", "forget_after"}) {
      if (member(rule, name) != nullptr) warning(name, "has no effect without absent_after");
    }
  } else if (rules.forget_after <= *rules.absent_after) {
    // Equal times are reported too: with both at 300 seconds the alert has no time left before the
    // object is forgotten.
    warning("forget_after",
            "is not longer than absent_after, so objects are forgotten before "
            "they are alerted as absent");
  }
  if (!aggregate) return findings;

  const Value* warning_value = member(rule, "warning");
  const Value* critical_value = member(rule, "critical");
  if (warning_value == nullptr || critical_value == nullptr || !warning_value->is_number() ||
      !critical_value->is_number()) {
    return findings;
  }
  const double warn = warning_value->get<double>();
  const double crit = critical_value->get<double>();
  const bool above = rules.direction == Direction::kAbove;
  // For example, direction "below" with warning 10 and critical 20 is reported, while 20 and 10 is
  // not.
  if (!above && crit > warn) {
    warning("critical", number(crit) + " is above warning " + number(warn) +
                            "; with direction \"below\" critical must not be above warning, or no "
                            "result is ever a warning (rc 1)");
  }
  const auto recover = [&](const char* field, const std::optional<double>& value, double threshold,
                           const char* of) {
    if (!value) return;
    // Equality passes. With direction "above" and warning 80, a warning_recover of 80 or 70 is
    // accepted and 85 is an error; with "below" the comparison is mirrored.
    if (above ? *value > threshold : *value < threshold) {
      error(field, number(*value) + (above ? " is above " : " is below ") + of + " " +
                       number(threshold) + "; a recovery threshold lies on the " +
                       (above ? "lower" : "upper") + " side of its threshold");
    }
  };
  recover("warning_recover", rules.warning_recover, warn, "warning");
  recover("critical_recover", rules.critical_recover, crit, "critical");
  return findings;
}

}  // namespace rookwatchd::tools
