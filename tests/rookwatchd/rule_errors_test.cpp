// How failures are named (the causes the error objects carry, over the service's real
// error bodies), which of them are the search service's, and the verdict of a pass.
#include "runtime/rule_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/search_service_watch.h"
#include "search_double.h"

namespace rookwatchd {
namespace {

// Checks how a failed run is put into words, which failures count against the search service, and
// how the runs of a pass add up to a verdict on that service. The wording tests compare whole
// strings, so a changed separator or cut length shows up here. The watch tests follow a fixed
// order: begin_pass gives a number, queued announces each run, closed says that no more will come,
// and ended reports how a run went. The verdict is handed out once, by the last ended call or, if
// the runs finished before closing, by take_ready.
struct CauseCase {
  const char* name;
  long status;
  std::string body;
  std::string cause;
};
// GoogleTest finds this overload by argument type and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class StatusCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(StatusCause, NamesTheStatusAndWhatTheServiceSaid) {
  EXPECT_EQ(status_cause(GetParam().status, GetParam().body), GetParam().cause);
}

// The error's type and reason are added when the body is JSON that has them; a plain string error
// follows the status directly, and a body that is not JSON gives its first line. In the last case
// the prefix "search answered 400 t: " takes 23 characters, so 177 of the 300 x's fit within the
// limit of 200 and "..." comes on top of it. The case names become part of the test names, so they
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Bodies, StatusCause,
    ::testing::Values(
        CauseCase{"IndexNotFound", 404, testing::read_sample("error-404-index-not-found.json"),
                  "search answered 404 index_not_found_exception: no such index "
                  "[current-datetime]"},
        // The first root cause says what the top level's "all shards failed" does not.
        CauseCase{"QueryString", 400, testing::read_sample("error-400-query-string.json"),
                  "search answered 400 query_shard_exception: Failed to parse query [Glucose AND "
                  "(]"},
        CauseCase{"NoRootCause", 429, R"({"error": {"type": "es_rejected", "reason": "busy"}})",
                  "search answered 429 es_rejected: busy"},
        CauseCase{"ErrorText", 401, R"({"error": "no permission", "status": 401})",
                  "search answered 401: no permission"},
        CauseCase{"ProxyPage", 502, "<html>Bad Gateway</html>\n<body/>",
                  "search answered 502: <html>Bad Gateway</html>"},
        CauseCase{"EmptyBody", 503, "", "search answered 503"},
        CauseCase{"JsonWithoutError", 500, R"({"ok": false})", "search answered 500"},
        CauseCase{"LongReasonIsCut", 400,
                  R"({"error": {"type": "t", "reason": ")" + std::string(300, 'x') + "\"}}",
                  "search answered 400 t: " + std::string(200 - 23, 'x') + "..."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FailureCauseText, CutsOnACharacterBoundaryAndKeepsOneLine) {
  EXPECT_EQ(failure_cause_text("a\nb\tc"), "a b c");
  // The é takes two bytes in UTF-8, at positions 200 and 201. A cut at 200 bytes would keep half
  // of it, so the text has to end after the 199 a's.
  const std::string text = std::string(199, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(failure_cause_text(text), std::string(199, 'a') + "...");
}

// The reason decides together with the status: kShape with 502 and kRule with 500 are not the
// service's failures although their numbers are 5xx. For a transport failure service_cause keeps
// what follows the last ": ", which drops the URL and lets runs over different indices share one
// cause. For a status it drops the leading "search".
TEST(RunFailure, ServiceLevelAreNoConnectionNoAnswerAnd5xx) {
  const struct {
    RunFailure failure;
    bool service;
    const char* service_cause;
  } cases[] = {
      {{FailureReason::kTimeout, 504, "no answer within 60 s"}, true, "no answer within 60 s"},
      {{FailureReason::kTransport, 502,
        "search failed: POST http://h:9200/x/_search: Failed to connect to h port 9200: "
        "Connection refused"},
       true,
       "Connection refused"},
      {{FailureReason::kStatus, 503, "search answered 503"}, true, "answered 503"},
      {{FailureReason::kStatus, 500, "search answered 500"}, true, "answered 500"},
      {{FailureReason::kStatus, 404, "search answered 404"}, false, "answered 404"},
      {{FailureReason::kStatus, 429, "search answered 429"}, false, "answered 429"},
      {{FailureReason::kShape, 502, "search answered 200 but ..."},
       false,
       "search answered 200 but ..."},
      {{FailureReason::kRule, 500, "rule field 'warning' is missing"},
       false,
       "rule field 'warning' is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.cause);
    EXPECT_EQ(c.failure.service_level(), c.service);
    EXPECT_EQ(c.failure.service_cause(), c.service_cause);
  }
}

// An error object's id is the rule's key, then "rookwatchd", then the key without its first part.
// Just that first part is removed, so "logquery:a:b" keeps its inner colon and becomes "a:b".
TEST(ErrorObject, IsNamedByItsRuleAndCarriesTheCause) {
  EXPECT_EQ(error_object_id("logquery:api-errors"), "logquery:api-errors:rookwatchd:api-errors");
  EXPECT_EQ(error_object_name("logquery:a:b"), "a:b");
  EXPECT_TRUE(is_error_object("logquery:a:rookwatchd:a", "logquery:a"));
  EXPECT_FALSE(is_error_object("logquery:a:rookwatchd:b", "logquery:a"));
  const Value record = rule_error_record(
      "logquery:api-errors", {FailureReason::kStatus, 404, "search answered 404 x"}, 0.5);
  // Host and object are the same two parts that end the error object's id, while rc carries the
  // failure's status number.
  EXPECT_EQ(record["alert_hostname"], "rookwatchd");
  EXPECT_EQ(record["alert_object"], "api-errors");
  EXPECT_EQ(record["rc"], 404);
  EXPECT_EQ(record["rc_text"], "logquery:api-errors: search answered 404 x");
  EXPECT_EQ(rule_error_cleared_record("logquery:a", kSearchWorksAgain)["rc_text"],
            "logquery:a: search works again");
}

// A null configuration, an alerting section without the setting and an explicit "every_run" all
// lead to the same mode.
TEST(ErrorAlertsMode, EveryRunUnlessOnChangeIsSet) {
  EXPECT_EQ(error_alerts_mode(Value()), ErrorAlerts::kEveryRun);
  EXPECT_EQ(error_alerts_mode(Value{{"alerting", Value::object()}}), ErrorAlerts::kEveryRun);
  EXPECT_EQ(error_alerts_mode(Value{{"alerting", {{"error_alerts", "every_run"}}}}),
            ErrorAlerts::kEveryRun);
  EXPECT_EQ(error_alerts_mode(Value{{"alerting", {{"error_alerts", "on_change"}}}}),
            ErrorAlerts::kOnChange);
}

// ---------------------------------------------------------------------------------
// The pass verdict

using RunEnd = SearchServiceWatch::RunEnd;

// The two failures differ in service_cause, "Connection refused" against "answered 503", which
// lets a test tell which cause a verdict picked.
const RunFailure kRefused{FailureReason::kTransport, 502, "search failed: x: Connection refused"};
const RunFailure kUnavailable{FailureReason::kStatus, 503, "search answered 503"};

struct VerdictCase {
  const char* name;
  std::vector<RunEnd> ends;
  // True once at least one run of the pass reached a search; a pass of nothing but kNotSearched
  // runs says nothing about the service.
  bool decided;
  // True when the runs that searched all failed for the service's reasons, so a single answer is
  // enough to make it false.
  bool down;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class PassVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(PassVerdict, IsDownOnlyWhenEverySearchFailedForTheServicesReasons) {
  const VerdictCase& c = GetParam();
  SearchServiceWatch watch;
  const std::uint64_t pass = watch.begin_pass();
  // All runs are announced before the first one ends, so that the count of outstanding runs cannot
  // reach zero early.
  for (std::size_t i = 0; i < c.ends.size(); ++i) watch.queued(pass);
  // False because runs are still outstanding: the verdict will come from the last ended call, not
  // from take_ready.
  EXPECT_FALSE(watch.closed(pass));
  std::optional<SearchServiceWatch::Verdict> verdict;
  for (std::size_t i = 0; i < c.ends.size(); ++i) {
    ASSERT_FALSE(verdict.has_value()) << "a verdict before the pass's last run";
    // A failure is passed along just for runs that ended in kServiceFailed; the other ends have
    // none to report.
    const RunFailure* failure = c.ends[i] == RunEnd::kServiceFailed ? &kRefused : nullptr;
    verdict = watch.ended(pass, "logquery:r" + std::to_string(i), c.ends[i], failure, std::nullopt);
  }
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(verdict->decided(), c.decided);
  EXPECT_EQ(verdict->down(), c.down);
}

// In BrokenRulesDoNotCount one run of three searched and it failed, so one failure out of one
// search makes the service down.
INSTANTIATE_TEST_SUITE_P(
    Table, PassVerdict,
    ::testing::Values(
        VerdictCase{"AllFailed", {RunEnd::kServiceFailed, RunEnd::kServiceFailed}, true, true},
        VerdictCase{"OneAnswered", {RunEnd::kServiceFailed, RunEnd::kAnswered}, true, false},
        VerdictCase{"BrokenRulesDoNotCount",
                    {RunEnd::kNotSearched, RunEnd::kServiceFailed, RunEnd::kNotSearched},
                    true,
                    true},
        VerdictCase{"NothingSearched", {RunEnd::kNotSearched}, false, false},
        VerdictCase{"AllAnswered", {RunEnd::kAnswered, RunEnd::kAnswered}, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SearchServiceWatch, ARunEndingBeforeThePassClosesLeavesTheVerdictForAJob) {
  SearchServiceWatch watch;
  const std::uint64_t pass = watch.begin_pass();
  watch.queued(pass);
  SearchServiceWatch::Deferred deferred{WorkItem{"logquery:a", Value()}, kUnavailable, 0.1};
  // The one queued run has ended, but the pass is still open and could gain more runs, so no
  // verdict is due yet.
  EXPECT_FALSE(
      watch.ended(pass, "logquery:a", RunEnd::kServiceFailed, &kUnavailable, deferred).has_value());
  EXPECT_FALSE(watch.take_ready(pass).has_value());
  // True tells the caller that the runs are all over and that no later ended call will deliver the
  // verdict, so it has to be fetched with take_ready.
  EXPECT_TRUE(watch.closed(pass));
  const auto verdict = watch.take_ready(pass);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->down());
  EXPECT_EQ(verdict->cause, "answered 503");
  // The run handed over with ended comes back inside the verdict, so whoever takes the verdict can
  // still deal with that failure.
  ASSERT_EQ(verdict->deferred.size(), 1u);
  EXPECT_EQ(verdict->deferred[0].item.name, "logquery:a");
  EXPECT_FALSE(watch.take_ready(pass).has_value());  // taken once
}

TEST(SearchServiceWatch, CommonestCauseAndPassesApartAndInOrder) {
  SearchServiceWatch watch;
  const std::uint64_t first = watch.begin_pass();
  const std::uint64_t second = watch.begin_pass();
  EXPECT_EQ(second, first + 1);
  // Three runs against one make the passes finish out of order, and give the first pass enough
  // failures for a majority cause.
  for (int i = 0; i < 3; ++i) watch.queued(first);
  watch.queued(second);
  watch.closed(first);
  watch.closed(second);
  // The second pass ends first; its verdict does not wait for the first's runs.
  const auto later = watch.ended(second, "logquery:d", RunEnd::kAnswered, nullptr, std::nullopt);
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->down());
  watch.ended(first, "logquery:a", RunEnd::kServiceFailed, &kUnavailable, std::nullopt);
  watch.ended(first, "logquery:b", RunEnd::kServiceFailed, &kRefused, std::nullopt);
  const auto earlier =
      watch.ended(first, "logquery:c", RunEnd::kServiceFailed, &kRefused, std::nullopt);
  ASSERT_TRUE(earlier.has_value());
  // Two runs were refused and one was answered 503, so the refusal wins although the 503 was
  // reported first.
  EXPECT_EQ(earlier->cause, "Connection refused");
  // Applied in pass order: the older verdict, arriving last, is not applied.
  EXPECT_TRUE(watch.newest(second));
  EXPECT_FALSE(watch.newest(first));
}

TEST(SearchServiceWatch, RunsOfNoPassAndPassesWithoutRunsAreNotJudged) {
  SearchServiceWatch watch;
  // Pass number 0 marks a run that belongs to no pass; even a service failure then gives no
  // verdict.
  EXPECT_FALSE(
      watch.ended(0, "logquery:a", RunEnd::kServiceFailed, &kRefused, std::nullopt).has_value());
  const std::uint64_t pass = watch.begin_pass();
  // With no runs queued there is nothing to judge, so closing reports no verdict to fetch and
  // take_ready stays empty.
  EXPECT_FALSE(watch.closed(pass));
  EXPECT_FALSE(watch.take_ready(pass).has_value());
}

TEST(SearchServiceWatch, AServiceFailureIsTheRulesOwnOnlyAfterTwoRunsInARow) {
  SearchServiceWatch watch;
  EXPECT_FALSE(watch.hold_or_track("logquery:a"));  // first failure: held
  EXPECT_TRUE(watch.hold_or_track("logquery:a"));   // failed again: its own
  EXPECT_FALSE(watch.hold_or_track("logquery:b"));
  // A run that did not fail for the service's reasons ends the hold ...
  watch.ended(0, "logquery:b", RunEnd::kAnswered, nullptr, std::nullopt);
  // The answered run was reported with pass 0, so a run outside any pass ends the hold too, and
  // this failure counts as a first one again.
  EXPECT_FALSE(watch.hold_or_track("logquery:b"));
  // ... and so does a down verdict.
  watch.clear_held();
  // This rule had already failed twice in a row, so without clear_held the answer here would be
  // true.
  EXPECT_FALSE(watch.hold_or_track("logquery:a"));
}

}  // namespace
}  // namespace rookwatchd
