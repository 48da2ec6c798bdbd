/*
 * Checks how a rule becomes a search request and how the outcome becomes a result record. A
 * relative time text and a fixed instant give the window, option mappings give the aggregation
 * clauses, and build_search_body joins both with the rule's query into JSON text. The time and
 * aggregation parts are first tested alone, then together through the Body fixture, where their
 * errors have to come out of the whole build with the same messages. The instant is passed in and
 * never read from the clock, which is what lets the expected bodies be written out in full.
 */
#include "rules/search_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/errors.h"
#include "log_capture.h"
#include "rules/aggregate.h"
#include "rules/rule.h"

namespace rookwatchd {
namespace {

using std::chrono::seconds;

// 2026-12-15T10:00:00.750Z
TimePoint fixed_now() {
  // The 750 ms are there to tell dropping from rounding: a rounded window text would read
  // 10:00:01.
  return std::chrono::system_clock::from_time_t(1797328800) + std::chrono::milliseconds(750);
}

// The offset needs more than 32 bits: -15000w is -9072000000 seconds.
struct RelCase {
  const char* text;
  long long offset_seconds;
};

void PrintTo(const RelCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class RelativeTime : public ::testing::TestWithParam<RelCase> {};

TEST_P(RelativeTime, MovesTheTimeByTheOffset) {
  const auto& c = GetParam();
  const TimePoint now = fixed_now();
  // The difference is compared at the clock's own resolution, so the 750 ms have to survive the
  // move; an implementation that cut the result to whole seconds would fail.
  EXPECT_EQ(relativetime_to_datetime(c.text, now) - now, seconds(c.offset_seconds)) << c.text;
}

// White space may stand before the sign and between number and unit, so "\t-3\th" is -3 * 3600 =
// -10800. A number without a sign moves forward. The number is read only when a known unit
// follows: "-1.5H" gives no offset, while "-1.5h" in the failure list below throws.
INSTANTIATE_TEST_SUITE_P(
    Table, RelativeTime,
    ::testing::Values(RelCase{"-15m", -900}, RelCase{"-1h", -3600}, RelCase{"-2d", -172800},
                      RelCase{"-1w", -604800}, RelCase{"-30s", -30}, RelCase{"15m", 900},
                      RelCase{"+15m", 900}, RelCase{" -15 m", -900}, RelCase{"\t-3\th", -10800},
                      RelCase{"0d", 0}, RelCase{"-15000w", -15000LL * 604800},
                      // No unit (or not a lower-case unit): no offset, the rest unread.
                      RelCase{"-15", 0}, RelCase{"-15M", 0}, RelCase{"-1.5H", 0}, RelCase{"x", 0},
                      RelCase{"-15min", 0}));

// The sign has to touch its digits and only whole decimal numbers count, so "- 1m", "1 2m" and
// "1e3s" all fail. The large values fail at different points: twenty nines do not fit 64 bits,
// 9999999999999w fits as seconds but not as nanoseconds, and 9223372036s fits as an offset but
// leaves the clock's range once it is added to a time in 2026.
TEST(RelativeTimeFailures, EmptyFractionalOrMalformedNumbersFail) {
  for (const char* text : {"", "m", "-m", "-1.5h", "--1m", "- 1m", "1 2m", "abcm", "1e3s",
                           "99999999999999999999w", "9999999999999w",
                           // Past what the nanosecond clock holds (about 292 years).
                           "-3153600000000s", "100000w", "-20000w", "9223372036s"}) {
    EXPECT_THROW(relativetime_to_datetime(text, fixed_now()), RequestError) << text;
  }
}

TEST(WindowText, IsUtcWithTheFractionDropped) {
  EXPECT_EQ(window_time_text(fixed_now()), "2026-12-15T10:00:00Z");
  const TimePoint almost = fixed_now() - std::chrono::milliseconds(751);  // 09:59:59.999
  // One millisecond short of the full second still belongs to the earlier second.
  EXPECT_EQ(window_time_text(almost), "2026-12-15T09:59:59Z");
  EXPECT_EQ(window_time_text(std::chrono::system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
}

TEST(Aggregate, BuildsClausesInOptionOrder) {
  // The clause comes out as field, min_doc_count, order, size, although the options list size and
  // order before min_doc_count. The number 2.7 is cut to 2, the order text is wrapped as {"_key":
  // ...}, and the unknown option is left out.
  const Value options = Value::parse(
      R"({"aname": "hosts", "atype": "terms", "field": "host", "size": 5, "order": "desc",
          "min_doc_count": 2.7, "ignored": true})");
  EXPECT_EQ(
      Aggregate(options).render().dump(),
      R"({"hosts":{"terms":{"field":"host","min_doc_count":2,"order":{"_key":"desc"},"size":5}}})");
}

TEST(Aggregate, MinDocCountOnlyForTermsAndConvertedToAnInteger) {
  // For avg the min_doc_count is dropped, while order and size are still written.
  const Value avg = Value::parse(
      R"({"aname": "a", "atype": "avg", "field": "ms", "min_doc_count": 3, "order": "asc", "size": 1})");
  EXPECT_EQ(Aggregate(avg).render().dump(),
            R"({"a":{"avg":{"field":"ms","order":{"_key":"asc"},"size":1}}})");
  const Value text =
      Value::parse(R"({"aname": "a", "atype": "terms", "field": "f", "min_doc_count": "5"})");
  // dump() would show quotes around a text, so "5" here proves that the option became a number.
  EXPECT_EQ(Aggregate(text).render()["a"]["terms"]["min_doc_count"].dump(), "5");
  // A fractional number is cut, as 2.7 above, but a text has to be a whole number, so "2.5" is
  // refused.
  const Value bad =
      Value::parse(R"({"aname": "a", "atype": "terms", "field": "f", "min_doc_count": "2.5"})");
  // Braces are needed here: Aggregate(bad) as a statement would declare a new, empty Aggregate
  // named bad, and nothing would throw.
  EXPECT_THROW(Aggregate{bad}, RequestError);
}

// A missing or empty name and a missing or unknown type are no errors: construction succeeds and
// the result renders as {}. A known type without its field does throw, as the fixed texts further
// down show.
TEST(Aggregate, StaysEmptyWithoutNameOrKnownType) {
  for (const char* options :
       {R"({"atype": "terms", "field": "f"})", R"({"aname": "a", "field": "f"})",
        R"({"aname": "", "atype": "terms", "field": "f"})",
        R"({"aname": "a", "atype": "term", "field": "f"})",
        R"({"aname": "a", "atype": "percentiles", "field": "f"})"}) {
    EXPECT_EQ(Aggregate(Value::parse(options)).render().dump(), "{}") << options;
  }
}

// An option that is present counts as given, null included: the body carries the null.
TEST(Aggregate, NullOptionsCountAsGiven) {
  struct Case {
    const char* options;
    const char* clause;
  };
  const Case cases[] = {
      {R"({"aname": "a", "atype": "terms", "field": null})", R"({"a":{"terms":{"field":null}}})"},
      {R"({"aname": "a", "atype": "avg", "field": "f", "size": null})",
       R"({"a":{"avg":{"field":"f","size":null}}})"},
      {R"({"aname": "a", "atype": "terms", "field": "f", "order": null})",
       R"({"a":{"terms":{"field":"f","order":{"_key":null}}}})"},
  };
  // In these clauses null passes through unconverted, for order even inside its {"_key": ...}
  // wrapper. Only min_doc_count needs a number, so null fails there, as the block below checks.
  for (const Case& c : cases) {
    EXPECT_EQ(Aggregate(Value::parse(c.options)).render().dump(), c.clause) << c.options;
  }
  try {
    [[maybe_unused]] const Aggregate aggregate(
        Value::parse(R"({"aname": "a", "atype": "terms", "field": "f", "min_doc_count": null})"));
    // FAIL() returns from the test, so it is reached only when the constructor did not throw. The
    // try block is used instead of EXPECT_THROW because the message is checked too.
    FAIL() << "a null min_doc_count is no integer";
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), "add(): min_doc_count is not an integer: null");
  }
}

TEST(Aggregate, FailuresCarryTheirFixedTexts) {
  Aggregate builder(Value::parse(R"({"aname": "a", "atype": "terms", "field": "f"})"));
  try {
    // The name alone decides: "a" exists as terms, and adding it as avg is still a duplicate.
    builder.add("a", "avg", Value::parse(R"({"field": "g"})"));
    FAIL() << "duplicate name accepted";
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), "add(): an aggregate with that name already exists");
  }
  // The message says "term aggregate" for all five types. The name "b" is used again in each
  // round, so a failed add must not leave it behind, or the next round could report a duplicate
  // instead.
  for (const char* type : {"terms", "avg", "min", "max", "sum"}) {
    try {
      builder.add("b", type, Value::object());
      FAIL() << "missing field accepted for " << type;
    } catch (const RequestError& e) {
      EXPECT_STREQ(e.what(), "add(): field is required for term aggregate");
    }
  }
  try {
    builder.add_subaggr("nope", Aggregate());
    FAIL() << "unknown parent accepted";
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), "parent aggregation does not exist");
  }
}

