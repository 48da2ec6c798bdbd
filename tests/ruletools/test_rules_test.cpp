// test-rules through the real binary: one fixture per alert behaviour and short form,
// each passing; a fixture whose rule was changed by one threshold or one template field
// failing with the diff; bad fixtures and command lines named; the JUnit report read by
// a real XML parser; five hundred fixture tests in one run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

using Json = nlohmann::ordered_json;

// Writes rule fixtures to a temporary folder, runs the real test-rules command on them, and
// compares its output and exit status. Two base rules and a table of cases feed the passing
// fixtures: rule_of lays a case's patch over its base, fixture_text joins the rule to the case's
// passes, and run_tool gives back what was printed. Two failing tests reuse the first case with
// one rule value altered and the expected records kept. A second table holds fixtures the tool
// must refuse, and the remaining tests cover folders, arguments, the XML report and a large run.
// Exit status 1 stands for a failed test, 2 for arguments or fixtures that were refused.
Json aggregate_rule() {
  return Json::parse(R"J({
    "name": "logins", "type": "aggregate", "index": "auth-*", "query": "*", "searchtime": "-1m",
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host"}, "alert_object": "logins",
    "warning": 10, "critical": 100,
    "messages": {"normal": "{measure} logins on {alert_hostname}",
                 "warning": "{measure} logins on {alert_hostname} (above {warning})",
                 "critical": "{measure} logins (above {critical})"}})J");
}

// The doubled backslashes are JSON escapes inside a raw literal, so the rule itself holds the
// pattern with single ones. The named group "process" fills {process} in alert_object and in the
// warning text: "Killed process 42 (java) total-vm" gives the object oom-java. There is no
// critical message here, and the cases below expect rc 1 for a matching hit unless a scriptlet
// raises it.
Json query_rule() {
  return Json::parse(R"J({
    "name": "ooms", "type": "query", "index": "syslog-*", "query": "message:oom",
    "searchtime": "-5m", "aggrs": {"aname": "hostname"}, "alert_object": "oom-{process}",
    "warning": 0, "critical": 0, "parse_enabled": true, "parse_type": "regex",
    "parse_field": "message", "parse_expression": "Killed process \\d+ \\((?P<process>[^)]+)\\)",
    "messages": {"normal": "no OOM kills", "warning": "OOM killed {process} on {alert_hostname}"}})J");
}

// The members are bare pointers, so their text must live as long as the table. Literals do, and so
// do the strings built with repeated, because they are globals of this file that are never
// changed.
struct Case {
  // Serves as fixture file name, as test name inside the fixture and as gtest parameter name, so
  // it must be unique and hold only letters, digits and underscores.
  const char* name;
  const char* base;    // "aggregate" or "query"
  const char* patch;   // a JSON merge patch of the base rule
  // JSON text of an array, one object per pass. A pass without "expect" is not compared at all,
  // while an empty "expect" demands that the pass gives no record.
  const char* passes;  // the test's "passes"
};

// `count` passes of `pass`, for the long silences of expiry and absence.
std::string repeated(const std::string& pass, int count) {
  // The separator goes between copies only, so three copies of X give "X, X, X" and a count of 0
  // gives an empty string. Callers add the commas that join the result to the passes around it.
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? ", " : "") + pass;
  return out;
}

// Fifteen silent passes: five that must give no record, then ten that are not compared. The
// trailing comma lets another pass follow directly. This must stay above kExpiryPasses, since
// globals of one file are initialised in the order they are defined.
const std::string kSilence16 = repeated(R"({"buckets": {}, "expect": []})", 5) + ", " +
                               repeated(R"({"buckets": {}})", 10) + ", ";

// One sighting, the fifteen silent passes and a last one make 17 passes. At the default step of 60
// s the last falls at 16 minutes, or 960 s. Its record has rc 0 but still shows the last measure
// seen, 11, through the normal template.
const std::string kExpiryPasses =
    R"([{"buckets": {"db01": 11}, "expect": [{"host": "db01", "rc": 1, "why": "first sighting"}]}, )" +
    kSilence16 +
    R"({"buckets": {}, "expect": [{"host": "db01", "object": "logins", "rc": 0, "text": "11 logins on db01", "why": "expiry"}]}])";

