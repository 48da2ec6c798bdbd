// check-rules through the real binary: one rule file per kind of finding, the sample
// rules, folders, the check store, and the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "redis_server.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

using Json = nlohmann::ordered_json;

// Base rule for the cases whose base is "aggregate". It must give no finding by itself, which
// clean_aggregate checks, because every other case lists only what its own patch causes. Its
// values also appear in expected texts: warning 10 and critical 100 in the threshold cases, and
// searchtime "-15m" in catch_up_within_searchtime, so changing one here means changing those lines
// too. The J delimiter is needed because the warning template ends in a parenthesis and a quote,
// which would close a plain raw string.
Json aggregate_rule() {
  return Json::parse(R"J({
    "name": "errors", "type": "aggregate", "index": "logs-*", "query": "level:error",
    "searchtime": "-15m",
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host.keyword"},
    "alert_object": "errors", "warning": 10, "critical": 100,
    "messages": {"normal": "{measure} on {alert_hostname}",
                 "warning": "{measure} on {alert_hostname} ({rc_text})",
                 "critical": "{measure} above {critical}"}})J");
}

// Base rule for the "query" cases, clean by itself as clean_query checks. The named group process
// in parse_expression supplies the {process} field that alert_object and the warning template use.
// Backslashes are doubled for JSON, so the regex itself reads \d+ and \(. Warning and critical are
// both 0 and there is no critical message, yet neither counts as a finding for a query rule,
// unlike the aggregate rule, where equal thresholds bring a warning and a missing critical message
// an error.
Json query_rule() {
  return Json::parse(R"J({
    "name": "ooms", "type": "query", "index": "syslog-*", "query": "message:oom",
    "searchtime": "-5m", "aggrs": {"aname": "hostname"}, "alert_object": "oom-{process}",
    "warning": 0, "critical": 0, "parse_enabled": 1, "parse_type": "regex",
    "parse_field": "message", "parse_expression": "Killed process \\d+ \\((?P<process>[^)]+)\\)",
    "messages": {"normal": "ok", "warning": "{process} killed on {alert_hostname}: {message}"},
    "scriptlets": [{"name": "tag", "enabled": true, "scriptlet": "record['rc'] = 2"}]})J");
}

// One rule file and the exact findings it must bring. Fields are filled by position: name, base,
// patch, raw, findings. A case uses either base with patch or raw, and leaves the other side as
// empty strings.
struct Case {
  // Serves as the file name and as the GoogleTest parameter name, so it must be unique in the
  // table and hold only letters, digits and underscores.
  const char* name;
  // The file: `raw` as it stands, else the base rule ("aggregate" or "query") with `patch`
  // applied as a JSON merge patch (null removes a member).
  const char* base;
  // Objects merge member by member, so {"messages": {"critical": null}} drops that one template
  // and keeps normal and warning. Arrays are replaced whole, so a patch with scriptlets discards
  // the base rule's scriptlet.
  const char* patch;
  // Empty means that base and patch are used, so an empty file cannot be written as a case here.
  std::string raw;
  // Written without the leading file path, which differs from run to run and is put in front by
  // the test. An empty list means a rule without findings.
  std::vector<std::string> findings;  // "<severity>: <field>: <message>", in order
};

// Builds the text of the case's file. Raw text goes first and is not parsed, which lets a case
// hold broken JSON.
std::string file_text(const Case& c) {
  if (!c.raw.empty()) return c.raw;
  // The string_view makes this a comparison of characters, not of pointers. Any base other than
  // "aggregate" selects the query rule, so a misspelt base would not be noticed here.
  Json rule = std::string_view(c.base) == "aggregate" ? aggregate_rule() : query_rule();
  // The patch must itself be valid JSON, otherwise parse throws and the test fails before the tool
  // runs. "{}" leaves the base rule as it is.
  rule.merge_patch(Json::parse(c.patch));
  return rule.dump(2);
}

class CheckRulesFindings : public ::testing::TestWithParam<Case> {};

