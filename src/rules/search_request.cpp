/*
 * Turns a rule and the time of a run into the search body. relativetime_to_datetime does the time
 * arithmetic, past_offset puts the stricter rules of the optional members on top of it, and
 * search_window combines both into a span. build_search_body writes that span and the rule's query
 * as filters, renders the aggregations and then lets add_samples edit the rendered result in
 * place. Errors travel as exceptions, and nothing is kept between calls.
 */
#include "rules/search_request.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/numbers.h"
#include "rules/aggregate.h"
#include "rules/format_template.h"
#include "rules/rule.h"

namespace rookwatchd {
namespace {

// Zero stands for "not a unit", which callers test before they multiply. Units are case-sensitive,
// so "5M" has none.
long long unit_seconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'w': return 7LL * 86400;
    default: return 0;
  }
}

RequestError bad_reltime(std::string_view reltime) {
  return RequestError("invalid relative time '" + std::string(reltime) + "'");
}

// `from` moved by the optional member `name` (searchdelay, catch_up), which needs a unit
// and must not move it forward; none when the rule lacks the member or its offset is zero.
std::optional<TimePoint> past_offset(const Value& rule, RuleFieldName name, TimePoint from) {
  // Only an absent member is skipped here; one that is present but empty goes on and fails in
  // relativetime_to_datetime.
  if (find_rule_field(rule, name) == nullptr) return std::nullopt;
  const std::string& text = rule_text(rule, name);
  const std::string member(name.text());
  // Unlike searchtime's, no unit is no offset: a delay that silently vanished would
  // miss what it is there to count.
  if (!text.empty() && unit_seconds(text.back()) == 0) {
    throw RequestError("rule field '" + member + "': '" + text +
                       "' has no unit; write a negative whole number and a unit s, m, h, d or w");
  }
  TimePoint moved;
  // The parser's error quotes only the text, so it is rethrown with the member's name in front.
  try {
    moved = relativetime_to_datetime(text, from);
  } catch (const RequestError& e) {
    throw RequestError("rule field '" + member + "': " + e.what());
  }
  if (moved > from) {
    // The suggested spelling drops leading blanks and plus signs: "+5m" is answered with "-5m".
    // The search finds a character, since a text that moved the time forward holds a digit.
    throw RequestError("rule field '" + member + "' must be a negative offset, not '" + text +
                       "'; write \"-" + text.substr(text.find_first_not_of(" +")) + "\"");
  }
  // A zero offset such as "0m" reads as no member at all, so callers need to test only for a
  // value.
  if (moved == from) return std::nullopt;
  return moved;
}

}  // namespace

TimePoint relativetime_to_datetime(std::string_view reltime, TimePoint ts) {
  if (reltime.empty()) throw bad_reltime(reltime);
  const long long unit = unit_seconds(reltime.back());
  if (unit == 0) return ts;

  std::string_view number = reltime.substr(0, reltime.size() - 1);
  while (!number.empty() && std::isspace(static_cast<unsigned char>(number.front()))) {
    number.remove_prefix(1);
  }
  while (!number.empty() && std::isspace(static_cast<unsigned char>(number.back()))) {
    number.remove_suffix(1);
  }
  // A sign needs at least one digit after it, and blanks between the two are refused: "-5m" and "
  // -5 m" read, while "-m" and "- 5m" fail.
  std::size_t first_digit = 0;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) first_digit = 1;
  if (first_digit == number.size()) throw bad_reltime(reltime);
  for (std::size_t i = first_digit; i < number.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(number[i]))) throw bad_reltime(reltime);
  }
  // strtoll reports a number too large for it only through errno, which it does not clear on
  // success, so an old ERANGE must be wiped first.
  errno = 0;
  const long long count = std::strtoll(std::string(number).c_str(), nullptr, 10);
  // The clock counts nanoseconds in 64 bits, about 292 years either side of 1970. A time
  // it cannot hold cannot be a window: refuse it rather than overflow the clock.
  using std::chrono::seconds;
  // One second is held back from the largest whole second so that the fraction added again at the
  // end still fits.
  const long long limit =
      std::chrono::duration_cast<seconds>(TimePoint::duration::max()).count() - 1;
  // The sum is done in whole seconds and the fraction of `ts` is put back on return. For "-5m" the
  // count is -5, the unit 60 and the offset -300, so 12:00:00.25 becomes 11:55:00.25.
  const seconds whole = std::chrono::duration_cast<seconds>(ts.time_since_epoch());
  long long offset = 0;
  long long target = 0;
  // The order matters: each step uses the result of the one before, and the chain stops at the
  // first that fails, so neither an overflowed offset nor an overflowed target is used.
  if (errno == ERANGE || __builtin_mul_overflow(count, unit, &offset) ||
      __builtin_add_overflow(whole.count(), offset, &target) || target > limit || target < -limit) {
    throw bad_reltime(reltime);
  }
  return TimePoint(seconds(target) + (ts.time_since_epoch() - whole));
}

