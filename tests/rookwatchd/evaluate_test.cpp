/*
 * Checks how one search result, either a bucket with a measure or a single matching document,
 * becomes a result record, and where that record then goes. Each test builds a fresh harness and a
 * rule, the latter usually a base rule changed by a small JSON patch, and passes both to an
 * evaluation function. It then reads the metrics queue, the alert queue, the state tracker and the
 * captured log. Most checks are tables whose rows hold a rule patch, an input and the expected
 * outcome, so a new case is usually a new row. Queues are emptied as they are read, so the order
 * of the reads within a test matters. The last part checks which rules are refused for having
 * scriptlets, where memory kept for the whole process makes the item names matter.
 */
#include "evaluation/evaluate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon_harness.h"
#include "rules/rule.h"
#include "stores/store_dictionary.h"

namespace rookwatchd {
namespace {

// A logged Config and a worker's tracker over an in-memory store.
struct Harness : testing::LoggedConfig {
  // Each harness owns its own tracker and store, so an object is unknown at the start of a test
  // and its first result counts as a state change.
  StateTracker tracker{std::make_unique<DictionaryStore>("state")};

  // The warnings but the line that names a missing template field (checked on its own).
  std::vector<std::string> main_warnings() {
    // A template with a missing field logs two lines, the fixed message and then the one with the
    // field name. Dropping the second by its text lets callers expect exactly one warning
    // whichever way the template failed.
    std::vector<std::string> out;
    for (const std::string& line : warnings()) {
      if (line.find("is not in the result; fields:") == std::string::npos) out.push_back(line);
    }
    return out;
  }

  // With `warns`, exactly one warning and it is `message`; without, no warning at all.
  void expect_one_warning_if(bool warns, const std::string& message) {
    if (warns) {
      // Two counts are needed: the first shows that the expected line was logged once, the second
      // that no other main warning came with it.
      EXPECT_EQ(sink->lines_with({"[WARNING] rookwatchd - " + message}).size(), 1u);
      EXPECT_EQ(main_warnings().size(), 1u);
    } else {
      // The streamed front() is evaluated only when the expectation fails, and then the list has
      // at least one line, so front() is never called on an empty vector here.
      EXPECT_TRUE(warnings().empty()) << warnings().front();
    }
  }

