/*
 * Reads single members out of a rule's JSON object and builds the result records that describe an
 * evaluation. rule_field turns the null of find_rule_field into a RuleFieldError, and rule_text
 * adds a check of the kind. The record builders insert members in a set order; new_result_record
 * reads the rule through rule_field, so it throws instead of returning a partial record.
 */
#include "rules/rule.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "common/py_text.h"

namespace rookwatchd {

bool switch_on(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  // is_number() is false for a boolean, so true needs its own case above; 1 and 1.0 both equal 1.0
  // here, while 2 is off.
  if (value.is_number()) return value.get<double>() == 1.0;
  return false;
}

const Value* find_rule_field(const Value& object, RuleFieldName name) {
  if (!object.is_object()) return nullptr;
  // Read on every hit: comparing lengths first skips most names without reading them,
  // which the map's own find does not.
  const std::string_view key = name.key();
  // key() is the last part of a dotted name: "aggrs.aname" looks for "aname", so the caller must
  // pass the aggrs object, not the rule.
  for (const auto& [field, value] : object.get_ref<const Value::object_t&>()) {
    if (field.size() == key.size() && std::memcmp(field.data(), key.data(), key.size()) == 0) {
      // Points into the object itself, so it holds only until that object is changed or destroyed.
      return &value;
    }
  }
  return nullptr;
}

const Value& rule_field(const Value& rule, RuleFieldName name) {
  if (const Value* value = find_rule_field(rule, name)) return *value;
  throw RuleFieldError("rule field '" + std::string(name.text()) + "' is missing");
}

const std::string& rule_text(const Value& rule, RuleFieldName name) {
  const Value& value = rule_field(rule, name);
  if (!value.is_string()) {
    throw RuleFieldError("rule field '" + std::string(name.text()) + "' must be text");
  }
  return value.get_ref<const std::string&>();
}

const Value& rule_member(const Value& object, RuleFieldName name) {
  return rule_field(object, name);
}

std::string rule_display_name(const Value& rule) { return render_default_field(rule, "name", ""); }

Value new_result_record(const Value& host, const Value& object, int rc, double elapsed,
                        const Value& measure, const Value& rule) {
  Value record = Value::object();
  auto& members = record.get_ref<Value::object_t&>();
  // The eight members and rc_text, which every caller adds next.
  members.reserve(9);
  // The keys are distinct: each is appended without looking for it first.
  const auto add = [&members](const char* key, Value value) {
    // The qualified call bypasses the map's duplicate check: a key added twice would be stored
    // twice.
    members.Container::emplace_back(key, std::move(value));
  };
  add("alert_hostname", host);
  add("alert_object", object);
  add("rc", rc);
  add("elapsed_time", elapsed);
  add("measure", measure);
  add("rule_name", rule_field(rule, "name"));
  add("warning", rule_field(rule, "warning"));
  add("critical", rule_field(rule, "critical"));
  return record;
}

Value error_result(long status, double elapsed) {
  Value record = Value::object();
  record["rc"] = status;
  record["rc_text"] = kErrorResultText;
  record["elapsed_time"] = elapsed;
  record["alert_hostname"] = kDaemonObjectName;
  record["alert_object"] = kDaemonObjectName;
  return record;
}

Value timeout_result(std::string_view rule_key) {
  Value record = Value::object();
  record["alert_hostname"] = kDaemonObjectName;
  record["alert_object"] = kDaemonObjectName;
  record["rc"] = kTimeoutResultRc;
  record["rc_text"] = "Timeout occurred while executing query " + std::string(rule_key);
  // An integer zero, where error_result stores a double.
  record["elapsed_time"] = 0;
  return record;
}

}  // namespace rookwatchd