TEST(Aggregate, SubaggregationReplacesAnEarlierOne) {
  Aggregate top(Value::parse(R"({"aname": "hosts", "atype": "terms", "field": "host"})"));
  top.add_subaggr("hosts",
                  Aggregate(Value::parse(R"({"aname": "x", "atype": "avg", "field": "ms"})")));
  // An empty aggregate replaces the earlier one as well: the parent then carries "aggs": {} and
  // nothing of "x" is left.
  top.add_subaggr("hosts", Aggregate());
  EXPECT_EQ(top.render().dump(), R"({"hosts":{"terms":{"field":"host"},"aggs":{}}})");
}

// googletest makes a new fixture object for each test, so the captured log lines are those of that
// test alone.
class Body : public ::testing::Test {
 protected:
  std::string build(const char* rule_json) {
    return build_search_body(Value::parse(rule_json), "@timestamp", fixed_now(), logger_);
  }
  // This has to be declared before logger_: members are initialised in declaration order, and
  // logger_ is built from the sink. The level is debug because the aggregation lines are logged at
  // that level.
  std::shared_ptr<testing::CapturingSink> sink_ = std::make_shared<testing::CapturingSink>();
  Logger logger_ = make_logger(spdlog::level::debug, sink_);
};

// The common start of the expected bodies, for a searchtime of -15m: 10:00:00 less 15 minutes is
// 09:45:00. It stops inside the filter array, so each test adds the query_string clause and all
// the closing brackets.
constexpr const char* kQueryPart =
    R"({"query": {"bool": {"filter": [{"range": {"@timestamp": {"gte": "2026-12-15T09:45:00Z", "lte": "2026-12-15T10:00:00Z"}}}, )";