  // The one result on the metrics queue (the test fails when there is not exactly one).
  Value only_metric() {
    // Draining empties the queue, so call this once per batch of results; a second call would find
    // nothing and fail the test.
    auto pairs = drain(config.metric_queue);
    EXPECT_EQ(pairs.size(), 1u);
    // EXPECT_EQ does not stop the function, so an empty queue has to be handled here before
    // pairs[0] is read.
    return pairs.empty() ? Value() : pairs[0].result;
  }
};

// `base` with `patch` applied as a JSON merge patch (a null removes a member).
Value patched(const char* base, const char* patch) {
  Value v = Value::parse(base);
  // A merge patch goes down into nested objects but replaces lists and scalars whole. So
  // {"messages": {"warning": "x"}} changes one message and keeps the other two. Since null means
  // removal, a test that needs a field holding a real null must assign it after patching.
  v.merge_patch(Value::parse(patch));
  return v;
}

// Returns the keys in the order the record holds them, so the result can be compared with a list
// that pins the field order as well as the field names.
std::vector<std::string> keys_of(const Value& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// =================================================================================
// Bucket results

const char* const kBucketRule = R"({
  "name": "web-errors", "type": "aggregate", "index": "logs-*", "alert_object": "http",
  "warning": 10, "critical": 20,
  "messages": {"normal": "ok {alert_hostname} {measure} rc={rc}",
               "warning": "warn {alert_hostname} {measure} rc={rc}",
               "critical": "crit {alert_hostname} {measure} rc={rc}"}})";

// The default patch is an empty object, which leaves the base rule as it is: warning 10, critical
// 20 and all three messages present.
WorkItem bucket_item(const char* patch = "{}") {
  return WorkItem{"logquery:web-errors", patched(kBucketRule, patch)};
}

// State is keyed by item name, host and object joined with colons: "logquery:web-errors", then
// "web01", then "http". The tests that use this id must pass that same host and object.
const std::string kBucketId = "logquery:web-errors:web01:http";

// The measure is JSON text rather than a C++ number so that a row can tell 10 from 10.0, which
// compare as equal but are printed differently in the message.
struct ThresholdCase {
  const char* label;
  const char* rule_patch;
  const char* measure;  // JSON
  int rc;
  const char* rc_text;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label when a row
// fails, instead of the raw bytes of the struct. The other PrintTo functions below serve the same
// purpose.
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.label; }

class BucketThresholds : public ::testing::TestWithParam<ThresholdCase> {};

// Thresholds are exclusive and critical is tested before warning. With 10 and 20, a measure of 20
// is not above 20 but is above 10, so rc is 1, and a measure of 10 gives 0. With warning 30 and
// critical 20, a measure of 25 gives rc 2 although it never passed the warning level.
TEST_P(BucketThresholds, Table) {
  const ThresholdCase& c = GetParam();
  Harness h;
  const WorkItem item = bucket_item(c.rule_patch);
  process_aggregation_result_item(h.config, h.tracker, item, "web01", "http",
                                  Value::parse(c.measure), 0.5);
  const Value record = h.only_metric();
  EXPECT_EQ(record["rc"], c.rc);
  EXPECT_EQ(record["rc_text"], c.rc_text);
  // This comparison treats 10 and 10.0 as equal. The rc_text check is what proves that the number
  // kept its kind, as in "ok web01 10.0 rc=0".
  EXPECT_EQ(record["measure"], Value::parse(c.measure));
  // The tracker must hold the same rc as the queued record, which shows that the result was also
  // stored, and under the expected id.
  EXPECT_EQ(h.tracker.current_state(kBucketId), c.rc);
  EXPECT_TRUE(h.warnings().empty()) << h.warnings().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BucketThresholds,
    ::testing::Values(
        ThresholdCase{"above_warning", "{}", "12", 1, "warn web01 12 rc=1"},
        // Were the warning message filled on the way to rc 2, its failure would be logged.
        ThresholdCase{"above_critical_skips_warning_message",
                      R"({"messages": {"warning": "{no_such_field}"}})", "25", 2,
                      "crit web01 25 rc=2"},
        ThresholdCase{"equal_to_warning_is_normal", "{}", "10", 0, "ok web01 10 rc=0"},
        ThresholdCase{"equal_to_critical_is_warning", "{}", "20", 1, "warn web01 20 rc=1"},
        ThresholdCase{"below_everything", "{}", "0", 0, "ok web01 0 rc=0"},
        ThresholdCase{"negative", "{}", "-3", 0, "ok web01 -3 rc=0"},
        ThresholdCase{"critical_tested_first", R"({"warning": 30, "critical": 20})", "25", 2,
                      "crit web01 25 rc=2"},
        ThresholdCase{"fraction_just_above_warning", "{}", "10.5", 1, "warn web01 10.5 rc=1"},
        ThresholdCase{"whole_fraction_equal_to_warning", "{}", "10.0", 0, "ok web01 10.0 rc=0"},
        ThresholdCase{"fractional_thresholds_normal", R"({"warning": 0.5, "critical": 1.5})", "0.5",
                      0, "ok web01 0.5 rc=0"},
        ThresholdCase{"fractional_thresholds_warning", R"({"warning": 0.5, "critical": 1.5})", "1",
                      1, "warn web01 1 rc=1"},
        ThresholdCase{"fractional_thresholds_equal_critical",
                      R"({"warning": 0.5, "critical": 1.5})", "1.5", 1, "warn web01 1.5 rc=1"},
        ThresholdCase{"fractional_thresholds_critical", R"({"warning": 0.5, "critical": 1.5})",
                      "1.5000001", 2, "crit web01 1.5000001 rc=2"},
        ThresholdCase{"integer_measure_fraction_threshold", R"({"warning": 9.99})", "10", 1,
                      "warn web01 10 rc=1"}));

TEST(BucketResult, RecordFieldsInOrderAndTheSameRecordEverywhere) {
  Harness h;
  const WorkItem item = bucket_item();
  process_aggregation_result_item(h.config, h.tracker, item, "web01", "http", 12, 0.25);

  const auto metrics = h.drain(h.config.metric_queue);
  ASSERT_EQ(metrics.size(), 1u);
  const Value& record = metrics[0].result;
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"alert_hostname", "alert_object", "rc", "elapsed_time",
                                      "measure", "rule_name", "warning", "critical", "rc_text"}));
  // Comparing the dumped text pins what a field-by-field check could miss: the order of the
  // members, integers staying integers, and rc_text coming last, after the values it is filled
  // from.
  EXPECT_EQ(record.dump(),
            R"({"alert_hostname":"web01","alert_object":"http","rc":1,"elapsed_time":0.25,)"
            R"("measure":12,"rule_name":"web-errors","warning":10,"critical":20,)"
            R"("rc_text":"warn web01 12 rc=1"})");
  EXPECT_TRUE(record["elapsed_time"].is_number_float());
  EXPECT_EQ(metrics[0].item.name, "logquery:web-errors");
  // The queued item carries the rule along with the result, so a consumer of the queue can read
  // the rule's settings from the pair itself.
  EXPECT_EQ(metrics[0].item.config(), item.config());

  const auto alerts = h.drain(h.config.alert_queue);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].result.dump(), record.dump());
  EXPECT_EQ(h.tracker.get_data(kBucketId).dump(), record.dump());
}

// Measures 12 and 15 both give rc 1 and 25 gives rc 2. The first result is a change because the
// object is new, the second changes nothing, and the third moves from 1 to 2. The queues are not
// drained in the loop, so the sizes add up: (1, 1), (1, 2), (2, 3).
TEST(BucketResult, EveryResultGoesToMetricsAndOnlyChangesToAlerts) {
  Harness h;
  const WorkItem item = bucket_item();
  std::vector<std::pair<std::size_t, std::size_t>> sizes;  // (alerts, metrics) after each
  for (const int measure : {12, 15, 25}) {
    process_aggregation_result_item(h.config, h.tracker, item, "web01", "http", measure, 0.1);
    sizes.emplace_back(h.config.alert_queue.size(), h.config.metric_queue.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {1, 2}, {2, 3}}));
  const auto alerts = h.drain(h.config.alert_queue);
  EXPECT_EQ(alerts[0].result["measure"], 12);
  EXPECT_EQ(alerts[1].result["measure"], 25);
  EXPECT_EQ(alerts[1].result["rc"], 2);
}