// Absence with absent_after 5m: the expiry pass runs every 120 s, so the object is
// found silent at 360 s (pass 7) and forgotten at 960 s (pass 17).
const std::string kAbsencePasses =
    R"([{"buckets": {"db01": 11}}, )" + repeated(R"({"buckets": {}, "expect": []})", 5) +
    R"(, {"buckets": {}, "expect": [{"host": "db01", "rc": 2, "text": "logins has sent nothing for 360 s", "why": "absence"}]}, )" +
    repeated(R"({"buckets": {}, "expect": []})", 9) +
    R"(, {"at": "2026-01-01T00:16:00Z", "buckets": {}, "expect": [{"host": "db01", "rc": 0, "why": "forgotten"}]}])";

// With a window of 6, passes 2 to 4 bring three changes, and 3/6 = 0.5 reaches the high mark, so
// pass 4 reports flapping in place of its change. Passes 5 to 8 go on alternating without a
// record. The value then stays at 5: at pass 12 the last six passes still hold two changes, 2/6 =
// 0.33, and at pass 13 only one, 1/6 = 0.17, which is under the low mark of 0.25 and ends it.
const std::string kFlappingPasses =
    R"([{"buckets": {"db01": 11}, "expect": [{"rc": 1, "why": "first sighting"}]},
        {"buckets": {"db01": 5}, "expect": [{"rc": 0, "why": "change"}]},
        {"buckets": {"db01": 11}, "expect": [{"rc": 1, "why": "change"}]},
        {"buckets": {"db01": 5}, "expect": [{"host": "db01", "rc": 0, "text": "logins is flapping", "why": "flapping"}]},
        {"buckets": {"db01": 11}, "expect": []}, {"buckets": {"db01": 5}, "expect": []},
        {"buckets": {"db01": 11}, "expect": []}, {"buckets": {"db01": 5}, "expect": []},
        {"buckets": {"db01": 5}}, {"buckets": {"db01": 5}}, {"buckets": {"db01": 5}},
        {"buckets": {"db01": 5}}, {"buckets": {"db01": 5},
         "expect": [{"host": "db01", "rc": 0, "text": "5 logins on db01", "why": "flapping ended"}]}])";

