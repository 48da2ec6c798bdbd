// The search request of one rule run: the relative-time grammar of `searchtime`, the
// UTC window it gives, and the body as the JSON text the search service receives.
//
// Failures (an empty or malformed searchtime, a rule field that is missing, aggregation
// options that do not fit) throw RequestError or RuleFieldError naming the cause.
// Pure functions apart from the two debug lines; safe on any thread.
#pragma once

#include <chrono>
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

// The body of the rule's search over the window from its searchtime to `now`:
//   {"query": {"bool": {"filter": [{"range": {<timestamp_field>: {"gte": .., "lte": ..}}},
//                                  {"query_string": {"query": <query>}}]}},
//    "size": 0 (aggregate) | 100 (query), "aggs": {...} (aggregate rules with aggrs)}
// written with ", " and ": " and every non-ASCII character escaped. Logs the
// aggregation options at debug level ("elasticsearch aggregation=%s",
// "elasticsearch subaggregation=%s").
std::string build_search_body(const Value& rule, const std::string& timestamp_field, TimePoint now,
                              const Logger& logger);

// Most hits a query rule's search asks for.
inline constexpr int kQueryRuleSize = 100;

}  // namespace rookwatchd
