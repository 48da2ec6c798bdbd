// The search window of a run: searchtime before its end, the end moved back by
// searchdelay, the start moved back to the last successful window's end by catch_up;
// and the body, unchanged for rules without either member.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.h"
#include "log_capture.h"
#include "rules/rule.h"
#include "rules/search_request.h"

namespace rookwatchd {
namespace {

// 2026-12-15T10:00:00.750Z
TimePoint fixed_now() {
  // The 750 ms are there to show that window ends drop the fraction: the expected texts say
  // 10:00:00Z, where rounding to the nearest second would give 10:00:01Z.
  return std::chrono::system_clock::from_time_t(1797328800) + std::chrono::milliseconds(750);
}

// The members are patched over a base rule with a 15 minute searchtime: a member given here is
// added or replaces the base's, and "{}" leaves the base as it is.
Value rule_with(const char* members) {
  Value rule = Value::parse(R"({"type": "aggregate", "query": "*", "searchtime": "-15m"})");
  rule.merge_patch(Value::parse(members));
  return rule;
}

struct WindowCase {
  const char* name;
  const char* members;                   // merged into a rule with searchtime -15m
  std::optional<long long> resume_from;  // seconds from now: the last successful window's end
  const char* from;
  const char* to;
  bool caught_up;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class Window : public ::testing::TestWithParam<WindowCase> {};

// The window comes back as time points, so its ends are compared through window_time_text, the
// same form the search body carries. caught_up is checked on its own because it must be true just
// when the start was really moved back, not whenever a rule has catch_up or a resume time is
// known.
TEST_P(Window, StartAndEnd) {
  const WindowCase& c = GetParam();
  std::optional<TimePoint> resume;
  // An empty resume_from leaves resume empty, which stands for no failed runs. Otherwise the
  // offset is negative, so -3000 means that the last successful window ended 50 minutes ago.
  if (c.resume_from) resume = fixed_now() + std::chrono::seconds(*c.resume_from);
  const SearchWindow window = search_window(rule_with(c.members), fixed_now(), resume);
  EXPECT_EQ(window_time_text(window.from), c.from);
  EXPECT_EQ(window_time_text(window.to), c.to);
  EXPECT_EQ(window.caught_up, c.caught_up);
}

// The start is the earlier of the ordinary start and the resume time, but the resume time may not
// lie further back than catch_up before the end. In CatchUpWithDelay the end is 09:58, the
// ordinary start 09:43, the resume time 09:20 and the cap 08:58, so the start is 09:20. In
// CatchUpWithDelayCappedFromTheEnd the cap is 20 minutes before the delayed end, 09:38, not 09:40
// as it would be from now. A cap of 5 minutes falls at 09:55, after the ordinary start, and
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Window,
    ::testing::Values(WindowCase{"Ordinary", "{}", std::nullopt, "2026-12-15T09:45:00Z",
                                 "2026-12-15T10:00:00Z", false},
                      WindowCase{"Delayed", R"({"searchdelay": "-2m"})", std::nullopt,
                                 "2026-12-15T09:43:00Z", "2026-12-15T09:58:00Z", false},
                      WindowCase{"DelayWithBlanks", R"({"searchdelay": " -90 s"})", std::nullopt,
                                 "2026-12-15T09:43:30Z", "2026-12-15T09:58:30Z", false},
                      WindowCase{"ZeroDelay", R"({"searchdelay": "0m"})", std::nullopt,
                                 "2026-12-15T09:45:00Z", "2026-12-15T10:00:00Z", false},
                      WindowCase{"FailedRunsWithoutCatchUp", "{}", -3600, "2026-12-15T09:45:00Z",
                                 "2026-12-15T10:00:00Z", false},
                      WindowCase{"CatchUpWithoutFailedRuns", R"({"catch_up": "-6h"})", std::nullopt,
                                 "2026-12-15T09:45:00Z", "2026-12-15T10:00:00Z", false},
                      WindowCase{"CatchUpFromTheLastEnd", R"({"catch_up": "-6h"})", -3000,
                                 "2026-12-15T09:10:00Z", "2026-12-15T10:00:00Z", true},
                      WindowCase{"CatchUpCapped", R"({"catch_up": "-30m"})", -7200,
                                 "2026-12-15T09:30:00Z", "2026-12-15T10:00:00Z", true},
                      WindowCase{"ShortOutageKeepsTheOrdinaryStart", R"({"catch_up": "-6h"})", -600,
                                 "2026-12-15T09:45:00Z", "2026-12-15T10:00:00Z", false},
                      WindowCase{"CapShorterThanSearchtimeNeverNarrows", R"({"catch_up": "-5m"})",
                                 -7200, "2026-12-15T09:45:00Z", "2026-12-15T10:00:00Z", false},
                      WindowCase{"ZeroCatchUpIsOff", R"({"catch_up": "0h"})", -7200,
                                 "2026-12-15T09:45:00Z", "2026-12-15T10:00:00Z", false},
                      WindowCase{"CatchUpWithDelay", R"({"searchdelay": "-2m", "catch_up": "-1h"})",
                                 -2400, "2026-12-15T09:20:00Z", "2026-12-15T09:58:00Z", true},
                      WindowCase{"CatchUpWithDelayCappedFromTheEnd",
                                 R"({"searchdelay": "-2m", "catch_up": "-20m"})", -7200,
                                 "2026-12-15T09:38:00Z", "2026-12-15T09:58:00Z", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// GoogleTest names the table's suite Table/Window, so this plain test can use the suite name
// Window without clashing with the parameterized fixture.
TEST(Window, BadDelayOrCatchUpFailsNamingTheMember) {
  struct Case {
    const char* members;
    const char* message;
  };
  // A missing minus gets a corrected spelling in the message, with a plus sign replaced: '+5 s'
  // suggests "-5 s". An unknown unit is reported like a missing one. No digits, a fraction, empty
  // text and a number too large to hold are invalid times, and a JSON number is refused even when
  // negative. Zero is the exception to the sign rule: the table above accepts "0m" and "0h".
  const Case cases[] = {
      {R"({"searchdelay": "2m"})",
       R"(rule field 'searchdelay' must be a negative offset, not '2m'; write "-2m")"},
      {R"({"searchdelay": "+5 s"})",
       R"(rule field 'searchdelay' must be a negative offset, not '+5 s'; write "-5 s")"},
      {R"({"searchdelay": "-2x"})",
       "rule field 'searchdelay': '-2x' has no unit; write a negative whole number and a unit "
       "s, m, h, d or w"},
      {R"({"catch_up": "-6"})",
       "rule field 'catch_up': '-6' has no unit; write a negative whole number and a unit s, m, "
       "h, d or w"},
      {R"({"searchdelay": "-m"})", "rule field 'searchdelay': invalid relative time '-m'"},
      {R"({"searchdelay": ""})", "rule field 'searchdelay': invalid relative time ''"},
      {R"({"searchdelay": "-99999999999w"})",
       "rule field 'searchdelay': invalid relative time '-99999999999w'"},
      {R"({"searchdelay": -120})", "rule field 'searchdelay' must be text"},
      {R"({"catch_up": "6h"})",
       R"(rule field 'catch_up' must be a negative offset, not '6h'; write "-6h")"},
      {R"({"catch_up": "-1.5h"})", "rule field 'catch_up': invalid relative time '-1.5h'"},
      {R"({"catch_up": 3600})", "rule field 'catch_up' must be text"},
  };
  for (const Case& c : cases) {
    // Refused on every run, not only after failed ones, so the first run shows it.
    for (const std::optional<TimePoint> resume :
         {std::optional<TimePoint>(),
          std::optional<TimePoint>(fixed_now() - std::chrono::hours(1))}) {
      try {
        search_window(rule_with(c.members), fixed_now(), resume);
        // Reached when nothing was thrown. The failure does not stop the test, so the remaining
        // cases still run.
        ADD_FAILURE() << "a window for " << c.members;
      } catch (const Error& e) {
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(e.what(), c.message) << c.members;
        // Catching by reference to the base keeps the real type, so this can require one of the
        // two specific error classes and refuse a bare Error.
        EXPECT_TRUE(dynamic_cast<const RequestError*>(&e) != nullptr ||
                    dynamic_cast<const RuleFieldError*>(&e) != nullptr)
            << c.members;
      }
    }
  }
}

class WindowBody : public ::testing::Test {
 protected:
  std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
  // Must stay below sink_: members are initialized in the order of their declaration, and
  // make_logger needs the sink to exist already.
  Logger logger_ = make_logger(spdlog::level::info, sink_);
};

// The body a rule without searchdelay and catch_up sent before they existed, byte for byte,
// whatever is known of its failed runs.
TEST_F(WindowBody, WithoutTheMembersTheBodyIsTodays) {
  const Value rule = Value::parse(R"({
    "name": "Web server errors", "type": "aggregate", "index": "weblogs-*",
    "query": "status:[500 TO 599]", "searchtime": "-15m",
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host.keyword", "size": 50}})");
  const std::string todays =
      R"({"query": {"bool": {"filter": [{"range": {"@timestamp": {"gte": "2026-12-15T09:45:00Z", "lte": "2026-12-15T10:00:00Z"}}}, {"query_string": {"query": "status:[500 TO 599]"}}]}}, "size": 0, "aggs": {"hosts": {"terms": {"field": "host.keyword", "size": 50}}}})";
  // The body is compared as text, so member order and spacing count as well as content.
  // build_search_body takes either the run's time, as here, or a finished window, as below, and
  // both must give the same body.
  EXPECT_EQ(build_search_body(rule, "@timestamp", fixed_now(), logger_), todays);
  // The last success is two hours back, but without catch_up the resume time must have no effect.
  const SearchWindow after_failures =
      search_window(rule, fixed_now(), fixed_now() - std::chrono::hours(2));
  EXPECT_EQ(build_search_body(rule, "@timestamp", after_failures, logger_), todays);
}

TEST_F(WindowBody, OnlyTheRangeFollowsTheWindow) {
  const Value rule = rule_with(R"({"searchdelay": "-2m", "catch_up": "-1h"})");
  // The end is 09:58 and the resume time 09:20. The one-hour cap would be 08:58, so it does not
  // cut the start.
  const SearchWindow window =
      search_window(rule, fixed_now(), fixed_now() - std::chrono::minutes(40));
  EXPECT_EQ(
      build_search_body(rule, "ts", window, logger_),
      R"({"query": {"bool": {"filter": [{"range": {"ts": {"gte": "2026-12-15T09:20:00Z", "lte": "2026-12-15T09:58:00Z"}}}, {"query_string": {"query": "*"}}]}}, "size": 0})");
}

// samples adds exactly one top_hits clause to the buckets that become objects.
TEST_F(WindowBody, SamplesAddOneTopHitsClauseToTheObjectsBuckets) {
  // The top_hits clause expected below asks for the time field, then path from samples_fields,
  // then message and status, which are placeholders in the warning text. The placeholders measure
  // and alert_hostname are not requested.
  const char* base = R"json({
    "name": "Web server errors", "type": "aggregate", "index": "weblogs-*",
    "query": "status:[500 TO 599]", "searchtime": "-15m", "samples": 3,
    "samples_fields": ["path"],
    "messages": {"normal": "{measure} on {alert_hostname}", "warning": "{message} ({status})",
                 "critical": "{measure}"},
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host.keyword", "size": 50}})json";
  const std::string range =
      R"({"query": {"bool": {"filter": [{"range": {"@timestamp": {"gte": "2026-12-15T09:45:00Z", "lte": "2026-12-15T10:00:00Z"}}}, {"query_string": {"query": "status:[500 TO 599]"}}]}}, "size": 0, )";
  // This piece closes its own braces and leaves the enclosing ones to each expectation: three for
  // hosts, the outer aggs and the body, and five when paths and its aggs lie in between.
  const std::string top_hits =
      R"("aggs": {"rookwatchd_samples": {"top_hits": {"size": 3, "sort": [{"@timestamp": {"order": "desc"}}], "_source": ["@timestamp", "path", "message", "status"]}}})";
  EXPECT_EQ(build_search_body(Value::parse(base), "@timestamp", fixed_now(), logger_),
            range + R"("aggs": {"hosts": {"terms": {"field": "host.keyword", "size": 50}, )" +
                top_hits + "}}}");
  // With a terms sub-aggregation, inside its buckets.
  Value sub = Value::parse(base);
  // With paths below hosts, the clause must move into the paths buckets and not stay on the hosts
  // buckets as well.
  sub["subaggrs"] = Value{{"aname", "paths"}, {"atype", "terms"}, {"field", "path"}};
  EXPECT_EQ(
      build_search_body(sub, "@timestamp", fixed_now(), logger_),
      range +
          R"("aggs": {"hosts": {"terms": {"field": "host.keyword", "size": 50}, "aggs": {"paths": {"terms": {"field": "path"}, )" +
          top_hits + "}}}}}");
  // Parsed as JSON, the first two are numbers out of range and the third is text. Each starts from
  // a fresh copy of the rule, and building the body is what throws.
  for (const char* bad : {"0", "11", "\"three\""}) {
    Value rule = Value::parse(base);
    rule["samples"] = Value::parse(bad);
    EXPECT_THROW(build_search_body(rule, "@timestamp", fixed_now(), logger_), RuleFieldError)
        << bad;
  }
}

}  // namespace
}  // namespace rookwatchd