// Thresholds are strict: with warning 10, a measure of 10 is rc 0 and 11 is rc 1. The same holds
// for "below", where 10 is rc 0 and 7 is rc 1. With warning_recover 8, a measure of 9 keeps the
// warning and 8 clears it. With pending 3 the third pass in a row gives the record, yet the
// recovery shows at once. Members left out of an expected record match anything. The first entry
// must stay first, because the failing tests below take it as kCases[0].
const std::vector<Case> kCases = {
    {"bucket_thresholds", "aggregate", "{}",
     R"J([{"buckets": {"db01": 5, "db02": 11, "db03": 101}, "expect": [
           {"host": "db01", "object": "logins", "rc": 0, "text": "5 logins on db01", "why": "first sighting"},
           {"host": "db02", "object": "logins", "rc": 1, "text": "11 logins on db02 (above 10)", "why": "first sighting"},
           {"host": "db03", "object": "logins", "rc": 2, "text": "101 logins (above 100)", "why": "first sighting"}]},
         {"buckets": {"db01": 5, "db02": 10, "db03": 100}, "expect": [
           {"host": "db02", "rc": 0, "text": "10 logins on db02", "why": "change"},
           {"host": "db03", "rc": 1, "text": "100 logins on db03 (above 10)", "why": "change"}]},
         {"buckets": {"db01": 5, "db02": 10, "db03": 100}, "expect": []}])J"},
    {"full_answer", "aggregate", "{}",
     R"J([{"answer": {"took": 3, "timed_out": false,
                     "aggregations": {"hosts": {"buckets": [{"key": "db01", "doc_count": 150}]}}},
          "expect": [{"host": "db01", "rc": 2, "text": "150 logins (above 100)"}]}])J"},
    {"direction_below", "aggregate", R"({"direction": "below", "warning": 10, "critical": 5})",
     R"([{"buckets": {"db01": 3}, "expect": [{"rc": 2, "why": "first sighting"}]},
         {"buckets": {"db01": 7}, "expect": [{"rc": 1, "why": "change"}]},
         {"buckets": {"db01": 10}, "expect": [{"rc": 0, "text": "10 logins on db01"}]}])"},
    {"pending", "aggregate", R"({"pending": 3})",
     R"([{"buckets": {"db01": 11}, "expect": []}, {"buckets": {"db01": 11}, "expect": []},
         {"buckets": {"db01": 11}, "expect": [{"host": "db01", "rc": 1, "why": "first sighting"}]},
         {"buckets": {"db01": 5}, "expect": [{"rc": 0, "why": "change"}]}])"},
    {"recovery_threshold", "aggregate", R"({"warning_recover": 8})",
     R"([{"buckets": {"db01": 11}, "expect": [{"rc": 1}]},
         {"buckets": {"db01": 9}, "expect": []},
         {"buckets": {"db01": 8}, "expect": [{"rc": 0, "text": "8 logins on db01", "why": "change"}]}])"},
    {"flapping", "aggregate", R"({"flapping": {"window": 6, "high": 0.5, "low": 0.25}})",
     kFlappingPasses.c_str()},
    {"expiry_after_silence", "aggregate", "{}", kExpiryPasses.c_str()},
    {"absence", "aggregate", R"({"absent_after": "5m", "forget_after": "15m"})",
     kAbsencePasses.c_str()},
    {"terms_subaggregation_templates", "aggregate",
     R"({"subaggrs": {"aname": "users", "atype": "terms", "field": "user"},
         "messages": {"normal": "{measure} for {alert_object}",
                      "warning": "{measure:>4} logins by {alert_object} on {alert_hostname}"}})",
     R"([{"buckets": {"db01": {"root": 12, "alice": 2}}, "expect": [
           {"host": "db01", "object": "root", "rc": 1, "text": "  12 logins by root on db01"},
           {"host": "db01", "object": "alice", "rc": 0, "text": "2 for alice"}]}])"},
    {"metric_subaggregation", "aggregate",
     R"({"subaggrs": {"aname": "latency", "atype": "avg", "field": "ms"}})",
     R"J([{"buckets": {"db01": 10.5, "db02": 3}, "expect": [
           {"host": "db01", "rc": 1, "text": "10.5 logins on db01 (above 10)"},
           {"host": "db02", "rc": 0}]}])J"},
    {"hits_regex_extraction", "query", "{}",
     R"J([{"hits": [{"hostname": "db01", "message": "Killed process 42 (java) total-vm"},
                   {"hostname": "db02", "message": "Killed process 7 (postgres)"}],
          "expect": [
           {"host": "db01", "object": "oom-java", "rc": 1, "text": "OOM killed java on db01", "why": "first sighting"},
           {"host": "db02", "object": "oom-postgres", "rc": 1, "text": "OOM killed postgres on db02"}]},
         {"hits": [], "expect": []}])J"},
    {"scriptlet", "query",
     R"({"parse_enabled": false, "alert_object": "disk",
         "messages": {"warning": "{message} on {alert_hostname}"},
         "scriptlets": [{"name": "raise", "enabled": true, "scriptlet":
           "if 'No space' in record.get('message', ''):\n    record['rc'] = 2\n    record['rc_text'] = 'disk full on ' + record['alert_hostname']"}]})",
     R"([{"hits": [{"hostname": "db01", "message": "No space left"}, {"hostname": "db02", "message": "fine"}],
          "expect": [{"host": "db01", "object": "disk", "rc": 2, "text": "disk full on db01"},
                     {"host": "db02", "object": "disk", "rc": 1, "text": "fine on db02"}]}])"},
    {"failing_pass", "aggregate", "{}",
     R"([{"buckets": {"db01": 5}, "expect": [{"rc": 0}]},
         {"fail": "Connection refused", "expect": [
           {"host": "rookwatchd", "object": "rookwatchd", "rc": 502,
            "text": "Error occurred while executing query", "why": "error"}]},
         {"at": 180, "buckets": {"db01": 5}}])"},
};

std::string fixture_text(const char* name, const Json& rule, const std::string& passes) {
  // Each inner pair starts with a string, so the list becomes a JSON object and not an array.
  // Going through the library also escapes the name, which the report test needs for its quotes
  // and angle brackets.
  Json test{{"name", name}, {"rule", rule}};
  // Parsing here makes a mistyped case throw in this test program, before the tool ever sees the
  // file.
  test["passes"] = Json::parse(passes);
  return test.dump(2);
}

