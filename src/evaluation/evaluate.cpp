/*
 * Turns one aggregation bucket or one query hit into a result record, then passes that record to
 * state tracking and to the metric sink. Building and settling are separate steps:
 * aggregation_result_record and query_result_record make the record, while the settle functions
 * track it first and give it away to the sink last. The process functions run both steps for one
 * item through a QueueSink. A message template that fails is logged and its raw text used, so a
 * bad message does not cost the result.
 */
#include "evaluation/evaluate.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "common/json_text.h"
#include "common/py_text.h"
#include "common/thread_annotations.h"
#include "evaluation/track_state.h"
#include "rules/format_template.h"
#include "rules/regex_extract.h"
#include "rules/rule.h"
#include "scripting/scriptlets.h"

namespace rookwatchd {
namespace {

// Rules are named by their display name in these messages.
std::string rule_name(const Value& rule) { return rule_display_name(rule); }

// The skip flag counts as "false" when it is false or 0, as a scriptlet may leave it.
bool equals_false(const Value& v) {
  // Null, text and other kinds are not false, so a scriptlet that leaves one of them turns
  // tracking off.
  if (v.is_boolean()) return !v.get<bool>();
  return v.is_number() && v.get<double>() == 0.0;
}

// The document field named by a rule section's `aname` (the host's or the object's of a
// query rule), or null when the rule names none as text.
const std::string* name_field(const Value& rule, const char* section) {
  if (!rule.is_object()) return nullptr;
  const auto it = rule.find(section);
  if (it == rule.end() || !it->is_object()) return nullptr;
  const auto name = it->find("aname");
  if (name == it->end() || !name->is_string()) return nullptr;
  // Points into the rule, so it is good only while the rule lives and is unchanged.
  return &name->get_ref<const std::string&>();
}

// The second line of a template failure that named a field the result lacks.
void warn_detail(Config& config, const Value& rule, const TemplateError& e, const Value& record) {
  if (const std::string detail = template_failure_detail(e, record); !detail.empty()) {
    config.logger->warn("{}: {}", rule_name(rule), detail);
  }
}

// Rule keys already warned about for refused scriptlets: once per rule in the life of the
// process, not once per pass, however many Configs it builds.
class RefusalWarnings {
 public:
  bool first(const std::string& rule_key) {
    // Lookup and insert share one lock, so that of two threads with the same key just one is told
    // it is first.
    MutexLock lock(mu_);
    return warned_.insert(rule_key).second;
  }