// Rebuilds the complete expected output from the case and compares it as one string, so a finding
// too many, one missing or two in another order all fail.
TEST_P(CheckRulesFindings, PrintsExactlyTheFindingLines) {
  const Case& c = GetParam();
  TempDir dir("rw-check-rules");
  // The tool prints the path as it was given, so this same string starts each expected line.
  const std::string path = dir.write(std::string(c.name) + ".json", file_text(c));
  const ToolRun run = run_tool({"check-rules", path});

  std::string expected;
  int errors = 0;
  int warnings = 0;
  // Severity is read from the start of the finding: "error: " counts as an error, anything else as
  // a warning. For unknown_member_misspelt this gives one of each, and so "1 rules checked, 1
  // errors, 1 warnings" with status 1.
  for (const std::string& finding : c.findings) {
    expected += path + ": " + finding + "\n";
    (finding.rfind("error: ", 0) == 0 ? errors : warnings) += 1;
  }
  // The summary line has no singular forms, and it is printed even when there is no finding.
  expected += "1 rules checked, " + std::to_string(errors) + " errors, " +
              std::to_string(warnings) + " warnings\n";
  EXPECT_EQ(run.out, expected);
  // Findings belong on standard output; a rule with errors still leaves standard error empty.
  EXPECT_EQ(run.err, "");
  // Only errors make the command fail. A rule with nothing but warnings exits 0.
  EXPECT_EQ(run.status, errors > 0 ? 1 : 0);
}

