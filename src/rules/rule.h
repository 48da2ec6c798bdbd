// The rule definition and result record vocabulary.
//
// A rule definition is the JSON object stored under "logquery:<name>"; the daemon never
// checks it as a whole (check-rules does). Each field is read where it is used, through
// the accessors below, whose names the compiler checks against the rule schema
// (rules/rule_schema.h); a field that is missing (or of the wrong kind) fails right
// there with a RuleFieldError naming it.
//
// A result record is a mapping describing one evaluated object; the producers below
// set its fields in a fixed order that stored state and consumers see.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/value.h"
#include "rules/rule_schema.h"

namespace rookwatchd {

// A rule lacks a field that the path reading it needs, or holds it with the wrong kind.
class RuleFieldError : public Error {
 public:
  using Error::Error;
};

// Switches compare by value: on when the value equals 1 (1, 1.0 or true); any other
// value, text included, is off.
bool switch_on(const Value& value);

// The rule's field; RuleFieldError "rule field '<name>' is missing" when absent.
const Value& rule_field(const Value& rule, RuleFieldName name);
// The rule's field as text; RuleFieldError when absent or not text.
const std::string& rule_text(const Value& rule, RuleFieldName name);
// The member of a nested object (`object` is the rule's aggrs, or one scriptlets item,
// ...), named by its dotted name ("aggrs.aname"), which errors show.
const Value& rule_member(const Value& object, RuleFieldName name);
// The rule's field, or null when the rule (or the nested object) does not hold it.
const Value* find_rule_field(const Value& object, RuleFieldName name);

// The rule's display name ("name") as log lines show it: text as it is, any other value
// rendered, "" when the rule has none.
std::string rule_display_name(const Value& rule);

// Host and object of error and timeout results.
inline constexpr const char* kDaemonObjectName = "rookwatchd";
inline constexpr const char* kErrorResultText = "Error occurred while executing query";
// A timed-out search has no HTTP status; its result carries the gateway-timeout status.
inline constexpr int kTimeoutResultRc = 504;

// The start of a bucket or hit result: alert_hostname, alert_object, rc, elapsed_time,
// measure, rule_name, warning, critical, in that order (the last three from the rule).
Value new_result_record(const Value& host, const Value& object, int rc, double elapsed,
                        const Value& measure, const Value& rule);

// A search answered with another status than 200: rc, rc_text, elapsed_time,
// alert_hostname, alert_object.
Value error_result(long status, double elapsed);

// A search that timed out: alert_hostname, alert_object, rc, rc_text ("Timeout occurred
// while executing query <rule key>"), elapsed_time 0.
Value timeout_result(std::string_view rule_key);

}  // namespace rookwatchd