 private:
  Mutex mu_;
  std::unordered_set<std::string> warned_ RW_GUARDED_BY(mu_);
};

RefusalWarnings& refusal_warnings() {
  // Built once on first use, even when threads race to it, and shared by the whole process.
  static RefusalWarnings warnings;
  return warnings;
}

}  // namespace

Value rule_message(Config& config, const Value& rule, RuleFieldName which, const Value& record,
                   const char* fallback) {
  const Value* messages = find_rule_field(rule, "messages");
  const Value* found =
      messages != nullptr && messages->is_object() ? find_rule_field(*messages, which) : nullptr;
  Value fallback_text;
  const Value* tmpl = found;
  if (tmpl == nullptr && fallback != nullptr) {
    // The fallback is filled like a rule's own template. It is held in a local of the whole
    // function because tmpl points to it until the end.
    fallback_text = fallback;
    tmpl = &fallback_text;
  } else if (tmpl == nullptr) {
    tmpl = &rule_member(rule_field(rule, "messages"), which);  // throws, naming it
  }
  if (!tmpl->is_string()) return *tmpl;
  try {
    return format_template(tmpl->get_ref<const std::string&>(), record);
  } catch (const TemplateError& e) {
    config.logger->warn("{}: {} in {} message field", rule_name(rule), template_failure_text(e),
                        which.key());
    warn_detail(config, rule, e, record);
    // The unfilled template still goes out, so the result keeps a text.
    return *tmpl;
  }
}

bool scriptlets_refused(Config& config, const WorkItem& item) {
  if (config.interpreter != nullptr) return false;
  const Value* type = find_rule_field(item.config(), "type");
  // Rules of other types carry on even with scriptlets, since it is settle_query_result that runs
  // them.
  if (type == nullptr || *type != "query") return false;
  if (find_rule_field(item.config(), "scriptlets") == nullptr) return false;
  if (refusal_warnings().first(item.name)) {
    config.logger->warn(
        "Rule {} has scriptlets, which this daemon does not run (tuning.scriptlets is false): "
        "its hits are not evaluated and it raises no alerts until its scriptlets are removed",
        item.name);
  }
  // True on each pass, warned or not: the caller must leave the rule's hits alone, as
  // settle_query_result throws without an interpreter.
  return true;
}

std::optional<Value> aggregation_result_record(Config& config, const WorkItem& item,
                                               const Value& hostname, const Value& objectname,
                                               const Value& count, double et, NameCuts* cuts) {
  const Value& rule = item.config();
  const Value& warning = rule_field(rule, "warning");
  const Value& critical = rule_field(rule, "critical");
  // A comparison with a missing value would read as "normal" and end a real alert;
  // such a bucket is left out instead, so the stored state stays as it was.
  for (const auto& [what, value] : {std::pair<const char*, const Value*>{"measure", &count},
                                    {"critical threshold", &critical},
                                    {"warning threshold", &warning}}) {
    if (!value->is_number()) {
      config.logger->warn("{}: {} is not a number ({}); no result for {}:{}", rule_name(rule), what,
                          to_json_text(*value), name_text(hostname), name_text(objectname));
      return std::nullopt;
    }
  }

  Value record = new_result_record(hostname, objectname, 0, et, count, rule);
  // Names are cut before a message is made, so that the texts quote the names as the record holds
  // them.
  cut_record_names(config, item, record, cuts);
  // The normal text is made for each record and replaced when a threshold is passed, so a faulty
  // normal template is warned about even on a critical result.
  record["rc_text"] = rule_message(config, rule, "messages.normal", record);
  const bool below = machine_rules_of(item).direction == Direction::kBelow;
  // Critical is tested first because a measure past it is normally past warning too. Both tests
  // are strict: with warning 80 and critical 90, a count of 90 gives rc 1 and 91 gives rc 2; in
  // the other direction, with 20 and 10, a count of 10 gives 1 and 9 gives 2.
  if (below ? count < critical : count > critical) {
    record["rc"] = 2;
    record["rc_text"] = rule_message(config, rule, "messages.critical", record);
  } else if (below ? count < warning : count > warning) {
    record["rc"] = 1;
    record["rc_text"] = rule_message(config, rule, "messages.warning", record);
  }
  return record;
}

void settle_aggregation_result(Config& config, StateTracker& tracker, ResultSink& sink,
                               const WorkItem& item, Value record) {
  // Worked out in a statement of its own: as an argument beside std::move(record) it could be
  // evaluated after the record was emptied.
  const std::string objid = object_id(item, record);
  settle_aggregation_result(config, tracker, sink, item, std::move(record), objid);
}

void settle_aggregation_result(Config& config, StateTracker& tracker, ResultSink& sink,
                               const WorkItem& item, Value record, std::string_view objid) {
  record_track_state(config, tracker, sink, item, record, objid);
  sink.metric(ResultPair{item, std::move(record)});
}

void process_aggregation_result_item(Config& config, StateTracker& tracker, const WorkItem& item,
                                     const Value& hostname, const Value& objectname,
                                     const Value& count, double et) {
  std::optional<Value> record =
      aggregation_result_record(config, item, hostname, objectname, count, et);
  if (!record) return;
  QueueSink sink(config);
  settle_aggregation_result(config, tracker, sink, item, std::move(*record));
}

Value query_result_record(Config& config, const WorkItem& item, const Value& hostname,
                          const Value& objectname, const Value& source, double et, NameCuts* cuts) {
  const Value& rule = item.config();
  // A hit counts as one and starts at rc 1; no threshold is compared here.
  Value record = new_result_record(hostname, objectname, 1, et, 1, rule);

  if (!source.is_object()) throw Error("hit _source is not a JSON object");
  // The document's fields are laid over the record and replace members of the same name, which is
  // why the names are cut after this and not before.
  for (const auto& [key, value] : source.items()) record[key] = value;
  // The document's host and object fields hold the names again: cut alike, without a
  // warning of their own.
  for (const char* section : {"aggrs", "subaggrs"}) {
    const std::string* field = name_field(rule, section);
    if (field == nullptr) continue;
    const auto it = record.find(*field);
    if (it != record.end()) cut_name(*it);
  }
  cut_record_names(config, item, record, cuts);

  if (switch_on(rule_field(rule, "parse_enabled")) && rule_field(rule, "parse_type") == "regex") {
    const Value& field = rule_field(rule, "parse_field");
    // Read from the source, not the record, so the regex sees the value as the document has it,
    // before a name is cut. A field the document lacks skips the parsing without a warning.
    const auto it =
        field.is_string() ? source.find(field.get_ref<const std::string&>()) : source.end();
    if (it != source.end()) {
      const Value& expression = rule_field(rule, "parse_expression");
      try {
        // Thrown to reach the handler below, so that an expression or field that is not text gets
        // the same warning as a bad regex.
        if (!expression.is_string() || !it->is_string()) throw RegexError("not text");
        const Value groups = extract_named_groups(expression.get_ref<const std::string&>(),
                                                  it->get_ref<const std::string&>());
        for (const auto& [name, value] : groups.items()) record[name] = value;
      } catch (const RegexCostError&) {
        // The record goes on without the groups; a failed parse does not drop the hit.
        config.logger->warn("{}: regex in parse_expression too costly for this field",
                            rule_name(rule));
      } catch (const RegexError&) {
        config.logger->warn("{}: invalid regex in parse_expression", rule_name(rule));
      }
    }
  }

  const Value& message = rule_member(rule_field(rule, "messages"), "messages.warning");
  // The raw message is stored first: it is what stays if formatting fails, and what serves when
  // there is no brace to fill.
  record["rc_text"] = message;
  if (message.is_string() && message.get_ref<const std::string&>().find('{') != std::string::npos) {
    try {
      record["rc_text"] = format_template(message.get_ref<const std::string&>(), record);
    } catch (const TemplateError& e) {
      config.logger->warn("{}: {} in warning message field", rule_name(rule),
                          template_failure_text(e));
      warn_detail(config, rule, e, record);
    }
  }

  const Value& object_template = rule_field(rule, "alert_object");
  if (object_template.is_string() &&
      object_template.get_ref<const std::string&>().find('{') != std::string::npos) {
    try {
      record["alert_object"] =
          format_template(object_template.get_ref<const std::string&>(), record);
      // Filling the template can make the name too long again, so the result is cut once more.
      if (const std::size_t length = cut_name(record["alert_object"])) {
        NameCuts alone;
        (cuts != nullptr ? *cuts : alone).note(config, item, "object", length);
        // The local collector covers this one name and is ended at once; one passed in is left
        // open, as it may gather cuts from further hits.
        if (cuts == nullptr) alone.end_run(config, item);
      }
    } catch (const TemplateError& e) {
      config.logger->warn("{}: {} in service name field", rule_name(rule),
                          template_failure_text(e));
      warn_detail(config, rule, e, record);
    }
  }
  return record;
}

void settle_query_result(Config& config, StateTracker& tracker, ResultSink& sink,
                         const WorkItem& item, Value record) {
  const Value& rule = item.config();
  Value skip_state_tracking = false;
  if (find_rule_field(rule, "scriptlets") != nullptr) {
    if (config.interpreter == nullptr) {
      // Refuses the hit instead of tracking a record that its scriptlets have not seen.
      throw scripting::ScriptletError("no scriptlet interpreter in this process");
    }
    // Captured as one pointer, which std::function holds without allocating per hit.
    const struct {
      Config& config;
      StateTracker& tracker;
      ResultSink& sink;
      const WorkItem& item;
    } hit{config, tracker, sink, item};
    // Runs before the tracking below, which depends on the flag left here. Through the callback,
    // mappings from a scriptlet can be tracked in addition to the record or in place of it.
    scripting::run_scriptlets(*config.interpreter, config.logger, rule, record, skip_state_tracking,
                              [&hit](const Value& mapping) {
                                record_track_state(hit.config, hit.tracker, hit.sink, hit.item,
                                                   mapping);
                              });
  }

  if (equals_false(skip_state_tracking)) record_track_state(config, tracker, sink, item, record);
  // Sent whether or not state tracking was skipped.
  sink.metric(ResultPair{item, std::move(record)});
}

void process_query_result_item(Config& config, StateTracker& tracker, const WorkItem& item,
                               const Value& hostname, const Value& objectname, const Value& source,
                               double et) {
  QueueSink sink(config);
  settle_query_result(config, tracker, sink, item,
                      query_result_record(config, item, hostname, objectname, source, et));
}

}  // namespace rookwatchd