TEST_F(Body, AggregateRuleWithSubaggregation) {
  const std::string body = build(R"({
    "name": "n", "type": "aggregate", "index": "logs-*", "query": "status:500",
    "searchtime": "-15m",
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host.keyword", "min_doc_count": "2",
              "order": "asc", "size": 10},
    "subaggrs": {"aname": "took", "atype": "avg", "field": "ms", "min_doc_count": 4}})");
  // The text "2" has become the number 2, and the sub-aggregation has lost its min_doc_count
  // because it is an avg. The spaces after commas and colons are part of the expected text.
  EXPECT_EQ(
      body,
      std::string(kQueryPart) +
          R"({"query_string": {"query": "status:500"}}]}}, "size": 0, "aggs": {"hosts": {"terms": {"field": "host.keyword", "min_doc_count": 2, "order": {"_key": "asc"}, "size": 10}, "aggs": {"took": {"avg": {"field": "ms"}}}}}})");
  // The log line carries the options as the rule gives them, starting with aname, and not the
  // rendered clause, which would start with the name itself.
  EXPECT_EQ(
      sink_->lines_with({"[DEBUG]", "elasticsearch aggregation={\"aname\": \"hosts\""}).size(), 1u);
  EXPECT_EQ(
      sink_->lines_with({"[DEBUG]", "elasticsearch subaggregation={\"aname\": \"took\""}).size(),
      1u);
}

