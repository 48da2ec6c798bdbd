// Failing rules and a failing search service as the receiver, the status command, the
// status endpoint and the state store see them, in both error_alerts modes: every_run
// sends each failed search's error result; on_change tracks one error object per rule
// (alerted when it appears or changes, removed with an rc 0 alert when the search works
// again) and one search-service object while every search of a pass fails for the
// service's reasons.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "daemon_stack.h"
#include "free_port.h"
#include "stores/store_redis.h"
#include "temp_dir.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kArrival = 60s;

const Value kHealthy = {{"status", 200},
                        {"body", {{"aggregations", {{"hosts", {{"buckets", Value::array()}}}}}}}};

std::string get(const std::string& url) {
  return run_shell("curl -s -g --max-time 10 " + shell_quote(url));
}

std::vector<ReceivedAlert> daemon_alerts(const DaemonStack& stack) {
  std::vector<ReceivedAlert> out;
  for (const ReceivedAlert& a : stack.alerts()) {
    if (a.host == "rookwatchd") out.push_back(a);
  }
  return out;
}

std::string describe(const std::vector<ReceivedAlert>& alerts) {
  std::string text;
  for (const ReceivedAlert& a : alerts) {
    text += std::to_string(a.rc) + " " + a.object + " (" + a.data + ")\n";
  }
  return text;
}

// A stack whose daemon tracks rule errors on change.
StackOptions on_change(int check_interval, int workers) {
  StackOptions options;
  options.check_interval = check_interval;
  options.workers = workers;
  options.config_patch = Value{{"alerting", {{"error_alerts", "on_change"}}}};
  return options;
}

// ---------------------------------------------------------------------------------
// Each kind of failure, three failing passes and then healthy ones, in both modes