// Host and object keys may be numbers or booleans. The record must keep them as they came, while
// the object id and the message use their text form, in which true becomes "True" and 2.0 stays
// "2.0". A changed text form would put the same object under a different state key.
TEST(BucketResult, NonTextBucketKeysKeepTheirKind) {
  struct Case {
    Value host;
    Value object;
    const char* host_text;  // as in the object id
    const char* object_text;
  };
  const Case cases[] = {
      {42, 7, "42", "7"}, {1.5, true, "1.5", "True"}, {"web01", 2.0, "web01", "2.0"}};
  for (const Case& c : cases) {
    Harness h;
    process_aggregation_result_item(
        h.config, h.tracker,
        bucket_item(R"({"messages": {"warning": "{alert_hostname}/{alert_object}"}})"), c.host,
        c.object, 12, 0.1);
    const Value record = h.only_metric();
    EXPECT_EQ(record["alert_hostname"], c.host);
    EXPECT_EQ(record["alert_object"], c.object);
    // Equality alone would let the integer 2 pass for 2.0, so the JSON type is compared as well.
    EXPECT_EQ(record["alert_hostname"].type(), c.host.type());
    EXPECT_EQ(record["alert_object"].type(), c.object.type());
    EXPECT_EQ(record["rc_text"], std::string(c.host_text) + "/" + c.object_text);
    const std::string objid =
        std::string("logquery:web-errors:") + c.host_text + ":" + c.object_text;
    ASSERT_TRUE(h.tracker.exists(objid)) << objid;
    EXPECT_EQ(h.tracker.get_data(objid)["alert_hostname"], c.host);
  }
}

// The number must reach the formatter as a number. With the spec ">4" the host 5 is padded to "
// 5", and "d" accepts the object 7. If keys were turned into text first, "d" would fail and
// rc_text would be the unfilled template.
TEST(BucketResult, NumericKeysFormatAsNumbersInTemplates) {
  Harness h;
  process_aggregation_result_item(
      h.config, h.tracker,
      bucket_item(R"({"messages": {"warning": "[{alert_hostname:>4}] [{alert_object:d}]"}})"), 5, 7,
      12, 0.1);
  const Value record = h.only_metric();
  EXPECT_EQ(record["rc_text"], "[   5] [7]");
  EXPECT_TRUE(h.warnings().empty());
}

struct NotANumberCase {
  const char* label;
  const char* rule_patch;
  const char* measure;               // JSON
  const char* null_field = nullptr;  // a rule field set to null (a patch would remove it)
};
void PrintTo(const NotANumberCase& c, std::ostream* os) { *os << c.label; }

class BucketNotANumber : public ::testing::TestWithParam<NotANumberCase> {};

// When the measure or a threshold is not a number there is nothing to compare, so the call must
// log one warning and return without queuing or storing. Treating it as rc 0 instead would end a
// critical state merely because a value was missing.
TEST_P(BucketNotANumber, GivesNoResultAndKeepsTheStoredState) {
  const NotANumberCase& c = GetParam();
  Harness h;
  // The object is already known as critical: a missing measure must not end that.
  process_aggregation_result_item(h.config, h.tracker, bucket_item(), "web01", "http", 25, 0.1);
  // The setup call with measure 25 queued one alert and one metric. Both queues are emptied so
  // that the zero sizes checked below speak only of the second call.
  h.drain(h.config.alert_queue);
  h.drain(h.config.metric_queue);
  // Reads the raw stored value from the store below the tracker, bookkeeping included, so that
  // even a refreshed timestamp would show up as a difference.
  const Value stored = h.tracker.impl().get(kBucketId);

  WorkItem item = bucket_item(c.rule_patch);
  // The null is assigned after the patch was applied, because a null in the patch would delete the
  // field. The two differ: a null threshold gives a warning and no result, a missing one throws
  // RuleFieldError.
  if (c.null_field != nullptr)
    item.change_config([&](Value& rule) { rule[c.null_field] = nullptr; });
  process_aggregation_result_item(h.config, h.tracker, item, "web01", "http",
                                  Value::parse(c.measure), 0.1);
  EXPECT_EQ(h.config.alert_queue.size(), 0u);
  EXPECT_EQ(h.config.metric_queue.size(), 0u);
  EXPECT_EQ(h.tracker.impl().get(kBucketId), stored) << "not even last_touched moves";
  const auto warnings = h.warnings();
  // This must be an ASSERT, since the next lines index warnings[0]. The list was copied before the
  // web02 call below, so the warnings of that call are not counted.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("web-errors: "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("web01"), std::string::npos) << warnings[0];

  // An object never seen before is not tracked either.
  process_aggregation_result_item(h.config, h.tracker, item, "web02", "http",
                                  Value::parse(c.measure), 0.1);
  EXPECT_FALSE(h.tracker.exists("logquery:web-errors:web02:http"));
  EXPECT_EQ(h.config.alert_queue.size() + h.config.metric_queue.size(), 0u);
}

// Each row makes just one of measure, warning and critical something other than a number. Nothing
// is converted: the text "12" is not read as 12, and true is not read as 1. The rows that break a
// threshold use measure 12, which would give rc 1 with the base rule.
INSTANTIATE_TEST_SUITE_P(
    Table, BucketNotANumber,
    ::testing::Values(NotANumberCase{"null_measure", "{}", "null"},
                      NotANumberCase{"text_measure", "{}", R"("12")"},
                      NotANumberCase{"boolean_measure", "{}", "true"},
                      NotANumberCase{"text_warning", R"({"warning": "10"})", "12"},
                      NotANumberCase{"null_critical", "{}", "12", "critical"},
                      NotANumberCase{"list_critical", R"({"critical": [20]})", "12"}));

struct FailingTemplateCase {
  const char* label;
  const char* which;
  const char* tmpl;
  int measure;
  int rc;
  const char* rc_text;
};
void PrintTo(const FailingTemplateCase& c, std::ostream* os) { *os << c.label; }

class BucketFailingTemplate : public ::testing::TestWithParam<FailingTemplateCase> {};