TEST_F(Body, AggregateRuleWithTermsSubaggregation) {
  const std::string body = build(R"({
    "type": "aggregate", "query": "*", "searchtime": "-15m",
    "aggrs": {"aname": "h", "atype": "terms", "field": "host"},
    "subaggrs": {"aname": "svc", "atype": "terms", "field": "service", "size": 3}})");
  // The sub-aggregation sits in an "aggs" member beside the parent's "terms", not inside it, and
  // keeps its own field and size.
  EXPECT_EQ(
      body,
      std::string(kQueryPart) +
          R"({"query_string": {"query": "*"}}]}}, "size": 0, "aggs": {"h": {"terms": {"field": "host"}, "aggs": {"svc": {"terms": {"field": "service", "size": 3}}}}}})");
}

TEST_F(Body, QueryRuleHasSize100AndNoAggregations) {
  // The aggregation options are ignored for a query rule, so the incomplete subaggrs causes no
  // failure.
  const std::string body = build(R"({
    "type": "query", "query": "message:\"disk full\" AND host:caf\u00e9 \ud83d\ude00",
    "searchtime": "-15m", "aggrs": {"aname": "host", "atype": "terms", "field": "host"},
    "subaggrs": {"aname": "svc"}})");
  EXPECT_EQ(
      body,
      std::string(kQueryPart) +
          R"({"query_string": {"query": "message:\"disk full\" AND host:caf\u00e9 \ud83d\ude00"}}]}}, "size": 100})");
  EXPECT_TRUE(sink_->lines_with({"aggregation="}).empty());
}

TEST_F(Body, OtherTypesHaveNeitherSizeNorAggregations) {
  EXPECT_EQ(build(R"({"type": "count", "query": "q", "searchtime": "-15m",
                     "aggrs": {"aname": "h", "atype": "terms", "field": "host"}})"),
            std::string(kQueryPart) + R"({"query_string": {"query": "q"}}]}}})");
}

TEST_F(Body, AggregateRuleWithoutAggrsOrWithAnUnknownType) {
  // Without aggrs the body has no "aggs" member at all; with an unknown type it has an empty one.
  // The size is 0 in both.
  EXPECT_EQ(build(R"({"type": "aggregate", "query": "q", "searchtime": "-15m"})"),
            std::string(kQueryPart) + R"({"query_string": {"query": "q"}}]}}, "size": 0})");
  EXPECT_EQ(
      build(R"({"type": "aggregate", "query": "q", "searchtime": "-15m",
                     "aggrs": {"aname": "h", "atype": "term", "field": "host"}})"),
      std::string(kQueryPart) + R"({"query_string": {"query": "q"}}]}}, "size": 0, "aggs": {}})");
}

TEST_F(Body, WindowEdges) {
  // No unit: start and end are the same second.
  const std::string same = build(R"({"type": "query", "query": "q", "searchtime": "-15"})");
  EXPECT_NE(same.find(R"("gte": "2026-12-15T10:00:00Z", "lte": "2026-12-15T10:00:00Z")"),
            std::string::npos);
  // A positive offset puts the start after the end.
  const std::string ahead = build(R"({"type": "query", "query": "q", "searchtime": "15m"})");
  // The edges are neither swapped nor refused, so the body may ask for a range that starts after
  // it ends.
  EXPECT_NE(ahead.find(R"("gte": "2026-12-15T10:15:00Z", "lte": "2026-12-15T10:00:00Z")"),
            std::string::npos);
}

