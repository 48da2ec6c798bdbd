// The search request of one rule run: the relative-time grammar of `searchtime`, the
// UTC window it gives (moved back by `searchdelay`, widened by `catch_up`), and the body
// as the JSON text the search service receives.
//
// Failures (an empty or malformed searchtime, a searchdelay or catch_up that does not
// read or is positive, a rule field that is missing, aggregation options that do not
// fit) throw RequestError or RuleFieldError naming the cause.
// Pure functions apart from the two debug lines; safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging.h"
#include "common/value.h"

namespace rookwatchd {

using TimePoint = std::chrono::system_clock::time_point;

// `ts` moved by the offset that `reltime` gives: an optionally signed decimal integer
// (blanks around it allowed) followed by one of the units s, m, h, d, w (seven days).
// A text whose last character is no unit gives a zero offset; an empty text, one whose
// number does not read, or one that moves the time past what the clock holds (about
// 292 years either side of 1970), fails.
TimePoint relativetime_to_datetime(std::string_view reltime, TimePoint ts);

// UTC "%Y-%m-%dT%H:%M:%SZ"; the fraction of a second is dropped.
std::string window_time_text(TimePoint t);

// The span one search covers, both ends included, in whole seconds (as the body sends
// them).
struct SearchWindow {
  TimePoint from;
  TimePoint to;
  // The start was moved back to `resume_from` (see search_window).
  bool caught_up = false;
};

// The rule's window for a run at `now` (its fraction of a second dropped). It ends at now
// moved by the rule's searchdelay (now when the rule has none, or a zero one) and starts
// at that end moved by its searchtime. `resume_from` is the end of the rule's last successful
// window, given when runs of the rule failed since: with a non-zero catch_up the start then moves
// back to it, but no further than catch_up before the end, and never forward (a window is never
// shorter than searchtime makes it). Both read as searchtime does, but need their unit: one
// that does not read, lacks a unit or is positive throws RequestError naming the member;
// one that is not text, RuleFieldError. Both are read on every run, so a bad one fails
// the first.
SearchWindow search_window(const Value& rule, TimePoint now,
                           std::optional<TimePoint> resume_from = std::nullopt);

// The body of the rule's search over `window`:
//   {"query": {"bool": {"filter": [{"range": {<timestamp_field>: {"gte": .., "lte": ..}}},
//                                  {"query_string": {"query": <query>}}]}},
//    "size": 0 (aggregate) | 100 (query), "aggs": {...} (aggregate rules with aggrs)}
// written with ", " and ": " and every non-ASCII character escaped. Logs the
// aggregation options at debug level ("elasticsearch aggregation=%s",
// "elasticsearch subaggregation=%s").
std::string build_search_body(const Value& rule, const std::string& timestamp_field,
                              const SearchWindow& window, const Logger& logger);
// The same over search_window(rule, now).
std::string build_search_body(const Value& rule, const std::string& timestamp_field, TimePoint now,
                              const Logger& logger);

// With the rule's `samples` (a whole number 1 to kMaxSamples), a top_hits
// sub-aggregation named kSamplesAggregation in the buckets that become objects (the terms
// sub-aggregation's when there is one): that many documents, newest first by
// `timestamp_field`, their _source only the timestamp, `samples_fields` and the fields the
// message templates name. Nothing without the member. Throws RuleFieldError for a bad one.
inline constexpr long long kMaxSamples = 10;
inline constexpr const char* kSamplesAggregation = "rookwatchd_samples";
void add_samples(const Value& rule, const std::string& timestamp_field, Value& aggs);

// Most hits a query rule's search asks for, unless its `size` says otherwise.
inline constexpr int kQueryRuleSize = 100;
inline constexpr long long kMaxQueryRuleSize = 10000;
// A query rule's `size`, or kQueryRuleSize; RuleFieldError for one not from 1 to
// kMaxQueryRuleSize.
long long query_rule_size(const Value& rule);

}  // namespace rookwatchd