// A template that can't be filled must not cost the result. The record is still queued and stored
// with the raw template as its rc_text, and one warning names the message field. In the row with
// measure 25 and a broken normal message, the warning is logged although the critical text is the
// one that ends up in the record.
TEST_P(BucketFailingTemplate, KeepsTheUnfilledTemplateAndWarns) {
  const FailingTemplateCase& c = GetParam();
  Harness h;
  // Indexing with new keys creates the nested objects, so the patch holds only the chosen message
  // and the merge leaves the other two as they were.
  Value patch = Value::object();
  patch["messages"][c.which] = c.tmpl;
  const WorkItem item{"logquery:web-errors", Value::parse(kBucketRule)};
  WorkItem patched_item = item;
  patched_item.change_config([&](Value& rule) { rule.merge_patch(patch); });
  process_aggregation_result_item(h.config, h.tracker, patched_item, "web01", "http", c.measure,
                                  0.1);
  const Value record = h.only_metric();
  EXPECT_EQ(record["rc"], c.rc);
  EXPECT_EQ(record["rc_text"], c.rc_text);
  // An alert is expected at rc 0 too, as in the row with measure 5, because the first result of an
  // unknown object counts as a change.
  EXPECT_EQ(h.config.alert_queue.size(), 1u) << "the result is still recorded";
  EXPECT_EQ(h.main_warnings().size(), 1u);
  EXPECT_EQ(h.sink
                ->lines_with({"[WARNING] rookwatchd - web-errors: invalid format string in " +
                              std::string(c.which) + " message field"})
                .size(),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BucketFailingTemplate,
    ::testing::Values(FailingTemplateCase{"normal_missing_field", "normal", "{nope}", 5, 0,
                                          "{nope}"},
                      // The normal message is filled for every bucket, before the thresholds.
                      FailingTemplateCase{"normal_fails_under_critical", "normal", "{nope}", 25, 2,
                                          "crit web01 25 rc=2"},
                      FailingTemplateCase{"warning_unclosed_brace", "warning", "over {warning", 12,
                                          1, "over {warning"},
                      FailingTemplateCase{"critical_bad_spec", "critical", "{alert_hostname:d}", 25,
                                          2, "{alert_hostname:d}"}));

struct MissingBucketFieldCase {
  const char* label;
  const char* rule_patch;
  int measure;
  bool throws;
};
void PrintTo(const MissingBucketFieldCase& c, std::ostream* os) { *os << c.label; }

class BucketMissingRuleField : public ::testing::TestWithParam<MissingBucketFieldCase> {};

// The normal message is read for each result, the warning message only at rc 1 and the critical
// message only at rc 2. So a rule without a warning message still works with measure 25, while one
// without a normal message throws at that same measure.
TEST_P(BucketMissingRuleField, OnlyTheMessagesTheResultNeedsAreRequired) {
  const MissingBucketFieldCase& c = GetParam();
  Harness h;
  const WorkItem item = bucket_item(c.rule_patch);
  if (c.throws) {
    EXPECT_THROW(
        process_aggregation_result_item(h.config, h.tracker, item, "web01", "http", c.measure, 0.1),
        RuleFieldError);
    // The error must come before anything is recorded. If the state were stored first, a later run
    // with a repaired rule would see no change and raise no alert for this object.
    EXPECT_EQ(h.config.alert_queue.size(), 0u);
    EXPECT_EQ(h.config.metric_queue.size(), 0u);
    EXPECT_FALSE(h.tracker.exists(kBucketId));
  } else {
    process_aggregation_result_item(h.config, h.tracker, item, "web01", "http", c.measure, 0.1);
    EXPECT_EQ(h.config.metric_queue.size(), 1u);
    EXPECT_EQ(h.config.alert_queue.size(), 1u);
  }
}

// A null in these patches removes the field, so the rows test absent fields. Measures 3, 12 and 25
// select rc 0, 1 and 2 against the thresholds 10 and 20.
INSTANTIATE_TEST_SUITE_P(
    Table, BucketMissingRuleField,
    ::testing::Values(
        MissingBucketFieldCase{"no_critical_at_rc2", R"({"messages": {"critical": null}})", 25,
                               true},
        MissingBucketFieldCase{"no_critical_at_rc1", R"({"messages": {"critical": null}})", 12,
                               false},
        MissingBucketFieldCase{"no_warning_at_rc1", R"({"messages": {"warning": null}})", 12, true},
        MissingBucketFieldCase{"no_warning_at_rc2", R"({"messages": {"warning": null}})", 25,
                               false},
        MissingBucketFieldCase{"no_warning_no_critical_at_rc0",
                               R"({"messages": {"warning": null, "critical": null}})", 3, false},
        MissingBucketFieldCase{"no_normal_at_rc0", R"({"messages": {"normal": null}})", 3, true},
        MissingBucketFieldCase{"no_normal_at_rc2", R"({"messages": {"normal": null}})", 25, true},
        MissingBucketFieldCase{"no_messages", R"({"messages": null})", 3, true},
        MissingBucketFieldCase{"no_name", R"({"name": null})", 3, true},
        MissingBucketFieldCase{"no_warning_threshold", R"({"warning": null})", 3, true}));

// =================================================================================
// Hit results

const char* const kHitRule = R"({
  "name": "auth-fail", "type": "query", "index": "auth-*", "alert_object": "login",
  "warning": 1, "critical": 5, "aggrs": {"aname": "host"},
  "messages": {"normal": "ok", "warning": "failed login on {alert_hostname}"},
  "parse_enabled": 1, "parse_type": "regex", "parse_field": "message",
  "parse_expression": "user (?P<user>\\w+) from (?P<ip>[\\d.]+)(?: port (?P<port>\\d+))?(?: (\\w+))?"})";

