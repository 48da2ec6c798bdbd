/*
 * Turns one state change into the named text fields of a history entry and reads how many entries
 * an object may keep. evidence_fields gathers them from the rule, the record sent and, when there
 * is one, the run; threshold_crossed words the comparison, while rule_version and body_name reduce
 * long texts to hashes that entries can carry. Nothing here writes to a store or keeps state
 * between calls.
 */
#include "evaluation/evidence.h"

#include <chrono>

#include "common/json_text.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/py_text.h"
#include "common/text_hash.h"
#include "rules/rule.h"

namespace rookwatchd {
namespace {

// Whole numbers lose their fraction, so a measure stored as 143.0 reads "143"; anything else is
// left to render_default.
std::string number_text(const Value& v) {
  if (const auto whole = whole_number(v)) return std::to_string(*whole);
  return render_default(v);
}

std::string time_text(TimePoint t) { return window_time_text(t); }

}  // namespace

std::size_t history_per_object(const Value& daemon_config) {
  if (!daemon_config.is_object()) return kDefaultHistoryPerObject;
  const auto tuning = daemon_config.find("tuning");
  if (tuning == daemon_config.end() || !tuning->is_object()) return kDefaultHistoryPerObject;
  const auto it = tuning->find("history_per_object");
  if (it == tuning->end()) return kDefaultHistoryPerObject;
  const auto whole = whole_number(*it);
  // Zero passes through and turns evidence off, while -1, or a value whole_number rejects, gives
  // the default of 50.
  return whole && *whole >= 0 ? static_cast<std::size_t>(*whole) : kDefaultHistoryPerObject;
}

std::string body_name(std::string_view body) { return "body:" + text_hash(body); }

std::string rule_version(const Value& rule) { return text_hash(to_json_text(rule)); }

std::string threshold_crossed(const Value& rule, const Value& record) {
  const Value* type = find_rule_field(rule, "type");
  if (type == nullptr || *type != "aggregate") return "hit";
  const Value measure = record.value("measure", Value());
  const Value rc = record.value("rc", Value());
  const Value* direction = find_rule_field(rule, "direction");
  const bool below = direction != nullptr && *direction == "below";
  // A threshold the rule lacks reads "?" instead of throwing, so the entry is still made.
  const auto threshold = [&](const char* name) {
    const auto it = rule.find(name);
    return it == rule.end() ? std::string("?") : number_text(*it);
  };
  const std::string m = "measure " + number_text(measure);
  // The wording follows the record's rc and the measure is not tested again: rc 1, measure 3 and
  // warning 5 with direction "below" give "measure 3 < warning 5".
  if (rc == 2) return m + (below ? " < critical " : " > critical ") + threshold("critical");
  if (rc == 1) return m + (below ? " < warning " : " > warning ") + threshold("warning");
  return m + (below ? " >= warning " : " <= warning ") + threshold("warning");
}

HashFields evidence_fields(const Value& rule, const Value& record, const std::string& why,
                           double now, const EvidenceRun* run) {
  HashFields fields;
  fields.emplace_back("time", number_text(Value(now)));
  fields.emplace_back("why", why);
  fields.emplace_back("rc", number_text(record.value("rc", Value())));
  const Value text = record.value("rc_text", Value());
  fields.emplace_back("text", text.is_string() ? text.get<std::string>() : render_default(text));
  fields.emplace_back("crossed", threshold_crossed(rule, record));
  fields.emplace_back("rule_version", rule_version(rule));
  // Without a run the entry simply has no window, index or body fields.
  if (run != nullptr) {
    fields.emplace_back("from", time_text(run->window.from));
    fields.emplace_back("to", time_text(run->window.to));
    fields.emplace_back("index", run->index);
    fields.emplace_back("body", body_name(run->body));
  }
  const Value* type = find_rule_field(rule, "type");
  if (type != nullptr && *type == "query") {
    // A hit's record has the source document merged in, so its text is cut to bound the entry's
    // size.
    fields.emplace_back("hit", clipped(to_json_text(record), kEvidenceHitMax));
  }
  return fields;
}

}  // namespace rookwatchd