Json rule_of(const Case& c) {
  // Compares text, not pointers. Any base other than "aggregate" takes the query rule.
  Json rule = std::string_view(c.base) == "aggregate" ? aggregate_rule() : query_rule();
  // A merge patch goes into nested objects and replaces everything else whole. The scriptlet
  // case's {"messages": {"warning": ...}} thus changes that one text and keeps "normal", and "{}"
  // leaves the base as it is.
  rule.merge_patch(Json::parse(c.patch));
  return rule;
}

class TestRulesFixtures : public ::testing::TestWithParam<Case> {};

// Runs one fixture per process, so no alert state can pass from one case to another.
TEST_P(TestRulesFixtures, Passes) {
  const Case& c = GetParam();
  TempDir dir("rw-test-rules");
  const std::string path =
      dir.write(std::string(c.name) + ".test.json", fixture_text(c.name, rule_of(c), c.passes));
  const ToolRun run = run_tool({"test-rules", path});
  // The whole output is compared, so a passing test must print its one line and the totals, and
  // nothing about its passes.
  EXPECT_EQ(run.out, "PASS " + path + ": " + c.name + "\n1 passed, 0 failed\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// gtest would number the cases by default; the generator puts their names in the test names
// instead, so a failure tells which behaviour broke.
INSTANTIATE_TEST_SUITE_P(Behaviours, TestRulesFixtures, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TestRules, AThresholdChangedByOneFailsWithTheDiffOfEachPass) {
  TempDir dir("rw-test-rules");
  Json rule = rule_of(kCases[0]);
  // Now 11 is no longer above the threshold, so db02 starts at rc 0 with the normal text. In pass
  // 2 its measure of 10 is rc 0 again, which is no change, so the expected record goes missing.
  // For db03 the rc stays right, but its text now says "above 11".
  rule["warning"] = 11;
  const std::string path =
      dir.write("t.test.json", fixture_text("thresholds", rule, kCases[0].passes));
  const ToolRun run = run_tool({"test-rules", path});
  // An object the fixture left out is printed as "*". Pass 3 does not appear, since it expects no
  // record and gets none, and two differing passes still count as one failed test.
  EXPECT_EQ(run.out, "FAIL " + path + R"J(: thresholds
  pass 1 (2026-01-01T00:00:00Z): expected
    db01 logins 0 "5 logins on db01" (first sighting)
    db02 logins 1 "11 logins on db02 (above 10)" (first sighting)  <- missing
    db03 logins 2 "101 logins (above 100)" (first sighting)
  got
    db01 logins 0 "5 logins on db01" (first sighting)
    db02 logins 0 "11 logins on db02" (first sighting)  <- unexpected
    db03 logins 2 "101 logins (above 100)" (first sighting)
  pass 2 (2026-01-01T00:01:00Z): expected
    db02 * 0 "10 logins on db02" (change)  <- missing
    db03 * 1 "100 logins on db03 (above 10)" (change)  <- missing
  got
    db03 logins 1 "100 logins on db03 (above 11)" (change)  <- unexpected
0 passed, 1 failed
)J");
  EXPECT_EQ(run.status, 1);
}

// A template whose field no result holds keeps its own text, as in the daemon.
TEST(TestRules, ARenamedTemplateFieldFailsNamingTheText) {
  TempDir dir("rw-test-rules");
  Json rule = rule_of(kCases[0]);
  // One unknown field leaves the entire text unfilled: {measure} stays as written too, although
  // the result has it.
  rule["messages"]["normal"] = "{measure} logins on {alert_host}";
  const std::string path =
      dir.write("t.test.json", fixture_text("templates", rule, kCases[0].passes));
  const ToolRun run = run_tool({"test-rules", path});
  EXPECT_EQ(run.status, 1) << run.out;
  // rfind with position 0 only looks at the start, so this is a "starts with" check. The lines
  // below are searched for one by one, which leaves the rest of the diff open.
  EXPECT_EQ(run.out.rfind("FAIL " + path + ": templates\n", 0), 0U) << run.out;
  EXPECT_NE(run.out.find(R"(    db01 logins 0 "5 logins on db01" (first sighting)  <- missing)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find(
          R"(    db01 logins 0 "{measure} logins on {alert_host}" (first sighting)  <- unexpected)"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n0 passed, 1 failed\n"), std::string::npos) << run.out;
}

// Test "two" is the one that fails. Its measure of 11 gives a record in pass 1, which has no
// "expect" and so goes unreported. Pass 2 repeats the 11, which is no change, so the expected rc 1
// never comes.
TEST(TestRules, AFolderRunsItsTestFilesSortedAndALaterFailureFailsTheRun) {
  TempDir dir("rw-test-rules");
  dir.write("rule.json", aggregate_rule().dump());
  dir.write("a.test.json", R"([
    {"name": "one", "rule_file": "rule.json", "passes": [{"buckets": {"x": 1}, "expect": [{"rc": 0}]}]},
    {"name": "two", "rule_file": "rule.json", "key": "logquery:other",
     "start": "2026-03-01T10:00:00+01:00", "step": 30,
     "passes": [{"buckets": {"x": 11}}, {"buckets": {"x": 11}, "expect": [{"rc": 1}]}]}])");
  dir.write("b.test.json", R"({"name": "three", "rule_file": "rule.json",
    "passes": [{"buckets": {"x": 1}, "expect": [{"rc": 0}]}]})");
  // Its text is not JSON, so reading it as a fixture would end the run with status 2.
  dir.write("notes.json", "not a fixture: no .test.json");
  const ToolRun run = run_tool({"test-rules", dir.path()});
  const std::string a = dir.path() + "/a.test.json";
  const std::string b = dir.path() + "/b.test.json";
  // Times are printed in UTC: the start of 10:00 at +01:00 is 09:00Z, and one step of 30 s makes
  // pass 2 09:00:30Z. The expected record names only an rc, so its host and object both print as
  // "*".
  EXPECT_EQ(run.out, "PASS " + a + ": one\nFAIL " + a +
                         ": two\n"
                         "  pass 2 (2026-03-01T09:00:30Z): expected\n"
                         "    * * 1  <- missing\n"
                         "  got\n"
                         "    (no record)\n"
                         "PASS " +
                         b + ": three\n2 passed, 1 failed\n");
  EXPECT_EQ(run.status, 1);
}

// The text is written to the file as it stands, since some entries are not valid fixtures or not
// even JSON. The message is only the start of what must be printed, which leaves open the wording
// that the JSON parser or the system adds after it.
struct BadFixture {
  const char* name;
  const char* text;
  const char* message;  // after "rookwatchd test-rules: <path>: "
};

// Tests, passes and expected records are counted from 1 in the messages. A test without a name is
// given by its position when the file holds an array, as in "test 2", and without any position
// when it is a single object. Times must strictly increase: "at": 0 puts pass 2 at the start time,
// equal to pass 1, and that is already refused.
const std::vector<BadFixture> kBadFixtures = {
    {"not_json", "{\"name\": ", "not JSON: "},
    {"no_name", R"({"rule": {}, "passes": [{"fail": "x"}]})", "\"name\" is required, as text"},
    {"buckets_for_query_rule",
     R"({"name": "q", "rule": {"type": "query", "index": "i"}, "passes": [{"hits": []}, {"buckets": {"a": 1}}]})",
     "test \"q\": pass 2: \"buckets\" needs an aggregate rule"},
    {"hits_for_aggregate_rule",
     R"({"name": "a", "rule": {"type": "aggregate", "aggrs": {"aname": "h"}}, "passes": [{"hits": []}]})",
     "test \"a\": pass 1: \"hits\" needs a query rule"},
    {"no_answer", R"({"name": "a", "rule": {}, "passes": [{"expect": []}]})",
     "test \"a\": pass 1: needs one of \"answer\", \"buckets\", \"hits\" or \"fail\""},
    {"two_answers", R"({"name": "a", "rule": {}, "passes": [{"fail": "x", "answer": {}}]})",
     "test \"a\": pass 1: takes only one of \"answer\", \"buckets\", \"hits\" and \"fail\""},
    {"misspelt_member", R"({"name": "a", "rule": {}, "passes": [{"fail": "x", "expected": []}]})",
     "test \"a\": pass 1: unknown member \"expected\""},
    {"record_without_rc",
     R"({"name": "a", "rule": {}, "passes": [{"fail": "x", "expect": [{"host": "h"}]}]})",
     "test \"a\": pass 1: expected record 1: \"rc\" is required"},
    {"bad_time", R"({"name": "a", "rule": {}, "passes": [{"at": "yesterday", "fail": "x"}]})",
     "test \"a\": pass 1: \"at\" is not an ISO-8601 time: \"yesterday\""},
    {"passes_out_of_order",
     R"({"name": "a", "rule": {}, "passes": [{"fail": "x"}, {"at": 0, "fail": "x"}]})",
     "test \"a\": pass 2: its time 2026-01-01T00:00:00Z is not after pass 1's "
     "(2026-01-01T00:00:00Z)"},
    {"missing_rule_file", R"({"name": "a", "rule_file": "gone.json", "passes": [{"fail": "x"}]})",
     "test \"a\": \"rule_file\": "},
    {"bad_bucket_count",
     R"({"name": "a", "rule": {"type": "aggregate", "aggrs": {"aname": "h"}}, "passes": [{"buckets": {"web": "many"}}]})",
     "test \"a\": pass 1: bucket \"web\" must be a number of documents"},
    {"second_test_bad", R"([{"name": "a", "rule": {}, "passes": [{"fail": "x"}]}, {"rule": {}}])",
     "test 2: \"name\" is required, as text"},
};

class TestRulesBadFixtures : public ::testing::TestWithParam<BadFixture> {};

TEST_P(TestRulesBadFixtures, ExitTwoNamingFileTestPassAndFault) {
  const BadFixture& c = GetParam();
  TempDir dir("rw-test-rules");
  const std::string path = dir.write(std::string(c.name) + ".test.json", c.text);
  // A good file beside it is not run either: nothing runs before every file reads.
  const std::string good =
      dir.write("good.test.json", fixture_text("good", aggregate_rule(), R"([{"buckets": {}}])"));
  // The good fixture comes first on the command line, so the empty output checked below shows that
  // it was held back until the bad one had been read.
  const ToolRun run = run_tool({"test-rules", good, path});
  const std::string prefix = "rookwatchd test-rules: " + path + ": " + c.message;
  EXPECT_EQ(run.err.rfind(prefix, 0), 0U) << run.err;
  // The first newline must be the last character, so the message is exactly one line. On empty
  // output both sides would be npos and agree; the prefix check above catches that case.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);
}

INSTANTIATE_TEST_SUITE_P(Files, TestRulesBadFixtures, ::testing::ValuesIn(kBadFixtures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TestRules, CommandLineAndPathErrorsExitTwo) {
  TempDir dir("rw-test-rules");
  ::mkdir((dir.path() + "/empty").c_str(), 0755);
  const std::string usage = "usage: rookwatchd test-rules [--config FILE] [--junit FILE] PATH...\n";
  // An empty err means the exact text is not compared, only the status and that the program names
  // itself.
  struct Want {
    std::vector<std::string> args;
    std::string err;
  };
  // Errors in the arguments themselves print the usage line first; errors about a path do not. The
  // missing configuration file is the entry whose wording is left open.
  const std::vector<Want> wants = {
      {{"test-rules"},
       usage + "rookwatchd test-rules: error: a fixture file or folder is required\n"},
      {{"test-rules", "--frobnicate", dir.path()},
       usage + "rookwatchd test-rules: error: unrecognized arguments: --frobnicate\n"},
      {{"test-rules", dir.path() + "/empty"},
       "rookwatchd test-rules: " + dir.path() + "/empty: no *.test.json file in the folder\n"},
      {{"test-rules", dir.path() + "/gone.test.json"},
       "rookwatchd test-rules: " + dir.path() + "/gone.test.json: No such file or directory\n"},
      {{"test-rules", "--config", dir.path() + "/none.conf", dir.path()}, ""},
  };
  for (const Want& w : wants) {
    const ToolRun run = run_tool(w.args);
    EXPECT_EQ(run.status, 2) << w.args.back() << "\n" << run.err;
    if (!w.err.empty()) {
      EXPECT_EQ(run.err, w.err);
    }
    EXPECT_NE(run.err.find("rookwatchd"), std::string::npos);
  }
  // Asked-for help goes to standard output with status 0, unlike the usage line that accompanies
  // an error.
  const ToolRun help = run_tool({"test-rules", "--help"});
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(help.status, 0);
}

// Gives the command's standard output alone, so a caller that wants its errors as well must
// redirect them in the command. The exit status is not passed on; a failure shows only in the
// text.
std::string shell_output(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buf[4096];
  // Reads until fread gives 0, at the end of the output or on an error, and appends by length
  // because the buffer has no terminating zero.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(TestRules, JunitReportParsesAndCountsWithEveryTextEscaped) {
  TempDir dir("rw-test-rules");
  Json rule = aggregate_rule();
  // The template holds markup, an ampersand, quotes and a control character that XML 1.0 does not
  // allow even as a character reference.
  rule["messages"]["warning"] = "<b>{measure}</b> & \"more\"\x01";
  // One file with three tests: the first passes because its record is not compared, the second
  // gives a record where none is expected, and the third expects and gets none.
  dir.write("x.test.json",
            "[" + fixture_text("fine <one> & \"quoted\"", rule, R"([{"buckets": {"a": 1}}])") +
                ", " + fixture_text("broken", rule, R"([{"buckets": {"a&b": 11}, "expect": []}])") +
                ", " + fixture_text("fine too", rule, R"([{"buckets": {}, "expect": []}])") + "]");
  // The report lies in the folder that is run, which does no harm because its name does not end in
  // .test.json.
  const std::string report = dir.path() + "/report.xml";
  const ToolRun run = run_tool({"test-rules", "--junit", report, dir.path()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // The script stands in single quotes for the shell, so its own strings use double quotes only.
  // Errors are joined to the output, so a report that does not parse shows the parser's complaint
  // in the comparison.
  const std::string read = shell_output(
      "python3 -c 'import sys, xml.dom.minidom as m\n"
      "d = m.parse(sys.argv[1]); s = d.getElementsByTagName(\"testsuite\")[0]\n"
      "print(s.getAttribute(\"name\"), s.getAttribute(\"tests\"), s.getAttribute(\"failures\"))\n"
      "for c in d.getElementsByTagName(\"testcase\"):\n"
      "    f = c.getElementsByTagName(\"failure\")\n"
      "    print(repr(c.getAttribute(\"name\")), "
      "c.getAttribute(\"classname\").endswith(\"x.test.json\"), "
      "[(x.getAttribute(\"message\"), x.firstChild.data) for x in f])' " +
      report + " 2>&1");
  EXPECT_EQ(read,
            "test-rules 3 1\n"
            "'fine <one> & \"quoted\"' True []\n"
            "'broken' True [('pass 1: the records differ from the expected ones', '  pass 1 "
            "(2026-01-01T00:00:00Z): expected\\n    (no record)\\n  got\\n"
            "    a&b logins 1 \"<b>11</b> & \\\\\"more\\\\\"\\\\u0001\" (first sighting)  <- "
            "unexpected\\n')]\n"
            "'fine too' True []\n");
}

TEST(TestRules, FiveHundredFixtureTestsInOneRun) {
  TempDir dir("rw-test-rules");
  dir.write("rule.json", aggregate_rule().dump());
  for (int i = 0; i < 500; ++i) {
    // Counting from 1000 gives all names the same width, so they sort in number order. Host a goes
    // through rc 1, 2 and 0, while b stays at rc 0 and appears only in pass 1. In the last pass b
    // is missing and a is unchanged, so no record comes.
    dir.write("t" + std::to_string(1000 + i) + ".test.json",
              R"({"name": "n)" + std::to_string(i) + R"(", "rule_file": "rule.json", "passes": [
                {"buckets": {"a": 11, "b": 1}, "expect": [{"host": "a", "rc": 1}, {"host": "b", "rc": 0}]},
                {"buckets": {"a": 101, "b": 1}, "expect": [{"host": "a", "rc": 2}]},
                {"buckets": {"a": 5, "b": 1}, "expect": [{"host": "a", "rc": 0}]},
                {"fail": "down", "expect": [{"rc": 502, "why": "error"}]},
                {"buckets": {"a": 5}, "expect": []}]})");
  }
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = run_tool({"test-rules", dir.path()});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The time is printed and not checked, so a slow machine does not fail the test by itself. The
  // hard bound is the 30 s of run_tool, after which the status is -1000.
  std::printf("500 fixture tests of 5 passes each took %.2f s (goal: under 10 s)\n", seconds);
  EXPECT_EQ(run.status, 0) << run.out.substr(0, 2000) << run.err;
  // The newline in front makes 500 the whole number and not the end of a longer one. Output in
  // failure messages is cut to 2000 characters, as 500 tests could print a great deal.
  EXPECT_NE(run.out.find("\n500 passed, 0 failed\n"), std::string::npos) << run.out.substr(0, 2000);
}

}  // namespace
}  // namespace rookwatchd::testing