// The base rule is a raw string that holds JSON, so the doubled backslashes in its expression are
// JSON escapes and the regex itself sees \w and \d. Its port group is optional and its last group
// has no name; the extraction rows below depend on both.
WorkItem hit_item(const char* patch = "{}") {
  return WorkItem{"logquery:auth-fail", patched(kHitRule, patch)};
}

// Document fields win over the record's own. Replaced members such as rc and alert_hostname keep
// their place, and new ones are added behind them. The message is filled after the merge, so it
// names db01. It is still the warning message although the document set rc to 2.
TEST(HitResult, SourceIsMergedOverTheRecord) {
  Harness h;
  const Value source = Value::parse(R"({
      "host": "web01", "rc": 2, "alert_hostname": "db01", "rule_name": "other",
      "tags": ["a", {"b": null}]})");
  process_query_result_item(h.config, h.tracker, hit_item(), "web01", "login", source, 0.75);

  const Value record = h.only_metric();
  EXPECT_EQ(record.dump(),
            R"({"alert_hostname":"db01","alert_object":"login","rc":2,"elapsed_time":0.75,)"
            R"("measure":1,"rule_name":"other","warning":1,"critical":5,"host":"web01",)"
            R"("tags":["a",{"b":null}],"rc_text":"failed login on db01"})");
  // State is kept under the merged host, with the document's rc.
  EXPECT_EQ(h.tracker.current_state("logquery:auth-fail:db01:login"), 2);
  // Only the host part of the id follows the merge. The first part is still the item name,
  // "logquery:auth-fail", although the document changed rule_name to "other".
  EXPECT_FALSE(h.tracker.exists("logquery:auth-fail:web01:login"));
  const auto alerts = h.drain(h.config.alert_queue);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].result, record);
  EXPECT_EQ(h.sink->lines_with({"[INFO]", "logquery:auth-fail:db01:login state changed(1st) rc=2"})
                .size(),
            1u);
}

// A hit doesn't go through the bucket thresholds. The rule has warning 1, and a measure of 1 is
// not above it, yet the result is rc 1, because a match is a warning in itself.
TEST(HitResult, PlainHitIsAWarningWithMeasureOne) {
  Harness h;
  process_query_result_item(h.config, h.tracker, hit_item(), 42, 7.5,
                            Value::parse(R"({"host": 42})"), 0.1);
  const Value record = h.only_metric();
  EXPECT_EQ(record["alert_hostname"], 42);
  EXPECT_EQ(record["alert_object"], 7.5);
  EXPECT_EQ(record["rc"], 1);
  EXPECT_EQ(record["measure"], 1);
  EXPECT_EQ(record["rc_text"], "failed login on 42");
  EXPECT_EQ(h.tracker.current_state("logquery:auth-fail:42:7.5"), 1);
  EXPECT_TRUE(h.warnings().empty());
}

TEST(HitResult, EveryHitGoesToMetricsAndARepeatedHitRaisesNoAlert) {
  Harness h;
  const Value source = Value::parse(R"({"host": "web01"})");
  // The host comes from the argument and not from the document's "host" field, which is web01 in
  // all three calls. The second web01 hit repeats a known state, so there are three metrics but
  // two alerts.
  for (const char* host : {"web01", "web01", "web02"}) {
    process_query_result_item(h.config, h.tracker, hit_item(), host, "login", source, 0.1);
  }
  EXPECT_EQ(h.config.metric_queue.size(), 3u);
  EXPECT_EQ(h.config.alert_queue.size(), 2u);
  EXPECT_TRUE(h.tracker.exists("logquery:auth-fail:web02:login"));
}

// The group can split a run of a's in a huge number of ways, and the final b makes each of them
// fail at the end anchor. The matcher must give up with a warning, leave the group out of the
// record and let the hit go on as usual.
TEST(HitResult, CostlyRegexExtractsNothingAndTheHitStillCounts) {
  Harness h;
  const Value source{{"message", std::string(30000, 'a') + "b"}};
  process_query_result_item(h.config, h.tracker,
                            hit_item(R"({"parse_expression": "(?P<x>a|aa)+$"})"), "web01", "login",
                            source, 0.1);
  const Value record = h.only_metric();
  EXPECT_FALSE(record.contains("x"));
  EXPECT_EQ(h.warnings().size(), 1u);
  EXPECT_EQ(h.sink
                ->lines_with({"[WARNING] rookwatchd - auth-fail: regex in parse_expression too "
                              "costly for this field"})
                .size(),
            1u);
  EXPECT_TRUE(h.tracker.exists("logquery:auth-fail:web01:login"));
}

struct ExtractionCase {
  const char* label;
  const char* rule_patch;
  const char* source;
  const char* fields;  // JSON: every field the extraction must leave, in record order
  bool warns;
};
void PrintTo(const ExtractionCase& c, std::ostream* os) { *os << c.label; }

class HitExtraction : public ::testing::TestWithParam<ExtractionCase> {};