TEST_F(Body, FailuresNameTheirCause) {
  struct Case {
    const char* rule;
    const char* message;
  };
  // In the case with subaggrs, the unknown type "term" leaves the parent aggregate empty, so the
  // sub-aggregation finds no "h" to attach to. A numeric searchtime is refused as a rule field,
  // while an empty text gets as far as the relative time conversion and fails there.
  const Case cases[] = {
      {R"({"query": "q", "searchtime": "-15m"})", "rule field 'type' is missing"},
      {R"({"type": "query", "searchtime": "-15m"})", "rule field 'query' is missing"},
      {R"({"type": "query", "query": "q"})", "rule field 'searchtime' is missing"},
      {R"({"type": "query", "query": "q", "searchtime": 15})",
       "rule field 'searchtime' must be text"},
      {R"({"type": "query", "query": "q", "searchtime": ""})", "invalid relative time ''"},
      {R"({"type": "query", "query": "q", "searchtime": "-1.5h"})",
       "invalid relative time '-1.5h'"},
      {R"({"type": "aggregate", "query": "q", "searchtime": "-1h",
           "aggrs": {"aname": "h", "atype": "term", "field": "f"}, "subaggrs": {"aname": "s"}})",
       "parent aggregation does not exist"},
      {R"({"type": "aggregate", "query": "q", "searchtime": "-1h", "aggrs": {"aname": "h", "atype": "terms"}})",
       "add(): field is required for term aggregate"},
  };
  for (const Case& c : cases) {
    try {
      build(c.rule);
      // ADD_FAILURE lets the loop go on to the remaining rules, where FAIL would end the test.
      ADD_FAILURE() << "built a body for " << c.rule;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.rule;
    }
  }
}

TEST(ResultRecords, ProducersSetTheirFieldsInOrder) {
  const Value rule = Value::parse(R"({"name": "Disk", "warning": 10, "critical": 20.5})");
  // The thresholds keep the number types of the rule: 10 stays an integer and 20.5 a fraction.
  EXPECT_EQ(
      new_result_record("web01", "disk", 0, 0.25, 12, rule).dump(),
      R"({"alert_hostname":"web01","alert_object":"disk","rc":0,"elapsed_time":0.25,"measure":12,"rule_name":"Disk","warning":10,"critical":20.5})");
  EXPECT_EQ(
      error_result(404, 0.5).dump(),
      R"({"rc":404,"rc_text":"Error occurred while executing query","elapsed_time":0.5,"alert_hostname":"rookwatchd","alert_object":"rookwatchd"})");
  // A timeout has no measured duration, so elapsed_time is 0, and the query is named inside
  // rc_text.
  EXPECT_EQ(
      timeout_result("logquery:web-errors").dump(),
      R"({"alert_hostname":"rookwatchd","alert_object":"rookwatchd","rc":504,"rc_text":"Timeout occurred while executing query logquery:web-errors","elapsed_time":0})");
  // This rule has both thresholds but no name, so the missing name alone causes the error.
  EXPECT_THROW(
      new_result_record("h", "o", 0, 0, 1, Value::parse(R"({"warning": 1, "critical": 2})")),
      RuleFieldError);
}

// On means equal to the number 1, with true counting as 1. It is not a test for being non-zero or
// non-empty: 2, 0.5 and [1] are off, and so is the text "1".
TEST(Switches, CompareByValue) {
  for (const char* on : {"1", "1.0", "true"}) EXPECT_TRUE(switch_on(Value::parse(on))) << on;
  for (const char* off : {"0", "false", "\"1\"", "null", "2", "0.5", "[1]", "{}"}) {
    EXPECT_FALSE(switch_on(Value::parse(off))) << off;
  }
}

}  // namespace
}  // namespace rookwatchd