// Numbers in the expected texts follow from the inputs. The not_json text has its stray brace as
// character 14, hence column 14. The pattern (?P<code>\d+ is 12 characters long, so the missing
// parenthesis is reported at offset 12, its end. Nesting of 600 passes the limit of 512. A
// catch_up of "-10m" lies within searchtime "-15m" and is warned about, while "-6h" against "-5m"
// is fine. A warning_recover of 12 with warning 10 is an error by default but right with direction
// "below", as machine_clean shows.
const Case kCases[] = {
    // The base rules themselves are clean.
    {"clean_aggregate", "aggregate", "{}", "", {}},
    {"clean_query", "query", "{}", "", {}},
    // The alert state machine's members.
    {"machine_clean",
     "aggregate",
     R"({"direction": "below", "warning": 10, "critical": 2, "warning_recover": 12,
         "pending": 3, "recovering": 2, "flapping": {"window": 10, "high": 0.6, "low": 0.3},
         "absent_after": "5m", "absent_rc": 1, "forget_after": "12h",
         "messages": {"absent": "{alert_hostname} quiet {absent_for} s",
                      "flapping": "{alert_object} flaps {flapping}"}})",
     "",
     {}},
    {"machine_below_thresholds_reversed",
     "aggregate",
     R"({"direction": "below", "warning": 2, "critical": 10})",
     "",
     {"warning: critical: 10 is above warning 2; with direction \"below\" critical must not be "
      "above warning, or no result is ever a warning (rc 1)"}},
    {"machine_recover_on_the_wrong_side",
     "aggregate",
     R"({"warning_recover": 12})",
     "",
     {"error: warning_recover: 12 is above warning 10; a recovery threshold lies on the lower "
      "side of its threshold"}},
    {"machine_pending_zero",
     "query",
     R"({"pending": 0})",
     "",
     {"error: pending: must be a whole number from 1 to 1000"}},
    {"machine_duration_unreadable",
     "aggregate",
     R"({"absent_after": "5 minutes"})",
     "",
     {"error: absent_after: must be a duration such as \"5m\" (a whole number and s, m, h, d or "
      "w)"}},
    {"machine_forget_without_absence",
     "aggregate",
     R"({"forget_after": "1h"})",
     "",
     {"warning: forget_after: has no effect without absent_after"}},
    {"machine_absent_template_field",
     "aggregate",
     R"({"absent_after": "5m", "messages": {"absent": "{alert_hostname} quiet {absent_fro}"}})",
     "",
     {"warning: messages.absent: template field {absent_fro} is not a field of any result of "
      "this rule (did you mean {absent_for}?); the template is sent unfilled"}},
    {"machine_flapping_member_misspelt",
     "aggregate",
     R"({"flapping": {"windw": 10}})",
     "",
     {"warning: flapping.windw: unknown member (did you mean \"window\"?); the daemon never "
      "reads it"}},
    // Errors: the rule cannot work.
    {"not_json",
     "",
     "",
     R"({"name": "x",})",
     {"error: -: not JSON: parse error at line 1, column 14: syntax error while parsing object "
      "key - unexpected '}'; expected string literal"}},
    {"not_an_object", "", "", "[1, 2]", {"error: -: not a JSON object"}},
    {"nested_too_deep",
     "",
     "",
     std::string(600, '[') + std::string(600, ']'),
     {"error: -: nested deeper than 512 levels"}},
    {"type_missing",
     "aggregate",
     R"({"type": null})",
     "",
     {R"(error: type: missing; every rule is "aggregate" or "query")"}},
    {"type_misspelt",
     "query",
     R"({"type": "querry"})",
     "",
     {R"(error: type: must be "aggregate" or "query", not "querry" (did you mean "query"?); the rule is searched but never evaluated)"}},
    {"required_member_missing",
     "aggregate",
     R"({"index": null})",
     "",
     {"error: index: missing; every aggregate rule needs it"}},
    {"nested_member_missing",
     "aggregate",
     R"({"messages": {"critical": null}})",
     "",
     {"error: messages.critical: missing; every aggregate rule needs it"}},
    {"wrong_kind",
     "aggregate",
     R"({"warning": "10"})",
     "",
     {R"(error: warning: must be number, not "10")"}},
    {"searchtime_refused",
     "query",
     R"({"searchtime": "-xm"})",
     "",
     {R"(error: searchtime: invalid relative time '-xm'; write a signed whole number and a unit s, m, h, d or w, e.g. "-15m")"}},
    {"atype_unknown",
     "aggregate",
     R"({"aggrs": {"atype": "count"}})",
     "",
     {R"(error: aggrs.atype: must be one of terms, avg, min, max, sum, not "count"; no aggregation is asked for)"}},
    {"aggregation_name_empty",
     "aggregate",
     R"({"aggrs": {"aname": ""}})",
     "",
     {"error: aggrs.aname: must not be empty; no aggregation is asked for"}},
    {"sub_aggregation_incomplete",
     "aggregate",
     R"({"subaggrs": {"aname": "paths"}})",
     "",
     {"error: subaggrs.atype: missing; a sub-aggregation with a name needs it",
      "error: subaggrs.field: missing; a sub-aggregation with a name needs it"}},
    {"regex_does_not_compile",
     "query",
     R"({"parse_expression": "(?P<code>\\d+"})",
     "",
     {"error: parse_expression: cannot compile expression at offset 12: missing closing "
      "parenthesis"}},
    {"regex_member_missing",
     "query",
     R"({"parse_field": null})",
     "",
     {"error: parse_field: missing; regex extraction is on, so it is needed"}},
    {"scriptlet_does_not_compile",
     "query",
     R"({"scriptlets": [{"enabled": 1, "scriptlet": "if x\n    pass"}]})",
     "",
     {"error: scriptlets.0.scriptlet: does not compile: SyntaxError: expected ':' (<string>, "
      "line 1)"}},
    {"scriptlet_item_not_an_object",
     "query",
     R"({"scriptlets": ["record['rc'] = 2"]})",
     "",
     {R"(error: scriptlets.0: must be an object with enabled and scriptlet, not "record['rc'] = 2")"}},
    {"template_malformed",
     "aggregate",
     R"({"messages": {"warning": "{measure"}})",
     "",
     {"error: messages.warning: malformed template: expected '}' before end of string"}},
    // Warnings: the rule works, but probably not as meant.
    {"unknown_member_with_near_name",
     "aggregate",
     R"({"enable": false})",
     "",
     {R"(warning: enable: unknown member (did you mean "enabled"?); the daemon never reads it)"}},
    {"unknown_member_misspelt",
     "query",
     R"J({"parse_expression": null, "parse_expresion": "x(?P<process>y)"})J",
     "",
     {R"(warning: parse_expresion: unknown member (did you mean "parse_expression"?); the daemon never reads it)",
      "error: parse_expression: missing; regex extraction is on, so it is needed"}},
    // Near names come from the member's own object: the keys of aggrs, of a scriptlet.
    {"unknown_member_inside_an_object",
     "aggregate",
     R"({"aggrs": {"atyp": "terms"}})",
     "",
     {R"(warning: aggrs.atyp: unknown member (did you mean "atype"?); the daemon never reads it)"}},
    {"unknown_member_inside_a_scriptlet",
     "query",
     R"J({"scriptlets": [{"enabled": true, "scriptlet": "pass", "scriptle": 1}]})J",
     "",
     {R"(warning: scriptlets.0.scriptle: unknown member (did you mean "scriptlet"?); the daemon never reads it)"}},
    {"unknown_member_far_from_any",
     "aggregate",
     R"({"owner": "ops"})",
     "",
     {"warning: owner: unknown member; the daemon never reads it"}},
    {"member_name_with_a_line_break",
     "aggregate",
     R"({"own\ner": 1})",
     "",
     {"warning: own\\x0aer: unknown member; the daemon never reads it"}},
    {"member_the_type_does_not_read",
     "aggregate",
     R"({"parse_enabled": 0})",
     "",
     {"warning: parse_enabled: not read by aggregate rules"}},
    {"enabled_as_text",
     "aggregate",
     R"({"enabled": "yes"})",
     "",
     {R"(warning: enabled: "yes" disables the rule; write false or 0 for off, true or 1 for on)"}},
    {"enabled_plainly_off", "aggregate", R"({"enabled": false})", "", {}},
    {"searchtime_without_unit",
     "aggregate",
     R"({"searchtime": "-15"})",
     "",
     {R"(warning: searchtime: "-15" has no unit (s, m, h, d or w), so the window is empty; write e.g. "-15m")"}},
    {"searchtime_positive",
     "aggregate",
     R"({"searchtime": "5m"})",
     "",
     {R"(warning: searchtime: "5m" is a positive offset: the window would start after now and finds nothing; write "-5m" to search the past)"}},
    {"searchdelay_positive",
     "aggregate",
     R"({"searchdelay": "2m"})",
     "",
     {R"(error: searchdelay: "2m" is a positive offset, which fails every run; write "-2m")"}},
    {"searchdelay_refused",
     "query",
     R"({"searchdelay": "-2 minutes"})",
     "",
     {R"(error: searchdelay: invalid relative time '-2 minutes'; write a negative whole number and a unit s, m, h, d or w, e.g. "-2m")"}},
    {"searchdelay_not_text",
     "query",
     R"({"searchdelay": -120})",
     "",
     {"error: searchdelay: must be text, not -120"}},
    {"searchdelay_without_unit",
     "aggregate",
     R"({"searchdelay": "-2"})",
     "",
     {R"(error: searchdelay: "-2" has no unit (s, m, h, d or w), which fails every run; write e.g. "-2m")"}},
    {"searchdelay_and_catch_up_fine",
     "query",
     R"({"searchdelay": "-2m", "catch_up": "-6h"})",
     "",
     {}},
    {"catch_up_positive",
     "query",
     R"({"catch_up": "+6h"})",
     "",
     {R"(error: catch_up: "+6h" is a positive offset, which fails every run; write "-6h")"}},
    {"catch_up_zero",
     "aggregate",
     R"({"catch_up": "0h"})",
     "",
     {R"(warning: catch_up: "0h" is a zero offset and does nothing)"}},
    {"catch_up_within_searchtime",
     "aggregate",
     R"({"catch_up": "-10m"})",
     "",
     {R"(warning: catch_up: "-10m" reaches no further back than searchtime "-15m", so it never widens a window)"}},
    {"warning_not_below_critical",
     "aggregate",
     R"({"warning": 100, "critical": 100})",
     "",
     {"warning: warning: 100 is not below critical 100, so no result is ever a warning (rc 1)"}},
    {"bucket_template_field_unknown",
     "aggregate",
     R"({"messages": {"normal": "{measure} {rc_text}", "critical": "{mesure}"}})",
     "",
     {"warning: messages.normal: template field {rc_text} is not a field of any result of this "
      "rule; the template is sent unfilled",
      "warning: messages.critical: template field {mesure} is not a field of any result of this "
      "rule (did you mean {measure}?); the template is sent unfilled"}},
    {"hit_template_field_misspelt",
     "query",
     R"({"messages": {"warning": "{proces} on {alert_hostnme}, {any_document_field}"}})",
     "",
     {"warning: messages.warning: template field {proces} is no result field (did you mean "
      "{process}?); only a document field of that name would fill it",
      "warning: messages.warning: template field {alert_hostnme} is no result field (did you "
      "mean {alert_hostname}?); only a document field of that name would fill it"}},
};

// The generator names each test after its case, for example
// Rules/CheckRulesFindings.PrintsExactlyTheFindingLines/clean_query. Without it GoogleTest would
// number them, and adding a case in the middle would shift the later names.
INSTANTIATE_TEST_SUITE_P(Rules, CheckRulesFindings, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Holds the shipped sample rules to the checker's own standard, warnings included. The count is
// part of the expected text, so adding or removing a sample rule means changing the 3.
TEST(CheckRules, SampleRulesHaveNoFinding) {
  const ToolRun run =
      run_tool({"check-rules", std::string(ROOKWATCHD_SOURCE_DIR) + "/packaging/sample-rules"});
  EXPECT_EQ(run.out, "3 rules checked, 0 errors, 0 warnings\n");
  EXPECT_EQ(run.status, 0);
}

// The four rules counted are a.json and b.json from the folder, then single.rule and missing.json,
// each named as a path of its own. The other files are built so that checking one would show in
// the count.
TEST(CheckRules, FolderMeansItsJsonFilesOnlyAndPathsAddUp) {
  TempDir dir("rw-check-rules");
  dir.write("a.json", aggregate_rule().dump());
  // An array is not a rule, so the finding for this file proves that the folder was really read;
  // a.json is clean and prints nothing.
  dir.write("b.json", "[]");
  dir.write("notes.txt", "not a rule");
  // This name ends in .json too, so the folder scan has to leave out *.test.json separately.
  dir.write("a.test.json", R"({"name": "a fixture test of test-rules, not a rule"})");
  ::mkdir((dir.path() + "/nested").c_str(), 0755);
  // Not JSON, so descending into the subfolder would add an error as well as raise the count.
  dir.write("nested/c.json", "not checked: below the folder");
  // A file named directly is checked whatever its extension; the .json filter applies to folders
  // only.
  const std::string single = dir.write("single.rule", query_rule().dump());
  const ToolRun run = run_tool({"check-rules", dir.path(), single, dir.path() + "/missing.json"});
  // Findings follow the order of the arguments. A path that cannot be read is an error finding and
  // counts as a checked rule, which is how the total reaches 4 with 2 errors.
  EXPECT_EQ(run.out, dir.path() + "/b.json: error: -: not a JSON object\n" + dir.path() +
                         "/missing.json: error: -: cannot read: No such file or directory\n"
                         "4 rules checked, 2 errors, 0 warnings\n");
  EXPECT_EQ(run.status, 1);
}

// Status 2 is kept for a wrong command line, so a caller can tell it from status 1, which means
// errors in rules or a store that cannot be reached.
TEST(CheckRules, UsageErrorsExitTwo) {
  const ToolRun unknown = run_tool({"check-rules", "--strict", "x.json"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "usage: rookwatchd check-rules [--config FILE] [PATH...]\n"
            "rookwatchd check-rules: error: unrecognized arguments: --strict\n");
  // An option that lacks its value is a usage error as well.
  EXPECT_EQ(run_tool({"check-rules", "--config"}).status, 2);
}

// Without a PATH the rules of the configured check store are checked, each under its key.
TEST(CheckRules, ChecksEveryRuleOfTheCheckStore) {
  // Inside rookwatchd::testing the plain name testing means this project's namespace; GoogleTest's
  // is written ::testing. The port is fixed at 6379, so the server needs a loopback address of its
  // own.
  const std::string host = testing::loopback_block() + "1";
  RedisServer redis(host, 6379);
  redis.start();
  TempDir dir("rw-check-rules");
  // The second argument is the key prefix of the check store, matched by the t:checks: keys set
  // below.
  const Json config = daemon_config(host, "t:checks");
  const std::string config_path = dir.write("rookwatchd.conf", config.dump());
  Json misspelt = aggregate_rule();
  // Adds the misspelt member next to the valid ones, so the rule has one warning and no error.
  misspelt["enable"] = 0;
  redis.cli({"SET", "t:checks:logquery:good"}, query_rule().dump());
  redis.cli({"SET", "t:checks:logquery:typo"}, misspelt.dump());
  // Cut off in the middle of a member, so it cannot be parsed; this is the single error in the
  // summary.
  redis.cli({"SET", "t:checks:logquery:broken"}, "{\"name\": ");
  // Lies under another prefix. If it were checked, "[]" would raise both the rule count and the
  // error count.
  redis.cli({"SET", "t:other:logquery:elsewhere"}, "[]");

  const ToolRun run = run_tool({"check-rules", "--config", config_path});
  // Keys in the store's order; compare as a set of lines.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < run.out.size();) {
    const auto end = run.out.find('\n', start);
    lines.push_back(run.out.substr(start, end - start));
    start = end + 1;
  }
  // Stops here on empty output, since back() and pop_back() need at least one line.
  ASSERT_FALSE(lines.empty());
  // The summary comes last whatever the key order, so it is compared and taken off before sorting.
  // The three rules are good, typo and broken.
  EXPECT_EQ(lines.back(), "3 rules checked, 1 errors, 1 warnings");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  // The clean rule prints no line, which leaves two. After sorting, broken stands before typo, and
  // the assertion protects the two index accesses below.
  ASSERT_EQ(lines.size(), 2U) << run.out;
  // Findings carry the key without the store's prefix. Only the start is compared, because the
  // rest is the JSON parser's own wording.
  EXPECT_EQ(lines[0].rfind("logquery:broken: error: -: ", 0), 0U) << lines[0];
  EXPECT_EQ(
      lines[1],
      R"(logquery:typo: warning: enable: unknown member (did you mean "enabled"?); the daemon never reads it)");
  EXPECT_EQ(run.status, 1);

  // With the store gone the same command exits 1, as for rule errors, but prints no findings and
  // no summary, only a message on standard error.
  redis.stop();
  const ToolRun down = run_tool({"check-rules", "--config", config_path});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_NE(down.err.find("rookwatchd check-rules: "), std::string::npos) << down.err;
}

}  // namespace
}  // namespace rookwatchd::testing