TEST_P(HitExtraction, Table) {
  const ExtractionCase& c = GetParam();
  Harness h;
  Value patch = Value::parse(c.rule_patch);
  // A message without braces is copied as it is, so rc_text stays "plain" whatever the extraction
  // adds, and a template failure can't add a warning that would be mistaken for one from the
  // extraction.
  patch["messages"]["warning"] = "plain";
  const WorkItem item{"logquery:auth-fail", [&] {
                        Value rule = Value::parse(kHitRule);
                        rule.merge_patch(patch);
                        return rule;
                      }()};
  const Value source = Value::parse(c.source);
  process_query_result_item(h.config, h.tracker, item, "web01", "login", source, 0.1);
  const Value record = h.only_metric();

  // The record: the eight fields of every hit, the document's fields, the new group
  // fields, rc_text last.
  Value expected = Value::parse(R"({"alert_hostname": "web01", "alert_object": "login",
      "rc": 1, "elapsed_time": 0.1, "measure": 1, "rule_name": "auth-fail", "warning": 1,
      "critical": 5})");
  // Builds the expected record in the same order of steps: assigning to an existing key keeps its
  // position, a new key goes to the end. For a document that already has "user", the extracted
  // "carol" therefore appears where "old" stood, not behind the message.
  for (const auto& [key, value] : source.items()) expected[key] = value;
  const Value fields = Value::parse(c.fields);
  for (const auto& [key, value] : fields.items()) expected[key] = value;
  expected["rc_text"] = "plain";
  // The dumped texts are compared so that the order of the fields counts as well as their values.
  EXPECT_EQ(record.dump(), expected.dump());

  // Whatever the extraction did, the hit is recorded and queued.
  EXPECT_EQ(h.config.alert_queue.size(), 1u);
  EXPECT_TRUE(h.tracker.exists("logquery:auth-fail:web01:login"));
  if (c.warns) {
    // Comparing the full list of warnings with the filtered one shows that no warning of another
    // kind was logged; the count below then limits it to one.
    EXPECT_EQ(h.warnings(),
              h.sink->lines_with(
                  {"[WARNING] rookwatchd - auth-fail: invalid regex in parse_expression"}));
    EXPECT_EQ(h.warnings().size(), 1u);
  } else {
    EXPECT_TRUE(h.sink->lines_with({"[WARNING]"}).empty()) << h.warnings().front();
  }
}