std::string window_time_text(TimePoint t) {
  // Floor rounds towards the past on both sides of 1970, where a cast would round towards zero:
  // half a second before the epoch gives 23:59:59 of the day before, not 00:00:00.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, while gmtime shares one between threads.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

SearchWindow search_window(const Value& rule, TimePoint now, std::optional<TimePoint> resume_from) {
  SearchWindow window;
  // Whole seconds, as the body sends them: a window that catches up starts exactly where
  // the last one ended, and a fraction can neither open a gap nor fake a catch-up.
  window.to = std::chrono::floor<std::chrono::seconds>(now);
  // The delay must be applied first, because searchtime and catch_up are both measured from the
  // delayed end. At 12:00 with a searchdelay of "-1m" and a searchtime of "-5m" the window is
  // 11:54 to 11:59.
  if (const auto delay = past_offset(rule, "searchdelay", window.to)) window.to = *delay;
  const TimePoint ordinary = relativetime_to_datetime(rule_text(rule, "searchtime"), window.to);
  window.from = ordinary;
  const auto limit = past_offset(rule, "catch_up", window.to);
  if (limit && resume_from) {
    // The inner max keeps the start within catch_up, and the outer min keeps it from passing the
    // ordinary start. With an end of 12:00, a searchtime of "-5m" and a catch_up of "-1h", a
    // resume_from of 11:30 starts at 11:30, one of 10:00 starts at 11:00, and one of 11:58 starts
    // at 11:55 with caught_up left false.
    window.from = std::min(ordinary, std::max(*resume_from, *limit));
    window.caught_up = window.from < ordinary;
  }
  return window;
}

namespace {

// Object keys are text, so a name of another type is looked up by its JSON text.
std::string key_of(const Value& name) {
  return name.is_string() ? name.get<std::string>() : to_json_text(name);
}

// The fields a rule's message templates name that a document may hold (not the result
// record's own).
void template_document_fields(const Value& rule, std::vector<std::string>& fields) {
  static const char* const kRecordFields[] = {"alert_hostname", "alert_object", "rc",
                                              "rc_text",        "elapsed_time", "measure",
                                              "rule_name",      "warning",      "critical"};
  const Value* messages = find_rule_field(rule, "messages");
  if (messages == nullptr || !messages->is_object()) return;
  for (const auto& [name, tmpl] : messages->items()) {
    if (!tmpl.is_string()) continue;
    try {
      for (const std::string& field : template_field_names(tmpl.get_ref<const std::string&>())) {
        if (std::find(std::begin(kRecordFields), std::end(kRecordFields), field) !=
            std::end(kRecordFields)) {
          continue;
        }
        if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
      }
    } catch (const std::exception&) {
      // A template that does not read is the evaluation's to report.
    }
  }
}

}  // namespace

long long query_rule_size(const Value& rule) {
  const Value* size = find_rule_field(rule, "size");
  // An explicit null means the same as no member, here and for `samples`.
  if (size == nullptr || size->is_null()) return kQueryRuleSize;
  const auto whole = whole_number(*size);
  if (!whole || *whole < 1 || *whole > kMaxQueryRuleSize) {
    throw RuleFieldError("rule field 'size' must be a whole number from 1 to " +
                         std::to_string(kMaxQueryRuleSize));
  }
  return *whole;
}

void add_samples(const Value& rule, const std::string& timestamp_field, Value& aggs) {
  const Value* samples = find_rule_field(rule, "samples");
  if (samples == nullptr || samples->is_null()) return;
  const auto size = whole_number(*samples);
  if (!size || *size < 1 || *size > kMaxSamples) {
    throw RuleFieldError("rule field 'samples' must be a whole number from 1 to " +
                         std::to_string(kMaxSamples));
  }
  // The timestamp goes in first, and later names are compared with the whole list, so naming it
  // again in samples_fields or a message does not double it.
  std::vector<std::string> fields = {timestamp_field};
  if (const Value* extra = find_rule_field(rule, "samples_fields"); extra != nullptr) {
    if (!extra->is_array()) throw RuleFieldError("rule field 'samples_fields' must be a list");
    for (const Value& field : *extra) {
      if (!field.is_string()) throw RuleFieldError("rule field 'samples_fields' must list texts");
      if (std::find(fields.begin(), fields.end(), field.get<std::string>()) == fields.end()) {
        fields.push_back(field.get<std::string>());
      }
    }
  }
  template_document_fields(rule, fields);
  Value top_hits{{"top_hits",
                  {{"size", *size},
                   {"sort", Value::array({Value{{timestamp_field, {{"order", "desc"}}}}})},
                   {"_source", fields}}}};
  // Into the buckets that become objects: the terms sub-aggregation's when there is one.
  const Value& aggrs = rule_field(rule, "aggrs");
  // `clause` ends on the aggregation whose buckets get the samples: first the one named by aggrs,
  // then the one below it if subaggrs is of type "terms" and was rendered there. With another
  // type, such as a metric, it stays on the outer one. Names are checked with contains before they
  // are indexed, and if the outer one is not found `aggs` is left unchanged.
  Value* clause = nullptr;
  if (aggrs.is_object() && aggrs.contains("aname") && aggs.contains(key_of(aggrs["aname"]))) {
    clause = &aggs[key_of(aggrs["aname"])];
    const Value* sub = find_rule_field(rule, "subaggrs");
    if (sub != nullptr && sub->is_object() && sub->value("atype", Value()) == "terms" &&
        sub->contains("aname") && clause->contains("aggs") &&
        (*clause)["aggs"].contains(key_of((*sub)["aname"]))) {
      clause = &(*clause)["aggs"][key_of((*sub)["aname"])];
    }
  }
  if (clause == nullptr) return;
  // Sub-aggregations already rendered here are kept, and the samples are added beside them.
  if (!clause->contains("aggs")) (*clause)["aggs"] = Value::object();
  (*clause)["aggs"][kSamplesAggregation] = std::move(top_hits);
}

std::string build_search_body(const Value& rule, const std::string& timestamp_field, TimePoint now,
                              const Logger& logger) {
  return build_search_body(rule, timestamp_field, search_window(rule, now), logger);
}

std::string build_search_body(const Value& rule, const std::string& timestamp_field,
                              const SearchWindow& window, const Logger& logger) {
  // Both are fetched before anything is built, so a rule without one of them fails early.
  const Value& type = rule_field(rule, "type");
  const Value& query = rule_field(rule, "query");

  Value range = Value::object();
  range[timestamp_field] =
      Value{{"gte", window_time_text(window.from)}, {"lte", window_time_text(window.to)}};
  // Clauses under "filter" must all match but do not affect a score, so a document has to lie in
  // the window and satisfy the query.
  Value filter = Value::array();
  filter.push_back(Value{{"range", std::move(range)}});
  filter.push_back(Value{{"query_string", Value{{"query", query}}}});

  Value body = Value::object();
  body["query"] = Value{{"bool", Value{{"filter", std::move(filter)}}}};

  // A type that is neither "aggregate" nor "query" gets no size member, and aggrs on a rule that
  // is not an aggregate one is ignored.
  const bool aggregate = type == "aggregate";
  if (aggregate) {
    body["size"] = 0;
  } else if (type == "query") {
    body["size"] = query_rule_size(rule);
  }

  const Value* aggrs_field = aggregate ? find_rule_field(rule, "aggrs") : nullptr;
  if (aggrs_field != nullptr) {
    const Value& aggrs = *aggrs_field;
    logger->debug("elasticsearch aggregation={}", to_json_text(aggrs));
    Aggregate top(aggrs);
    if (const Value* subaggrs_field = find_rule_field(rule, "subaggrs")) {
      const Value& subaggrs = *subaggrs_field;
      logger->debug("elasticsearch subaggregation={}", to_json_text(subaggrs));
      const Aggregate sub(subaggrs);
      // The sub-aggregation is attached under its parent's name; a null is passed when aggrs gives
      // none.
      top.add_subaggr(aggrs.is_object() && aggrs.contains("aname") ? aggrs["aname"] : Value(), sub);
    }
    // Samples need the rendered tree to find their place in, so this must come before add_samples.
    body["aggs"] = top.render();
    add_samples(rule, timestamp_field, body["aggs"]);
  }
  return to_json_text(body);
}

}  // namespace rookwatchd
