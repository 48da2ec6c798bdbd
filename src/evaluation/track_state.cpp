#include "evaluation/track_state.h"

#include <memory>
#include <optional>
#include <utility>

#include "common/numbers.h"
#include "common/py_text.h"
#include "common/utf8.h"
#include "evaluation/evaluate.h"
#include "rules/rule.h"

namespace rookwatchd {
namespace {

const Value& field_or_null(const Value& record, const char* name) {
  static const Value kNull;
  const auto it = record.find(name);
  return it == record.end() ? kNull : *it;
}

}  // namespace

RedisStoreOptions state_record_store(RedisStoreOptions options) {
  options.max_value_bytes = kStateRecordMax;
  return options;
}

void append_name(std::string& out, const Value& name) {
  const std::size_t begin = out.size();
  if (name.is_string()) {
    const std::string& text = name.get_ref<const std::string&>();
    out.append(text, 0, utf8_cut_size(text, kNameMax));
    return;
  }
  append_py_str(out, name);
  const std::string_view added = std::string_view(out).substr(begin);
  out.resize(begin + utf8_cut_size(added, kNameMax));
}

std::string name_text(const Value& name) {
  std::string text;
  append_name(text, name);
  return text;
}

std::size_t cut_name(Value& name) {
  if (name.is_string()) {
    const std::string& text = name.get_ref<const std::string&>();
    if (text.size() <= kNameMax) return 0;
    const std::size_t length = text.size();
    // A fresh text: the long one's memory goes with it.
    name = std::string(text, 0, utf8_cut_size(text, kNameMax));
    return length;
  }
  if (!name.is_array() && !name.is_object()) return 0;
  std::string text;
  append_py_str(text, name);
  if (text.size() <= kNameMax) return 0;
  const std::size_t length = text.size();
  text.resize(utf8_cut_size(text, kNameMax));
  text.shrink_to_fit();
  dispose(name);
  name = std::move(text);
  return length;
}

std::string object_id(const WorkItem& item, const Value& record) {
  // Built in one string: room for text host and object names of up to 32 bytes each.
  std::string objid;
  objid.reserve(item.name.size() + 66);
  objid += item.name;
  objid += ':';
  append_name(objid, field_or_null(record, "alert_hostname"));
  objid += ':';
  append_name(objid, field_or_null(record, "alert_object"));
  return objid;
}

namespace {

constexpr RepeatKind kNameCut{spdlog::level::warn, "host or object cut at 1,024 bytes",
                              "hosts or objects cut at 1,024 bytes"};

}  // namespace

void NameCuts::note(Config& config, const WorkItem& item, const char* what, std::size_t length) {
  if (!limit_.note(kNameCut)) return;
  config.logger->warn("Rule {}: {} of {} bytes cut at {} bytes", item.name, what,
                      count_text(length), count_text(kNameMax));
}

void NameCuts::end_run(Config& config, const WorkItem& item) {
  for (const RepeatSummary& s : limit_.take_summaries()) {
    config.logger->log(s.level, "{} in this run of rule {}", s.line, item.name);
  }
  limit_.reset();
}

void cut_record_names(Config& config, const WorkItem& item, Value& record, NameCuts* cuts) {
  if (!record.is_object()) return;
  NameCuts alone;
  NameCuts& noted = cuts != nullptr ? *cuts : alone;
  for (const auto& [what, field] : {std::pair<const char*, const char*>{"host", "alert_hostname"},
                                    {"object", "alert_object"}}) {
    const auto it = record.find(field);
    if (it == record.end()) continue;
    if (const std::size_t length = cut_name(*it)) noted.note(config, item, what, length);
  }
  if (cuts == nullptr) alone.end_run(config, item);
}

void record_track_state(Config& config, StateTracker& tracker, const WorkItem& qi,
                        const Value& record) {
  QueueSink sink(config);
  record_track_state(config, tracker, sink, qi, record);
}

void record_track_state(Config& config, StateTracker& tracker, ResultSink& sink, const WorkItem& qi,
                        const Value& record) {
  record_track_state(config, tracker, sink, qi, record, object_id(qi, record));
}

namespace {
thread_local DecisionObserver decision_observer;
}  // namespace

DecisionObserver observe_decisions(DecisionObserver observer) {
  return std::exchange(decision_observer, std::move(observer));
}

const MachineRules& machine_rules_of(const WorkItem& item) {
  // Weakly held, the definition's memory cannot be reused for another while it is known.
  thread_local std::weak_ptr<const Value> known;
  thread_local MachineRules rules;
  const std::shared_ptr<const Value>& rule = item.shared_config();
  if (!rule) {
    static const MachineRules kNone;
    return kNone;
  }
  if (known.lock() != rule) {
    known.reset();
    rules = machine_rules(*rule);
    known = rule;
  }
  return rules;
}

namespace {

// The message of a result sent at `rc`, where the machine holds another rc than the
// result's own: an aggregate rule's message of that rc; a query rule keeps its text.
void message_for(Config& config, const WorkItem& qi, Value& record, int rc) {
  record["rc"] = rc;
  const Value& rule = qi.config();
  const Value* type = find_rule_field(rule, "type");
  if (type == nullptr || *type != "aggregate") return;
  if (rc == 2) {
    record["rc_text"] = rule_message(config, rule, "messages.critical", record);
  } else if (rc == 1) {
    record["rc_text"] = rule_message(config, rule, "messages.warning", record);
  } else {
    record["rc_text"] = rule_message(config, rule, "messages.normal", record);
  }
}

const char* why_text(Why why) {
  switch (why) {
    case Why::kFirst: return "(1st)";
    case Why::kFlappingStart: return " (flapping)";
    case Why::kFlappingEnd: return " (flapping ended)";
    case Why::kReturn: return " (back from silence)";
    case Why::kChange:
    case Why::kNone: break;
  }
  return "";
}

// record_track_state for a rule that uses the alert state machine.
void track_machine_state(Config& config, StateTracker& tracker, ResultSink& sink,
                         const WorkItem& qi, const MachineRules& rules, const Value& record,
                         std::string_view objid, int rc) {
  std::optional<Value> stored;
  if (tracker.exists(objid)) {
    try {
      stored = tracker.record(objid);
    } catch (const UnreadableStateError& e) {
      config.logger->warn("{}; tracking objid {} afresh", e.what(), objid);
      tracker.remove(objid);
    } catch (const NotTrackedError&) {
    }
  }
  std::optional<int> stored_rc;
  MachineState state;
  if (stored) {
    const auto whole = whole_number(stored->value("state", Value()));
    stored_rc = whole ? static_cast<int>(*whole) : 0;
    if (const auto sm = stored->find("sm"); sm != stored->end()) state = MachineState::from(*sm);
  }
  const Value& measure_value = field_or_null(record, "measure");
  const std::optional<double> measure =
      measure_value.is_number() ? std::optional<double>(measure_value.get<double>()) : std::nullopt;
  const Decision d = decide(rules, state, stored_rc, rc, measure);
  if (!d.note.empty()) config.logger->debug("{} state rc={}: {}", objid, rc, d.note);
  if (decision_observer) decision_observer(objid, d);

  Value sent = record;
  if (d.rc != rc) message_for(config, qi, sent, d.rc);
  if (d.why == Why::kFlappingStart) {
    Value fields = sent;
    fields["flapping"] = flapping_share(state.changes, rules.flapping->window);
    sent["rc_text"] = rule_message(config, qi.config(), "messages.flapping", fields,
                                   "{alert_object} is flapping");
  }
  const bool renew = d.alert || !stored_rc || d.rc != *stored_rc;
  if (stored) {
    tracker.write_machine(objid, d.rc, renew ? &sent : nullptr, state.to_value(), true);
  } else {
    tracker.add_machine(objid, d.rc, sent, state.to_value());
  }
  if (!d.alert) return;
  config.logger->info("{} state changed{} rc={}", objid, why_text(d.why), d.rc);
  sink.alert(ResultPair{qi, std::move(sent)}, std::string(objid));
}

}  // namespace

void record_track_state(Config& config, StateTracker& tracker, ResultSink& sink, const WorkItem& qi,
                        const Value& given, std::string_view objid) {
  // With links.in_text the state and the alert hold the documents link at the end of
  // rc_text, where the whole of it fits in the alert record.
  Value linked;
  if (config.links.in_text() && qi.window) {
    if (auto link = config.links.link(qi.name, qi.config(), given, *qi.window, config.logger)) {
      linked = given;
      if (!append_link_to_text(linked, *link)) linked = Value();
    }
  }
  const Value& record = linked.is_null() ? given : linked;
  const Value& rc = field_or_null(record, "rc");
  // A whole number reads as one (rc=2), whether it came as 2 or as 2.0.
  const auto whole_rc = whole_number(rc);
  const std::string rc_text = whole_rc ? std::to_string(*whole_rc) : render_default(rc);
  config.logger->debug("{} state rc={}", objid, rc_text);
  // A run that outlived the stop (its worker was left behind) must not record a state
  // change whose alert nobody would send any more: left unrecorded, the next start
  // sees the change again and alerts it.
  if (config.drain_requested()) {
    config.logger->warn("{} state rc={} not recorded: the daemon is stopping", objid, rc_text);
    return;
  }
  if (const MachineRules& rules = machine_rules_of(qi);
      rules.any() && whole_rc && *whole_rc >= 0 && *whole_rc <= 2) {
    track_machine_state(config, tracker, sink, qi, rules, record, objid,
                        static_cast<int>(*whole_rc));
    return;
  }
  if (tracker.exists(objid)) {
    try {
      if (tracker.update(objid, rc, record)) {
        config.logger->info("{} state changed rc={}", objid, rc_text);
        if (decision_observer) {
          decision_observer(
              objid, Decision{static_cast<int>(whole_rc.value_or(0)), true, Why::kChange, ""});
        }
        sink.alert(ResultPair{qi, record}, std::string(objid));
      }
      return;
    } catch (const UnreadableStateError& e) {
      // A record nobody can read would block its object for good: it is dropped and the
      // object tracked afresh, which alerts it as a first sighting.
      config.logger->warn("{}; tracking objid {} afresh", e.what(), objid);
      tracker.remove(objid);
    }
  }
  tracker.add(objid, rc, record);
  config.logger->info("{} state changed(1st) rc={}", objid, rc_text);
  if (decision_observer) {
    decision_observer(objid,
                      Decision{static_cast<int>(whole_rc.value_or(0)), true, Why::kFirst, ""});
  }
  sink.alert(ResultPair{qi, record}, std::string(objid));
}

}  // namespace rookwatchd