// The expression is searched for anywhere in the field, so text before "user" does no harm. After
// a match, a named group that took no part becomes null; without a match no field is added at all.
// Parsing is on only when parse_enabled equals 1, which true and 1.0 do, while "1" and 2 do not. A
// field or expression that isn't text gives the same warning as a broken expression.
INSTANTIATE_TEST_SUITE_P(
    Table, HitExtraction,
    ::testing::Values(
        ExtractionCase{"named_groups_optional_port_null_unnamed_nothing", "{}",
                       R"({"message": "Failed password for user alice from 10.0.0.5 ssh2"})",
                       R"({"user": "alice", "ip": "10.0.0.5", "port": null})", false},
        ExtractionCase{"all_groups", "{}", R"({"message": "user bob from 10.1.1.1 port 22"})",
                       R"({"user": "bob", "ip": "10.1.1.1", "port": "22"})", false},
        ExtractionCase{"group_replaces_document_field", "{}",
                       R"({"user": "old", "message": "user carol from 1.2.3.4"})",
                       R"({"user": "carol", "ip": "1.2.3.4", "port": null})", false},
        ExtractionCase{"no_match_changes_nothing", "{}",
                       R"({"message": "Accepted publickey for dave"})", "{}", false},
        ExtractionCase{"unbalanced_parenthesis", R"({"parse_expression": "user (?P<user>\\w+"})",
                       R"({"message": "user erin from 10.0.0.1"})", "{}", true},
        ExtractionCase{"field_is_a_number", "{}", R"({"message": 42})", "{}", true},
        ExtractionCase{"field_is_null", "{}", R"({"message": null})", "{}", true},
        ExtractionCase{"field_is_a_mapping", "{}",
                       R"({"message": {"text": "user x from 1.1.1.1"}})", "{}", true},
        ExtractionCase{"expression_is_not_text", R"({"parse_expression": 5})",
                       R"({"message": "user frank from 10.0.0.2"})", "{}", true},
        // Nothing else of the extraction is read in these, so they may be missing.
        ExtractionCase{"other_parse_type",
                       R"({"parse_type": "grok", "parse_field": null, "parse_expression": null})",
                       R"({"message": "user gina from 10.0.0.3"})", "{}", false},
        ExtractionCase{"document_without_the_field", R"({"parse_expression": null})",
                       R"({"msg": "user hank from 10.0.0.4"})", "{}", false},
        ExtractionCase{"field_name_is_not_a_path", R"({"parse_field": "log.message"})",
                       R"({"log": {"message": "user ian from 10.0.0.5"}})", "{}", false},
        ExtractionCase{"enabled_as_text_is_off",
                       R"({"parse_enabled": "1", "parse_expression": "(unbalanced"})",
                       R"({"message": "user jo from 10.0.0.6"})", "{}", false},
        ExtractionCase{"enabled_zero_is_off", R"({"parse_enabled": 0, "parse_type": null})",
                       R"({"message": "user kim from 10.0.0.7"})", "{}", false},
        ExtractionCase{"enabled_false_is_off", R"({"parse_enabled": false})",
                       R"({"message": "user kim from 10.0.0.7"})", "{}", false},
        ExtractionCase{"enabled_two_is_off", R"({"parse_enabled": 2})",
                       R"({"message": "user kim from 10.0.0.7"})", "{}", false},
        ExtractionCase{"enabled_true_is_on", R"({"parse_enabled": true})",
                       R"({"message": "user lee from 10.0.0.8"})",
                       R"({"user": "lee", "ip": "10.0.0.8", "port": null})", false},
        ExtractionCase{"enabled_one_point_zero_is_on", R"({"parse_enabled": 1.0})",
                       R"({"message": "user max from 10.0.0.9"})",
                       R"({"user": "max", "ip": "10.0.0.9", "port": null})", false},
        ExtractionCase{"python_dialect_unicode_word", "{}",
                       R"({"message": "user J\u00fcrgen from 10.0.0.10"})",
                       R"({"user": "J\u00fcrgen", "ip": "10.0.0.10", "port": null})", false}));

struct MessageCase {
  const char* label;
  const char* tmpl;
  const char* rc_text;
  bool warns;
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class HitMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(HitMessage, Table) {
  const MessageCase& c = GetParam();
  Harness h;
  WorkItem item = hit_item();
  item.change_config([&](Value& rule) { rule["messages"]["warning"] = c.tmpl; });
  process_query_result_item(h.config, h.tracker, item, "web01", "login",
                            Value::parse(R"({"message": "user alice from 10.0.0.5"})"), 0.1);
  const Value record = h.only_metric();
  EXPECT_EQ(record["rc_text"], c.rc_text);
  EXPECT_EQ(h.config.alert_queue.size(), 1u);
  EXPECT_EQ(h.tracker.get_data("logquery:auth-fail:web01:login")["rc_text"], c.rc_text);
  // The row with a missing field also logs the line that names the field. The helper leaves that
  // line out, so one main warning is the right number for each failing row.
  h.expect_one_warning_if(c.warns, "auth-fail: invalid format string in warning message field");
}

// A field the result lacks is named, with the fields it holds, on a line of its own
// after the fixed message.
TEST(HitMessageField, TheMissingFieldIsNamedWithWhatTheResultHolds) {
  Harness h;
  WorkItem item = hit_item();
  item.change_config(
      [&](Value& rule) { rule["messages"]["warning"] = "{sequence} from {message}"; });
  // "user alice" lacks the " from " part that the expression needs, so no group fields are added.
  // The names expected below are the record's eight fields followed by message; rc_text is not
  // among them because it is the field being filled.
  process_query_result_item(h.config, h.tracker, item, "web01", "login",
                            Value::parse(R"({"message": "user alice"})"), 0.1);
  const auto warnings = h.warnings();
  // Both lines are indexed next, so the count has to hold first. Their order matters too: the
  // fixed message, then the detail.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("auth-fail: invalid format string in warning message field"),
            std::string::npos);
  EXPECT_NE(warnings[1].find("auth-fail: field 'sequence' is not in the result; fields: "
                             "alert_hostname, alert_object, rc, elapsed_time, measure, rule_name, "
                             "warning, critical, message"),
            std::string::npos)
      << warnings[1];
}

// A template without an opening brace is not formatted at all, so "}}" stays doubled. Once there
// is an opening brace the whole text is formatted and "{{" becomes "{". Filling is all or nothing:
// "{missing} for {user}" stays untouched even though user is known.
INSTANTIATE_TEST_SUITE_P(
    Table, HitMessage,
    ::testing::Values(
        MessageCase{"plain_text_verbatim", "Login failure", "Login failure", false},
        MessageCase{"no_opening_brace_keeps_double_closing", "closing }} stays", "closing }} stays",
                    false},
        MessageCase{"no_opening_brace_keeps_single_closing", "a } alone", "a } alone", false},
        MessageCase{"groups_and_document_fields", "{user} from {ip} on {alert_hostname}",
                    "alice from 10.0.0.5 on web01", false},
        MessageCase{"record_fields", "rc={rc} measure={measure} rule={rule_name}",
                    "rc=1 measure=1 rule=auth-fail", false},
        MessageCase{"escaped_braces_once_filled", "{{literal}} {user}", "{literal} alice", false},
        MessageCase{"missing_field", "{missing} for {user}", "{missing} for {user}", true},
        MessageCase{"unclosed_brace", "user {user", "user {user", true},
        // A group that took no part is null, which no format spec fits.
        MessageCase{"null_group_with_spec", "port {port:>5}", "port {port:>5}", true},
        MessageCase{"null_group_without_spec", "port {port}", "port None", false}));

struct ObjectCase {
  const char* label;
  const char* alert_object;
  const char* objectname;  // what the worker found
  const char* source;
  const char* object;
  bool warns;
};
void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.label; }

class HitObject : public ::testing::TestWithParam<ObjectCase> {};

// The rule's alert_object can itself be a template. It is filled last, from the finished record,
// so it can use merged fields, extracted groups and even rc_text. A merged alert_object of
// "merged" with the template "{alert_object}!" gives "merged!". If filling fails, the object found
// by the worker stays and one warning is logged.
TEST_P(HitObject, Table) {
  const ObjectCase& c = GetParam();
  Harness h;
  WorkItem item = hit_item(R"({"subaggrs": {"aname": "program"}})");
  item.change_config([&](Value& rule) { rule["alert_object"] = c.alert_object; });
  process_query_result_item(h.config, h.tracker, item, "web01", c.objectname,
                            Value::parse(c.source), 0.1);
  const Value record = h.only_metric();
  EXPECT_EQ(record["alert_object"], c.object);
  EXPECT_TRUE(h.tracker.exists("logquery:auth-fail:web01:" + std::string(c.object)))
      << "state is kept under the final object";
  // A single key shows that the state was not also stored under the object the worker found,
  // before the template replaced it.
  EXPECT_EQ(h.tracker.impl().keys("logquery").size(), 1u);
  h.expect_one_warning_if(c.warns, "auth-fail: invalid format string in service name field");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HitObject,
    ::testing::Values(ObjectCase{"template_replaces_found_object", "{service}-{alert_hostname}",
                                 "sshd", R"({"service": "api"})", "api-web01", false},
                      ObjectCase{"no_brace_keeps_found_object", "login", "sshd",
                                 R"({"service": "api"})", "sshd", false},
                      ObjectCase{"sees_merged_object", "{alert_object}!", "sshd",
                                 R"({"alert_object": "merged"})", "merged!", false},
                      ObjectCase{"sees_extracted_group", "svc-{user}", "sshd",
                                 R"({"message": "user alice from 10.0.0.5"})", "svc-alice", false},
                      ObjectCase{"sees_filled_message", "[{rc_text}]", "sshd", R"({})",
                                 "[failed login on web01]", false},
                      ObjectCase{"missing_field_keeps_found_object", "{nosuch}-x", "sshd", R"({})",
                                 "sshd", true},
                      // Without subaggrs the worker hands over the rule's own template.
                      ObjectCase{"missing_field_keeps_unfilled_template", "{nosuch}", "{nosuch}",
                                 R"({})", "{nosuch}", true}));

struct MissingHitFieldCase {
  const char* label;
  const char* rule_patch;
  const char* source;
};
void PrintTo(const MissingHitFieldCase& c, std::ostream* os) { *os << c.label; }

class HitMissingRuleField : public ::testing::TestWithParam<MissingHitFieldCase> {};

// Counterpart to the extraction rows that leave fields out without harm: here the document has the
// message field and parsing is on, so the removed field is reached and the call throws. Nothing
// may be queued or stored by then.
TEST_P(HitMissingRuleField, ThrowsRuleFieldErrorAndQueuesNothing) {
  const MissingHitFieldCase& c = GetParam();
  Harness h;
  EXPECT_THROW(process_query_result_item(h.config, h.tracker, hit_item(c.rule_patch), "web01",
                                         "login", Value::parse(c.source), 0.1),
               RuleFieldError);
  EXPECT_EQ(h.config.alert_queue.size(), 0u);
  EXPECT_EQ(h.config.metric_queue.size(), 0u);
  EXPECT_TRUE(h.tracker.impl().keys("logquery").empty());
}

// parse_enabled must be present even when parsing isn't wanted, since a missing one throws instead
// of counting as off. The same holds for alert_object, although the caller passes an object of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Table, HitMissingRuleField,
    ::testing::Values(
        MissingHitFieldCase{"parse_enabled", R"({"parse_enabled": null})", R"({"message": "x"})"},
        MissingHitFieldCase{"parse_type_when_enabled", R"({"parse_type": null})",
                            R"({"message": "x"})"},
        MissingHitFieldCase{"parse_field_when_regex", R"({"parse_field": null})",
                            R"({"message": "x"})"},
        MissingHitFieldCase{"parse_expression_when_field_present", R"({"parse_expression": null})",
                            R"({"message": "x"})"},
        MissingHitFieldCase{"warning_message", R"({"messages": {"warning": null}})",
                            R"({"message": "x"})"},
        MissingHitFieldCase{"alert_object", R"({"alert_object": null})", R"({"message": "x"})"},
        MissingHitFieldCase{"name", R"({"name": null})", R"({"message": "x"})"}));