struct KindCase {
  const char* name;
  Value failing;       // the search double's response for the failing rule's index
  unsigned rc;         // the error result's rc
  const char* reason;  // rookwatchd_rule_failing's reason label
  const char* cause;   // a regular expression the on_change rc_text matches after the key
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

const std::vector<KindCase>& kind_cases() {
  static const std::vector<KindCase> cases = {
      {"NotFound",
       {{"status", 404}, {"sample", "error-404-index-not-found.json"}},
       404,
       "status",
       "search answered 404 index_not_found_exception: no such index \\[current-datetime\\]"},
      {"Unavailable",
       {{"status", 503}, {"sample", "error-503-no-shard-available.json"}},
       503,
       "status",
       "search answered 503 no_shard_available_action_exception: .*"},
      {"Timeout",
       {{"status", 200}, {"body", Value::object()}, {"delay", 2.5}},
       504,
       "timeout",
       "no answer within 1 s"},
      {"EmptyReply", {{"drop", "close"}}, 502, "transport", "search failed: .*Empty reply.*"},
      {"NotJson",
       {{"status", 200}, {"body", "<html>502 Bad Gateway</html>"}},
       502,
       "shape",
       "search answered 200 but .*not JSON.*"},
      {"NoAggregation",
       {{"status", 200}, {"body", {{"aggregations", Value::object()}}}},
       502,
       "shape",
       "search answered 200 but the response has no aggregation 'hosts'"},
  };
  return cases;
}

class RuleErrorKinds
    : public ::testing::TestWithParam<std::tuple<KindCase, const char* /* error_alerts */>> {};

TEST_P(RuleErrorKinds, ReachTheReceiverAsTheModeSaysAndShowWhereOperatorsLook) {
  const auto& [c, mode] = GetParam();
  const bool on_change = std::string(mode) == "on_change";
  const int port = free_port();
  StackOptions options;
  // A pass a second; the search that times out after 1 s gets passes of 2 s, so that it
  // ends before the next pass begins.
  options.check_interval = c.rc == 504 ? 2 : 1;
  options.config_patch = Value{{"status", {{"host", "127.0.0.1"}, {"port", port}}},
                               {"alerting", {{"error_alerts", mode}}},
                               {"elasticsearch", {{"timeout", 1}}}};
  DaemonStack stack(options);
  // The failing rule's first three searches fail, the rest answer; a second rule answers
  // every time, so that no pass is a search-service outage.
  Value turns = Value::array({c.failing, c.failing, c.failing});
  for (int i = 0; i < 50; ++i) turns.push_back(kHealthy);
  stack.search().set_responses("bad-*", turns);
  stack.search().set_response("good-*", 200, kHealthy["body"].dump());
  stack.put_rule("bad", DaemonStack::aggregate_rule("bad", "bad-*"));
  stack.put_rule("good", DaemonStack::aggregate_rule("good", "good-*"));
  stack.start();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // While the rule fails: named in the metrics (and, on_change, stored and listed).
  ASSERT_TRUE(
      stack.wait_for_log("Search for rule logquery:bad|Query timeout occurred for rule "
                         "logquery:bad",
                         1, kArrival))
      << stack.diagnostics();
  const std::string series =
      std::string("rookwatchd_rule_failing{rule=\"logquery:bad\",reason=\"") + c.reason + "\"} 1";
  std::string metrics;
  for (int i = 0; i < 40 && metrics.find(series) == std::string::npos; ++i) {
    std::this_thread::sleep_for(250ms);
    metrics = get(base + "/metrics");
  }
  EXPECT_NE(metrics.find(series), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("rookwatchd_rule_failing{rule=\"logquery:good\""), std::string::npos);
  if (c.rc == 404) {
    EXPECT_TRUE(stack.wait_for_log(
        "\\[WARNING\\] rookwatchd - Search for rule logquery:bad answered 404 for index bad-\\*", 1,
        1s))
        << stack.diagnostics();
  }
  if (on_change) {
    const std::string objid = "logquery:bad:rookwatchd:bad";
    ASSERT_TRUE(stack.wait_for_log(objid + " state changed\\(1st\\) rc=" + std::to_string(c.rc), 1,
                                   kArrival))
        << stack.diagnostics();
    const Value objects = Value::parse(get(base + "/api/objects"));
    bool listed = false;
    for (const Value& o : objects.value("objects", Value::array())) {
      if (o.value("id", "") == objid) {
        listed = true;
        EXPECT_EQ(o.value("severity", ""), "ERROR") << o.dump();
      }
    }
    EXPECT_TRUE(listed) << objects.dump();
    TempDir dir;
    const std::string file = dir.write("rookwatchd.json", stack.config().dump());
    const std::string table =
        run_shell(std::string(ROOKWATCHD_BINARY) + " status --config " + shell_quote(file));
    EXPECT_TRUE(std::regex_search(table, std::regex("ERROR.*logquery:bad"))) << table;
  }

  // Three failing passes, then the rule answers: wait for two healthy passes after.
  ASSERT_TRUE(stack.wait_for_log("Search verdict of pass [0-9]+: ", 6, kArrival))
      << stack.diagnostics();
  // A rule that works again has no failing series.
  metrics = get(base + "/metrics");
  EXPECT_EQ(metrics.find("rookwatchd_rule_failing{rule=\"logquery:bad\""), std::string::npos)
      << metrics;
  ASSERT_TRUE(stack.stop().has_value()) << stack.diagnostics();

  const std::vector<ReceivedAlert> alerts = daemon_alerts(stack);
  if (on_change) {
    ASSERT_EQ(alerts.size(), 2u) << describe(alerts);
    EXPECT_EQ(alerts[0].rc, c.rc);
    EXPECT_EQ(alerts[0].object, "bad");
    EXPECT_TRUE(
        std::regex_match(alerts[0].data, std::regex("logquery:bad: " + std::string(c.cause))))
        << alerts[0].data;
    EXPECT_EQ(alerts[1].rc, 0u);
    EXPECT_EQ(alerts[1].object, "bad");
    EXPECT_EQ(alerts[1].data, "logquery:bad: search works again");
    EXPECT_TRUE(stack.state_records().empty());
  } else {
    // One error record per failing run, as ever, and nothing stored. (libcurl repeats a
    // request whose reused connection closed empty, which takes a second of the
    // double's turns: the runs are counted from the log.)
    static const std::regex failed_run(
        "Search for rule logquery:bad (failed:|answered)|Query timeout occurred for rule "
        "logquery:bad");
    size_t runs = 0;
    for (const std::string& line : stack.daemon().err_lines()) {
      runs += std::regex_search(line, failed_run) ? 1 : 0;
    }
    EXPECT_GE(runs, 2u);
    ASSERT_EQ(alerts.size(), runs) << describe(alerts);
    for (const ReceivedAlert& a : alerts) {
      EXPECT_EQ(a.rc, c.rc);
      EXPECT_EQ(a.object, "rookwatchd");
    }
    EXPECT_TRUE(stack.state_records().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RuleErrorKinds,
                         ::testing::Combine(::testing::ValuesIn(kind_cases()),
                                            ::testing::Values("every_run", "on_change")),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) + "_" +
                                  std::get<1>(param_info.param);
                         });

// ---------------------------------------------------------------------------------
// A search service that is down: one alert for it, none per rule

constexpr int kManyRules = 200;

// A pass's verdict as the daemon logs it: every search failed, or none. (Passes of many
// rules may overlap, so a pass need not have run every rule.)
const std::string kAllFailed = "Search verdict of pass [0-9]+: ([1-9][0-9]*) of \\1 searches";
const std::string kNoneFailed = "Search verdict of pass [0-9]+: 0 of ";

TEST(SearchServiceOutage, IsOneAlertAndItsRecoveryNotOnePerRuleEvenWhenItFlaps) {
  DaemonStack stack(on_change(1, 4));
  const auto serve = [&] { stack.search().set_response("logs-*", 200, kHealthy["body"].dump()); };
  serve();
  for (int i = 0; i < kManyRules; ++i) {
    stack.put_rule("r" + std::to_string(i),
                   DaemonStack::aggregate_rule("r" + std::to_string(i), "logs-*"));
  }
  stack.start();
  size_t healthy = 1;
  size_t down = 0;
  ASSERT_TRUE(stack.wait_for_log(kNoneFailed, healthy, kArrival)) << stack.diagnostics();
  // Down for three passes, back, down for one, back.
  for (const int passes : {3, 1}) {
    stack.search().stop();
    down += static_cast<size_t>(passes);
    ASSERT_TRUE(stack.wait_for_log(kAllFailed, down, kArrival)) << stack.diagnostics();
    stack.search().start();
    serve();
    ASSERT_TRUE(stack.wait_for_log(kNoneFailed, ++healthy, kArrival)) << stack.diagnostics();
  }
  ASSERT_TRUE(stack.stop().has_value()) << stack.diagnostics();

  const std::vector<ReceivedAlert> alerts = daemon_alerts(stack);
  ASSERT_EQ(alerts.size(), 4u) << describe(alerts);
  for (size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(alerts[i].object, "search-service");
    EXPECT_EQ(alerts[i].rc, i % 2 == 0 ? 503u : 0u);
  }
  EXPECT_TRUE(std::regex_search(alerts[0].data,
                                std::regex("^Search service http://.* is down: all [0-9]+ searches "
                                           "of the last pass failed, most with: .+")))
      << alerts[0].data;
  EXPECT_TRUE(
      std::regex_search(alerts[1].data, std::regex("^Search service http://.* answers again")))
      << alerts[1].data;
  EXPECT_TRUE(stack.state_records().empty());
  RedisStore store(stack.state_store_options());
  EXPECT_EQ(store.exists("rookwatchd:search-service"), 0);
}

TEST(SearchServiceOutage, AServiceThatFailsHalfTheRulesIsTrackedRuleByRule) {
  DaemonStack stack(on_change(1, 4));
  stack.search().set_response("logs-*", 200, kHealthy["body"].dump());
  stack.search().set_response("shards-*", 503, read_sample("error-503-no-shard-available.json"));
  for (int i = 0; i < kManyRules; ++i) {
    const std::string name = "r" + std::to_string(i);
    stack.put_rule(name, DaemonStack::aggregate_rule(name, i % 2 == 0 ? "logs-*" : "shards-*"));
  }
  stack.start();
  // Each failing rule becomes its own error object (after its second failing pass).
  ASSERT_TRUE(stack.wait_for_log(":rookwatchd:r[0-9]+ state changed\\(1st\\) rc=503",
                                 kManyRules / 2, kArrival))
      << stack.diagnostics();
  stack.search().set_response("shards-*", 200, kHealthy["body"].dump());
  ASSERT_TRUE(stack.wait_for_log(":rookwatchd:r[0-9]+ state changed rc=0 \\(search works again\\)",
                                 kManyRules / 2, kArrival))
      << stack.diagnostics();
  ASSERT_TRUE(stack.stop().has_value()) << stack.diagnostics();

  std::map<std::string, std::vector<unsigned>> by_object;
  for (const ReceivedAlert& a : daemon_alerts(stack)) by_object[a.object].push_back(a.rc);
  EXPECT_EQ(by_object.count("search-service"), 0u);
  EXPECT_EQ(by_object.size(), static_cast<size_t>(kManyRules / 2));
  for (const auto& [object, rcs] : by_object) {
    EXPECT_EQ(rcs, (std::vector<unsigned>{503, 0})) << object;
  }
  stack.expect_every_change_alerted_once_in_order();
}

// ---------------------------------------------------------------------------------
// A disabled or deleted rule's error object goes at once, with an rc 0 alert saying so

TEST(RuleErrorObject, OfADisabledOrDeletedRuleIsRemovedWithAnAlertSayingSo) {
  StackOptions options = on_change(1, 2);
  options.expiry_feed_interval = 1;
  DaemonStack stack(options);
  stack.search().set_response("good-*", 200, kHealthy["body"].dump());
  stack.put_rule("good", DaemonStack::aggregate_rule("good", "good-*"));
  stack.put_rule("off", DaemonStack::aggregate_rule("off", "missing-*"));    // 404
  stack.put_rule("gone", DaemonStack::aggregate_rule("gone", "missing-*"));  // 404
  stack.start();
  for (const char* name : {"off", "gone"}) {
    ASSERT_TRUE(stack.wait_for_log(
        std::string("logquery:") + name + ":rookwatchd:" + name + " state changed\\(1st\\) rc=404",
        1, kArrival))
        << stack.diagnostics();
  }
  Value off = DaemonStack::aggregate_rule("off", "missing-*");
  off["enabled"] = false;
  stack.put_rule("off", off);
  stack.delete_rule("gone");
  for (const char* name : {"off", "gone"}) {
    ASSERT_TRUE(stack.wait_for_log(
        std::string("logquery:") + name + ":rookwatchd:" + name + " state changed rc=0", 1,
        kArrival))
        << stack.diagnostics();
  }
  ASSERT_TRUE(stack.stop().has_value()) << stack.diagnostics();
  std::map<std::string, std::vector<std::string>> texts;
  for (const ReceivedAlert& a : daemon_alerts(stack)) {
    texts[a.object].push_back(std::to_string(a.rc) + " " + a.data);
  }
  EXPECT_EQ(texts["off"].back(), "0 logquery:off: rule disabled, its search no longer runs");
  EXPECT_EQ(texts["gone"].back(), "0 logquery:gone: rule removed from the check store");
  EXPECT_TRUE(stack.state_records().empty());
}

// ---------------------------------------------------------------------------------
// A bad object fails itself, not its rule's expiry

TEST(BadObject, KeepsItsOwnStateWhileTheRulesIdleObjectsExpire) {
  StackOptions options;
  options.check_interval = 1;
  options.expiry_feed_interval = 1;
  DaemonStack stack(options);
  // Every answer has one bucket, for TX, whose state key is a Redis hash: its result
  // fails at every run. MO and AL were seen long ago and are silent now.
  stack.search().set_response(
      "logs-*", 200,
      Value{{"aggregations", {{"hosts", {{"buckets", {{{"key", "TX"}, {"doc_count", 1}}}}}}}}}
          .dump());
  stack.put_rule("r", DaemonStack::aggregate_rule("r", "logs-*"));
  stack.state_redis().cli({"HSET", "st:logquery:r:TX:r", "f", "v"});
  for (const char* host : {"MO", "AL"}) {
    stack.seed_state(
        std::string("logquery:r:") + host + ":r",
        Value{{"alert_hostname", host}, {"alert_object", "r"}, {"rc", 1}, {"rc_text", "3 on host"}},
        1000);
  }
  stack.start();
  ASSERT_TRUE(stack.wait_for_log("Expiring objid logquery:r:MO:r", 1, kArrival))
      << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_log("Expiring objid logquery:r:AL:r", 1, 5s)) << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_log("Rule logquery:r failed for host TX object r: ", 2, 10s))
      << stack.diagnostics();
  ASSERT_TRUE(stack.stop().has_value()) << stack.diagnostics();
  EXPECT_EQ(stack.state_redis().cli({"TYPE", "st:logquery:r:TX:r"}), "hash");
  for (const std::string& line : stack.daemon().err_lines()) {
    EXPECT_EQ(line.find("postponed"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace rookwatchd::testing
