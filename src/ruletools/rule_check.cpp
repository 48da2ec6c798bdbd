/*
 * Checks one rule, given as text or as a decoded value, and returns errors and warnings in the
 * order the checks meet them. The type is settled first, since it selects which column of the
 * schema table applies; without a valid type only unknown top-level names are reported. Next come
 * the table-driven checks of names, presence and kind, then the checks that depend on values, such
 * as offsets, thresholds, templates and scriptlets. These later checks return quietly on a wrong
 * kind where an earlier one has reported it, so the order of the calls matters. One collected list
 * of findings is shared by all steps and moved out at the end.
 */
#include "ruletools/rule_check.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <utility>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/limited_decode.h"
#include "common/logging.h"
#include "common/nearest_name.h"
#include "common/numbers.h"
#include "rules/aggregate.h"
#include "rules/format_template.h"
#include "rules/regex_extract.h"
#include "rules/rule.h"
#include "rules/rule_schema.h"
#include "rules/search_request.h"
#include "ruletools/machine_check.h"
#include "scripting/scriptlets.h"

namespace rookwatchd::tools {
namespace {

// A value quoted in a finding, cut so that one line stays one line.
constexpr std::size_t kQuotedValueMax = 60;

std::string quoted(const Value& value) { return clipped(to_json_text(value), kQuotedValueMax); }

enum class RuleType { kUnknown, kAggregate, kQuery };

const char* type_word(RuleType type) {
  return type == RuleType::kAggregate ? "aggregate" : "query";
}

// Anything but kAggregate gets the query column, kUnknown included, so callers rule out an unknown
// type first.
const RuleRead& read_of(const RuleMember& member, RuleType type) {
  return type == RuleType::kAggregate ? member.aggregate : member.query;
}

// The keys the schema knows in one scope ("" for the rule itself), for did-you-mean.
std::vector<std::string> keys_in_scope(std::string_view scope) {
  std::vector<std::string> keys;
  for (const RuleMember& member : kRuleMembers) {
    const MemberNameParts parts = split_member_name(member.name);
    if (parts.scope == scope) keys.emplace_back(parts.key);
  }
  return keys;
}

// Whole numbers may also be written as text that parse_decimal accepts. Switches pass here with
// any value, because an odd switch is only worth a warning, which switch_value gives.
bool has_kind(const Value& value, RuleKind kind) {
  switch (kind) {
    case RuleKind::kText: return value.is_string();
    case RuleKind::kNumber: return value.is_number();
    case RuleKind::kWhole:
      return is_whole_number(value) ||
             (value.is_string() && parse_decimal(value.get_ref<const std::string&>()).has_value());
    case RuleKind::kSwitch:
    case RuleKind::kAny: return true;
    case RuleKind::kObject: return value.is_object();
    case RuleKind::kList: return value.is_array();
  }
  return true;
}

// A switch written as the daemon reads it plainly: true, false, 0 or 1.
bool plain_switch(const Value& value) {
  if (value.is_boolean()) return true;
  if (!value.is_number()) return false;
  // Compared as a double, so 1.0 counts like 1, while 2 does not.
  const double number = value.get<double>();
  return number == 0.0 || number == 1.0;
}

bool non_empty_text(const Value* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The fields every bucket result has when its normal message is filled; the warning and
// critical messages also see rc_text (the normal message, filled first).
const std::vector<std::string>& bucket_fields() {
  // One shared list, returned by reference; callers that add names work on their own copy.
  static const std::vector<std::string> fields = {"alert_hostname", "alert_object", "rc",
                                                  "elapsed_time",   "measure",      "rule_name",
                                                  "warning",        "critical"};
  return fields;
}

// Good for a single run, since run() moves the findings out. It keeps a reference to the rule,
// which therefore has to outlive the checker.
class Checker {
 public:
  Checker(const Value& rule, scripting::Interpreter* interpreter)
      : rule_(rule), interpreter_(interpreter) {}

  std::vector<Finding> run() {
    if (!rule_.is_object()) {
      error("-", "not a JSON object");
      return std::move(findings_);
    }
    type_ = check_type();
    // Without a type nobody can say which members are read or required, so only names the schema
    // does not know are reported.
    if (type_ == RuleType::kUnknown) {
      unknown_members(rule_, "");
      return std::move(findings_);
    }
    unknown_members(rule_, "");
    members_of(rule_, "");
    for (const char* scope : {"aggrs", "subaggrs", "messages", "flapping"}) {
      const Value* object = rule_.is_object() ? find(rule_, scope) : nullptr;
      // An object this type does not read is skipped whole: the pass over the top level has
      // already warned about it, and a finding for each of its members would add nothing.
      if (object != nullptr && object->is_object() && reads(scope)) {
        unknown_members(*object, scope);
        members_of(*object, scope);
      }
    }
    check_enabled();
    check_searchtime();
    check_late_offsets();
    check_subaggrs_name();
    if (type_ == RuleType::kAggregate) {
      check_aggregations();
      check_thresholds();
      check_bucket_templates();
    } else {
      // Has to run before check_hit_templates, which accepts the regex group names collected here
      // as template fields.
      check_extraction();
      check_scriptlets();
      check_hit_templates();
    }
    for (Finding& f : machine_findings(rule_, type_ == RuleType::kAggregate)) {
      findings_.push_back(std::move(f));
    }
    return std::move(findings_);
  }

 private:
  void error(std::string field, std::string message) {
    findings_.push_back(Finding{Severity::kError, std::move(field), std::move(message)});
  }
  void warning(std::string field, std::string message) {
    findings_.push_back(Finding{Severity::kWarning, std::move(field), std::move(message)});
  }

  // Gives null for an absent key and also when the object is not an object. A key that is present
  // with a JSON null gives a real pointer, so callers that care test is_null themselves.
  static const Value* find(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  // Whether this rule's type reads the member of that dotted name.
  bool reads(std::string_view name) const {
    const RuleMember* member = find_rule_member(name);
    return member != nullptr && read_of(*member, type_).use != Use::kNotRead;
  }

  RuleType check_type() {
    const Value* type = find(rule_, "type");
    if (type == nullptr) {
      error("type", "missing; every rule is \"aggregate\" or \"query\"");
      return RuleType::kUnknown;
    }
    if (*type == "aggregate") return RuleType::kAggregate;
    if (*type == "query") return RuleType::kQuery;
    std::string message = "must be \"aggregate\" or \"query\", not " + quoted(*type);
    // Only text can be a misspelling; a number or an object gets the message without a suggestion.
    if (type->is_string()) {
      if (const auto near = closest(type->get_ref<const std::string&>(), {"aggregate", "query"})) {
        message += " (did you mean \"" + *near + "\"?)";
      }
    }
    error("type", message + "; the rule is searched but never evaluated");
    return RuleType::kUnknown;
  }

  // Members of `object` (the rule, or its object `scope`) that the schema does not know,
  // or that this rule's type does not read.
  void unknown_members(const Value& object, std::string_view scope) {
    const std::vector<std::string> known = keys_in_scope(scope);
    for (const auto& [key, value] : object.items()) {
      // The schema lists nested members by dotted name, so key "atype" in scope "aggrs" is looked
      // up, and reported, as "aggrs.atype".
      const std::string dotted = scope.empty() ? key : std::string(scope) + "." + key;
      const RuleMember* member = find_rule_member(dotted);
      if (member == nullptr) {
        std::string message = "unknown member";
        if (const auto near = closest(key, known)) message += " (did you mean \"" + *near + "\"?)";
        warning(dotted, message + "; the daemon never reads it");
      } else if (type_ != RuleType::kUnknown && read_of(*member, type_).use == Use::kNotRead) {
        warning(dotted, std::string("not read by ") + type_word(type_) + " rules");
      }
    }
  }

  // Presence and kind of every member of `scope` this rule's type reads, conditional
  // members excepted (their case is checked where it is decided).
  void members_of(const Value& object, std::string_view scope) {
    for (const RuleMember& member : kRuleMembers) {
      const MemberNameParts parts = split_member_name(member.name);
      if (parts.scope != scope) continue;
      const RuleRead& read = read_of(member, type_);
      if (read.use == Use::kNotRead) continue;
      if (read.use == Use::kConditional) continue;
      // Absence is an error only for a required member; an optional one that is missing passes,
      // but one that is present is still checked for its kind.
      const Value* value = find(object, parts.key);
      if (value == nullptr) {
        if (read.use == Use::kRequired) {
          error(std::string(member.name),
                std::string("missing; every ") + type_word(type_) + " rule needs it");
        }
        continue;
      }
      kind_of(std::string(member.name), *value, read.kind);
    }
  }

  // False (with an error) when the value is not of the kind.
  bool kind_of(const std::string& field, const Value& value, RuleKind kind) {
    if (has_kind(value, kind)) return true;
    error(field, "must be " + std::string(rule_kind_name(kind)) + ", not " + quoted(value));
    return false;
  }

  // Warns only about a value that is not plainly a switch and that switch_on reads as off, since
  // that is where the author of a rule may be surprised. An odd value that reads as on passes
  // without a word. `what` completes the sentence with the effect.
  void switch_value(const std::string& field, const Value& value, const char* what) {
    if (plain_switch(value) || switch_on(value)) return;
    warning(field, quoted(value) + " " + what + "; write false or 0 for off, true or 1 for on");
  }

  void check_enabled() {
    if (const Value* enabled = find(rule_, "enabled")) {
      switch_value("enabled", *enabled, "disables the rule");
    }
  }

  void check_searchtime() {
    const Value* searchtime = find(rule_, "searchtime");
    if (searchtime == nullptr || !searchtime->is_string()) return;
    const std::string& text = searchtime->get_ref<const std::string&>();
    // One clock reading serves as both the base and the value compared with, so a start equal to
    // now really means that the text moved nothing.
    const auto now = std::chrono::system_clock::now();
    TimePoint start;
    try {
      start = relativetime_to_datetime(text, now);
    } catch (const Error& e) {
      error("searchtime", std::string(e.what()) +
                              "; write a signed whole number and a unit s, m, h, d or w, "
                              "e.g. \"-15m\"");
      return;
    }
    if (start < now) return;
    // The space stands in for the last character of an empty text; it is no unit, so empty text
    // falls into the "has no unit" case if it gets this far.
    const char last = text.empty() ? ' ' : text.back();
    if (std::string_view("smhdw").find(last) == std::string_view::npos) {
      warning("searchtime", quoted(*searchtime) +
                                " has no unit (s, m, h, d or w), so the window is empty; write "
                                "e.g. \"-15m\"");
    } else if (start == now) {
      warning("searchtime", quoted(*searchtime) + " is a zero offset, so the window is empty");
    } else {
      // Leading blanks and plus signs are dropped before the minus is added: "+15m" becomes
      // "-15m". The last character is known to be a unit here, so something is left to keep.
      warning("searchtime", quoted(*searchtime) +
                                " is a positive offset: the window would start after now and "
                                "finds nothing; write \"-" +
                                text.substr(text.find_first_not_of(" +")) +
                                "\" to search the past");
    }
  }

  // An offset that must not be positive (searchdelay, catch_up) from `now`: nullopt
  // (with an error) when it does not read or is positive, or when it is absent or not
  // text (the kind check reported that).
  std::optional<TimePoint> past_offset(const char* name, TimePoint now) {
    const Value* value = find(rule_, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    TimePoint moved;
    try {
      moved = relativetime_to_datetime(text, now);
    } catch (const Error& e) {
      error(name, std::string(e.what()) +
                      "; write a negative whole number and a unit s, m, h, d or w, e.g. \"-2m\"");
      return std::nullopt;
    }
    // Tested before the zero case: a later time is an error, while an unmoved one is an error only
    // when the unit is missing and otherwise a warning.
    if (moved > now) {
      error(name, quoted(*value) + " is a positive offset, which fails every run; write \"-" +
                      text.substr(text.find_first_not_of(" +")) + "\"");
      return std::nullopt;
    }
    if (moved == now) {
      const char last = text.empty() ? ' ' : text.back();
      if (std::string_view("smhdw").find(last) == std::string_view::npos) {
        error(name, quoted(*value) +
                        " has no unit (s, m, h, d or w), which fails every run; write e.g. "
                        "\"-2m\"");
        return std::nullopt;
      }
      warning(name, quoted(*value) + " is a zero offset and does nothing");
    }
    // A zero offset with a unit also gets here, after its warning, so a result may equal `now` and
    // callers have to allow for that.
    return moved;
  }

  void check_late_offsets() {
    const auto now = std::chrono::system_clock::now();
    // Called for its findings alone; the result is not needed.
    past_offset("searchdelay", now);
    const auto reach = past_offset("catch_up", now);
    const Value* searchtime = find(rule_, "searchtime");
    if (!reach || *reach == now || searchtime == nullptr || !searchtime->is_string()) return;
    try {
      // The later time is the shorter reach. With searchtime "-15m" and catch_up "-10m", now minus
      // 10 minutes is later than now minus 15, so the warning is given; "-1h" is earlier and
      // passes. Equal offsets are reported too.
      if (*reach >= relativetime_to_datetime(searchtime->get_ref<const std::string&>(), now)) {
        // Indexing a constant value needs the key to exist; `reach` holding a value proves that it
        // does.
        warning("catch_up", quoted(rule_["catch_up"]) +
                                " reaches no further back than searchtime " + quoted(*searchtime) +
                                ", so it never widens a window");
      }
    } catch (const Error&) {
      // check_searchtime reported it.
    }
  }

  void atype_value(const std::string& field, const Value& atype) {
    if (!atype.is_string()) return;  // the kind check reported it
    const auto& text = atype.get_ref<const std::string&>();
    if (std::find(AGGREGATION_TYPES.begin(), AGGREGATION_TYPES.end(), text) !=
        AGGREGATION_TYPES.end()) {
      return;
    }
    // The names are written out by hand, so this text has to change together with
    // AGGREGATION_TYPES.
    std::string message = "must be one of terms, avg, min, max, sum, not " + quoted(atype) +
                          "; no aggregation is asked for";
    error(field, message);
  }

  void check_aggregations() {
    if (const Value* aggrs = find(rule_, "aggrs"); aggrs != nullptr && aggrs->is_object()) {
      if (const Value* atype = find(*aggrs, "atype")) atype_value("aggrs.atype", *atype);
      if (const Value* aname = find(*aggrs, "aname"); aname != nullptr && *aname == "") {
        error("aggrs.aname", "must not be empty; no aggregation is asked for");
      }
    }
    const Value* subaggrs = find(rule_, "subaggrs");
    if (subaggrs == nullptr || !subaggrs->is_object()) return;
    // The sub-aggregation's other members are needed only once it has a name. With a missing,
    // empty or non-text name the check stops here; check_subaggrs_name deals with the name itself.
    if (!non_empty_text(find(*subaggrs, "aname"))) return;
    for (const char* key : {"atype", "field"}) {
      const std::string field = std::string("subaggrs.") + key;
      const Value* value = find(*subaggrs, key);
      if (value == nullptr) {
        error(field, "missing; a sub-aggregation with a name needs it");
      } else if (kind_of(field, *value, RuleKind::kText) && std::string_view(key) == "atype") {
        atype_value(field, *value);
      }
    }
  }

  // Both types read subaggrs.aname whenever subaggrs is there.
  void check_subaggrs_name() {
    const Value* subaggrs = find(rule_, "subaggrs");
    if (subaggrs == nullptr || !subaggrs->is_object()) return;
    const Value* aname = find(*subaggrs, "aname");
    if (aname == nullptr) {
      // Only a missing name or one of the wrong kind is an error; both null and empty text are
      // accepted as "no sub-aggregation".
      error("subaggrs.aname", "missing; a rule with subaggrs needs it (empty for none)");
    } else if (!aname->is_null()) {
      kind_of("subaggrs.aname", *aname, RuleKind::kText);
    }
  }

  void check_thresholds() {
    const Value* warning_value = find(rule_, "warning");
    const Value* critical_value = find(rule_, "critical");
    // Thresholds can be compared only when both are there and both are numbers, so anything else
    // ends the check without a finding of its own.
    if (warning_value == nullptr || critical_value == nullptr || !warning_value->is_number() ||
        !critical_value->is_number()) {
      return;
    }
    const Value* direction = find(rule_, "direction");
    if (direction != nullptr && *direction == "below") return;  // machine_findings
    // Equal values are reported as well: with warning 80 and critical 80 there is no value between
    // them, while 80 and 90 pass.
    if (warning_value->get<double>() >= critical_value->get<double>()) {
      warning("warning", quoted(*warning_value) + " is not below critical " +
                             quoted(*critical_value) + ", so no result is ever a warning (rc 1)");
    }
  }

  // Field names a template refers to that a result of this rule cannot hold. `exact`:
  // every field of the record is known; otherwise only names one slip away from a known
  // field are reported (a document may hold any other).
  void template_fields(const std::string& field, const Value* tmpl,
                       const std::vector<std::string>& known, bool exact) {
    if (tmpl == nullptr || !tmpl->is_string()) return;
    std::vector<std::string> names;
    try {
      names = template_field_names(tmpl->get_ref<const std::string&>());
    } catch (const TemplateError& e) {
      // A malformed template yields no names, so this error is the only finding for it.
      error(field, std::string("malformed template: ") + e.what());
      return;
    }
    std::set<std::string> reported;
    for (const std::string& name : names) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      // Each unknown name is reported once per template, however often it occurs: {foo} used twice
      // gives one warning.
      if (!reported.insert(name).second) continue;
      const auto near = closest(name, known);
      if (exact) {
        std::string message =
            "template field {" + name + "} is not a field of any result of this rule";
        if (near) message += " (did you mean {" + *near + "}?)";
        warning(field, message + "; the template is sent unfilled");
      } else if (near) {
        warning(field, "template field {" + name + "} is no result field (did you mean {" + *near +
                           "}?); only a document field of that name would fill it");
      }
    }
  }

  void check_bucket_templates() {
    const Value* messages = find(rule_, "messages");
    if (messages == nullptr || !messages->is_object()) return;
    std::vector<std::string> known = bucket_fields();
    // Checked before rc_text joins the list, so a normal message that refers to {rc_text} is
    // reported while the warning and critical ones may use it.
    template_fields("messages.normal", find(*messages, "normal"), known, true);
    known.emplace_back("rc_text");
    template_fields("messages.warning", find(*messages, "warning"), known, true);
    template_fields("messages.critical", find(*messages, "critical"), known, true);
    machine_templates(*messages, known, true);
  }

  // messages.absent sees the last stored result and absent_for; messages.flapping the
  // result and flapping.
  void machine_templates(const Value& messages, std::vector<std::string> known, bool exact) {
    known.emplace_back("absent_for");
    template_fields("messages.absent", find(messages, "absent"), known, exact);
    // Replaces absent_for instead of adding to it: each of the two messages has its own extra
    // field, and {absent_for} in the flapping message is not accepted as known.
    known.back() = "flapping";
    template_fields("messages.flapping", find(messages, "flapping"), known, exact);
  }

  void check_extraction() {
    const Value* enabled = find(rule_, "parse_enabled");
    if (enabled == nullptr) return;  // reported as missing
    switch_value("parse_enabled", *enabled, "turns extraction off");
    // With extraction off the other parse members are not needed, so their absence is no finding.
    if (!switch_on(*enabled)) return;
    const Value* parse_type = find(rule_, "parse_type");
    if (parse_type == nullptr) {
      error("parse_type", "missing; extraction is on (parse_enabled), so it needs \"regex\"");
      return;
    }
    if (!kind_of("parse_type", *parse_type, RuleKind::kText)) return;
    if (*parse_type != "regex") {
      warning("parse_type", quoted(*parse_type) + " extracts nothing; \"regex\" is the only kind");
      return;
    }
    for (const char* key : {"parse_field", "parse_expression"}) {
      const Value* value = find(rule_, key);
      if (value == nullptr) {
        error(key, "missing; regex extraction is on, so it is needed");
      } else {
        kind_of(key, *value, RuleKind::kText);
      }
    }
    const Value* expression = find(rule_, "parse_expression");
    // Both cases were reported by the loop above; only text can be handed to the regex reader.
    if (expression == nullptr || !expression->is_string()) return;
    try {
      // If the expression does not compile, the list stays empty and the template check goes on
      // without group names.
      group_names_ = regex_group_names(expression->get_ref<const std::string&>());
    } catch (const RegexError& e) {
      error("parse_expression", e.what());
    }
  }

  void check_scriptlets() {
    const Value* items = find(rule_, "scriptlets");
    if (items == nullptr || !items->is_array()) return;  // absent, or the kind was reported
    const std::vector<std::string> known = keys_in_scope("scriptlets");
    // Findings name an item by its position counted from zero, as in "scriptlets.0.enabled", and a
    // problem in one item does not stop the check of the next.
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Value& item = (*items)[i];
      const std::string at = "scriptlets." + std::to_string(i);
      if (!item.is_object()) {
        error(at, "must be an object with enabled and scriptlet, not " + quoted(item));
        continue;
      }
      for (const auto& [key, value] : item.items()) {
        // The schema knows these members without a position, so the lookup uses "scriptlets." and
        // the key, while the finding shows the numbered name.
        if (find_rule_member("scriptlets." + key) != nullptr) continue;
        std::string message = "unknown member";
        if (const auto near = closest(key, known)) message += " (did you mean \"" + *near + "\"?)";
        std::string field = at;
        field += '.';
        field += key;
        warning(std::move(field), message + "; the daemon never reads it");
      }
      const Value* enabled = find(item, "enabled");
      if (enabled == nullptr) {
        error(at + ".enabled", "missing; every scriptlet item needs it");
        continue;
      }
      switch_value(at + ".enabled", *enabled, "turns the scriptlet off");
      // The source of a scriptlet that is turned off is not examined, so it may be missing or
      // broken.
      if (!switch_on(*enabled)) continue;
      const Value* source = find(item, "scriptlet");
      if (source == nullptr) {
        error(at + ".scriptlet", "missing; an enabled scriptlet item needs it");
        continue;
      }
      // The kind check stands first on purpose: it reports a source that is not text even when
      // there is no interpreter. With the operands swapped that error would be lost.
      if (!kind_of(at + ".scriptlet", *source, RuleKind::kText) || interpreter_ == nullptr) {
        continue;
      }
      if (const auto problem = scripting::scriptlet_compile_problem(
              *interpreter_, source->get_ref<const std::string&>())) {
        error(at + ".scriptlet", "does not compile: " + *problem);
      }
    }
  }

  void check_hit_templates() {
    std::vector<std::string> known = bucket_fields();
    known.insert(known.end(), group_names_.begin(), group_names_.end());
    // Added before any message is checked, so for query rules {rc_text} is accepted in the normal
    // message too, unlike in check_bucket_templates.
    known.emplace_back("rc_text");
    if (const Value* messages = find(rule_, "messages");
        messages != nullptr && messages->is_object()) {
      template_fields("messages.warning", find(*messages, "warning"), known, false);
      template_fields("messages.normal", find(*messages, "normal"), known, false);
      machine_templates(*messages, known, false);
    }
    // Also a template, and checked outside the block above because it does not depend on the rule
    // having messages.
    template_fields("alert_object", find(rule_, "alert_object"), known, false);
  }

  const Value& rule_;
  // May be null, in which case scriptlets are checked for shape but not compiled.
  scripting::Interpreter* interpreter_;
  RuleType type_ = RuleType::kUnknown;
  // Filled by check_extraction and read by check_hit_templates; empty when extraction is off.
  std::vector<std::string> group_names_;
  std::vector<Finding> findings_;
};

}  // namespace

std::vector<Finding> check_rule_text(std::string_view text, scripting::Interpreter* interpreter) {
  Value rule;
  try {
    rule = decode_json_limited(text);
  } catch (const DecodeError& e) {
    // Passed on without the "not JSON" prefix, because text that is nested too deeply can still be
    // well-formed JSON.
    if (e.what() == nesting_limit_message()) return {Finding{Severity::kError, "-", e.what()}};
    // The reader's own tag ("[json.exception.parse_error.101] ") says nothing to a reader.
    std::string_view cause = e.what();
    // The tag is cut only when the text starts with those 16 characters and a closing "] "
    // follows; the 2 added below is the length of that ending. The view points into the
    // exception's own text, so it is copied into the finding before the handler ends.
    if (cause.substr(0, 16) == "[json.exception." && cause.find("] ") != std::string_view::npos) {
      cause.remove_prefix(cause.find("] ") + 2);
    }
    return {Finding{Severity::kError, "-", "not JSON: " + std::string(cause)}};
  }
  return check_rule(rule, interpreter);
}

std::vector<Finding> check_rule(const Value& rule, scripting::Interpreter* interpreter) {
  return Checker(rule, interpreter).run();
}

// Warnings alone do not count, and an empty list gives false.
bool has_error(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

std::string finding_line(std::string_view source, const Finding& finding) {
  std::string line = std::string(source) + ": " +
                     (finding.severity == Severity::kError ? "error" : "warning") + ": " +
                     finding.field + ": " + finding.message;
  // A member name or template field of the rule may hold any character: one finding
  // stays one line.
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, and UTF-8
    // text would be escaped instead of being copied as it is.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High half first, then low: a newline, 0x0a, comes out as the four characters \x0a.
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      out += kHex[static_cast<unsigned char>(c) & 0xf];
    }
  }
  return out;
}

}  // namespace rookwatchd::tools