// =================================================================================
// Scriptlets in a process that runs none (tuning.scriptlets false)

struct RefusalCase {
  const char* label;
  const char* rule;
  bool refused;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class ScriptletsRefused : public ::testing::TestWithParam<RefusalCase> {};

// Only query hits run scriptlets, so only a query rule that has them is refused; the
// warning names the rule key and comes once per key in the process, however many runs
// and Configs ask.
TEST_P(ScriptletsRefused, OnlyQueryRulesWithScriptletsWarningOncePerRule) {
  const RefusalCase& c = GetParam();
  // The label makes the item name different for each row. The warning is remembered per name for
  // the life of the process, so a name used twice would find its warning already spent and the
  // check would fail.
  const WorkItem item{std::string("logquery:refusal-") + c.label, Value::parse(c.rule)};
  for (int config = 0; config < 2; ++config) {
    Harness h;
    // The answer must stay the same on each call, because only the warning is limited to once. A
    // caller that got false on the second run would go on to evaluate the hits.
    for (int run = 0; run < 3; ++run) EXPECT_EQ(scriptlets_refused(h.config, item), c.refused);
    // The second pass has a new harness with an empty log, so finding no warning there shows that
    // the memory belongs to the process and not to a Config.
    if (config == 0 && c.refused) {
      h.expect_one_warning_if(true, "Rule " + item.name +
                                        " has scriptlets, which this daemon does not run "
                                        "(tuning.scriptlets is false): its hits are not evaluated "
                                        "and it raises no alerts until its scriptlets are removed");
    } else {
      h.expect_one_warning_if(false, "");
    }
  }
}

// Having the key is what counts, not its content: an empty list and a list with only disabled
// items are both refused. A rule without a type is not treated as a query, so it passes.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptletsRefused,
    ::testing::Values(RefusalCase{"query_with", R"({"type": "query", "scriptlets": []})", true},
                      RefusalCase{"query_with_disabled_items",
                                  R"({"type": "query", "scriptlets": [{"enabled": false}]})", true},
                      RefusalCase{"query_without", R"({"type": "query"})", false},
                      RefusalCase{"aggregate_with", R"({"type": "aggregate", "scriptlets": []})",
                                  false},
                      RefusalCase{"no_type", R"({"scriptlets": []})", false}));

}  // namespace
}  // namespace rookwatchd
