// Stopping the whole daemon: SIGINT and SIGTERM deliver what the last runs found, and
// the process ends within its grace period whatever hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "daemon_stack.h"
#include "stores/store_redis.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

// A terms sample whose three buckets (electronic 6, rock 3, jazz 2) give one object of
// each severity; `name` keeps the objects of different rules apart.
Value genre_rule(const std::string& name) {
  Value rule = DaemonStack::aggregate_rule(name, name);
  rule["aggrs"]["aname"] = "genres";
  return rule;
}

struct StopCase {
  const char* label;
  int signal;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StopWithSearchesInFlight : public ::testing::TestWithParam<StopCase> {};

// Every worker is inside a search when the signal comes: the runs finish, their state is
// recorded, and every change is alerted before the process ends with status 0.
TEST_P(StopWithSearchesInFlight, RunsFinishAndTheirAlertsArrive) {
  StackOptions options;
  options.workers = 4;
  DaemonStack stack(options);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "slow" + std::to_string(i);
    stack.search().set_sample(name, "terms-agg-8x.json", 3.0);
    stack.put_rule(name, genre_rule(name));
  }
  stack.start();
  ASSERT_TRUE(stack.wait_for_log("elasticsearch query=", 4, 30s)) << stack.diagnostics();

  const auto status = stack.stop(GetParam().signal, 30s);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0) << stack.diagnostics();
  EXPECT_EQ(stack.state_records().size(), 12u) << stack.diagnostics();
  EXPECT_EQ(stack.alerts().size(), 12u) << stack.diagnostics();
  stack.expect_every_change_alerted_once_in_order();
  const std::string log = stack.diagnostics();
  EXPECT_NE(log.find("Waiting for all threads to exit"), std::string::npos);
  EXPECT_NE(log.find("Daemon shutting down"), std::string::npos);
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWithSearchesInFlight,
                         ::testing::Values(StopCase{"SIGINT", SIGINT},
                                           StopCase{"SIGTERM", SIGTERM}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

// What never ends is left behind, named, and the process still ends within the grace
// period with status 0.
struct HangCase {
  const char* label;
  bool endless_scriptlet;  // else: a search that answers after a minute
};
void PrintTo(const HangCase& c, std::ostream* os) { *os << c.label; }

class StopWithAHungWorker : public ::testing::TestWithParam<HangCase> {};

TEST_P(StopWithAHungWorker, IsAbandonedAndTheProcessEnds) {
  StackOptions options;
  options.workers = 1;
  // No scriptlet time limit: the scriptlet is a hang nothing else ends.
  options.config_patch =
      Value::parse(R"({"elasticsearch": {"timeout": 120}, "tuning": {"scriptlet_timeout": 0}})");
  DaemonStack stack(options);
  Value rule = Value{{"name", "stuck"},
                     {"type", "query"},
                     {"index", "stuck"},
                     {"query", "*"},
                     {"searchtime", "-15m"},
                     {"alert_object", "o"},
                     {"warning", 0},
                     {"critical", 0},
                     {"parse_enabled", 0},
                     {"aggrs", {{"aname", "host"}}},
                     {"messages", {{"warning", "hit on {alert_hostname}"}}}};
  if (GetParam().endless_scriptlet) {
    stack.search().set_sample("stuck", "hits-8x.json");
    rule["scriptlets"] = Value::array(
        {Value{{"name", "spin"}, {"enabled", true}, {"scriptlet", "while True:\n    pass"}}});
  } else {
    stack.search().set_sample("stuck", "hits-8x.json", 60.0);
  }
  stack.put_rule("stuck", rule);
  stack.start();
  ASSERT_TRUE(stack.wait_for_log("elasticsearch query=", 1, 30s)) << stack.diagnostics();
  if (GetParam().endless_scriptlet) std::this_thread::sleep_for(1s);

  const auto signalled = std::chrono::steady_clock::now();
  const auto status = stack.stop(SIGTERM, 40s);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0) << stack.diagnostics();
  // Generous: the bound is 20 s; this only proves the stop does not wait for the hang.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
  EXPECT_NE(stack.diagnostics().find(
                "[ERROR] rookwatchd - Worker thread 1 did not stop within 12 seconds of the "
                "stop signal; abandoned"),
            std::string::npos)
      << stack.diagnostics();
  EXPECT_NE(stack.diagnostics().find("Daemon shutting down"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Hangs, StopWithAHungWorker,
                         ::testing::Values(HangCase{"EndlessScriptlet", true},
                                           HangCase{"SearchThatNeverAnswers", false}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

// A rule whose scriptlet never ends no longer takes the daemon's only worker: each of
// its runs is stopped at the limit, the healthy rule beside it runs and alerts at every
// pass, and the stop is orderly, nothing abandoned.
TEST(EndlessScriptletRule, IsStoppedAtTheLimitBesideAHealthyRuleAndTheStopIsOrderly) {
  StackOptions options;
  options.workers = 1;
  options.config_patch = Value::parse(R"({"tuning": {"scriptlet_timeout": 1}})");
  DaemonStack stack(options);
  stack.search().set_sample("spin", "hits-8x.json");
  stack.search().set_sample("healthy", "hits-8x.json");
  Value spin = DaemonStack::query_rule("spin", "spin");
  spin["scriptlets"] = Value::array(
      {Value{{"name", "forever"}, {"enabled", true}, {"scriptlet", "while True:\n    pass"}}});
  stack.put_rule("spin", spin);
  // Its rc flips at every run, so every pass changes its state and alerts.
  Value healthy = DaemonStack::query_rule("healthy", "healthy");
  healthy["critical"] = 2;
  healthy["scriptlets"] = Value::array({Value{{"name", "flip"},
                                              {"enabled", true},
                                              {"scriptlet",
                                               "import sys\nn = getattr(sys, 'rw_flips', 0) + "
                                               "1\nsys.rw_flips = n\nrecord['rc'] = 1 + n % 2"}}});
  stack.put_rule("healthy", healthy);
  stack.start();

  ASSERT_TRUE(stack.wait_for_log("spin: scriptlet forever stopped after 1 s", 3, 30s))
      << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_log("logquery:healthy:.* state changed", 3, 30s))
      << stack.diagnostics();

  const auto signalled = std::chrono::steady_clock::now();
  const auto status = stack.stop(SIGINT, 30s);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0) << stack.diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s) << stack.diagnostics();
  const std::string log = stack.diagnostics();
  EXPECT_EQ(log.find("abandoned"), std::string::npos) << log;
  EXPECT_NE(log.find("Daemon shutting down"), std::string::npos) << log;
  std::size_t healthy_alerts = 0;
  for (const ReceivedAlert& alert : stack.alerts()) healthy_alerts += alert.object == "healthy";
  EXPECT_GE(healthy_alerts, 3u) << log;
  stack.expect_every_change_alerted_once_in_order();
}

// SIGHUP reloads the configuration: a valid file sets the log threshold at once and the
// rest at the next pass, when the threads stop in order and start again with it (here:
// more workers, and the state store moved to another Redis, which the daemon then
// writes to); a file start-up would refuse is logged and the running configuration
// stays; the daemon goes on throughout and still stops in order.
TEST(Reload, SighupAppliesTheNewConfigurationAtTheNextPassAndRefusesABadFile) {
  StackOptions options;
  options.separate_state_store = true;
  DaemonStack stack(options);
  stack.search().set_sample("g", "terms-agg-8x.json");
  stack.put_rule("g", genre_rule("g"));
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, 30s)) << stack.diagnostics();

  Value changed = stack.config();
  changed["logging"]["level"] = "INFO";
  changed["tuning"]["worker_threads"] = 3;
  changed["state_store"]["host"] = stack.check_redis().host();
  stack.rewrite_config_file(changed.dump());
  stack.daemon().send_signal(SIGHUP);
  ASSERT_TRUE(stack.wait_for_log(
      "\\[INFO\\] rookwatchd - Configuration reloaded: applied the log threshold info; takes "
      "effect at the next pass: state_store.host, tuning.worker_threads$",
      1, 10s))
      << stack.diagnostics();
  ASSERT_TRUE(
      stack.wait_for_log("Applying the reloaded configuration: stopping the threads in "
                         "order, then starting them with it$",
                         1, 10s))
      << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_log("Starting 3 worker threads$", 1, 20s)) << stack.diagnostics();
  const size_t reloaded_at = stack.daemon().err_lines().size();
  // The new state store knows none of the objects: they are new there, stored and
  // alerted again.
  ASSERT_TRUE(stack.wait_for_alerts(6, 30s)) << stack.diagnostics();
  EXPECT_FALSE(stack.daemon().wait_exit(0ms).has_value()) << "the process itself goes on";
  RedisStoreOptions moved = stack.state_store_options();
  moved.host = stack.check_redis().host();
  EXPECT_EQ(RedisStore(moved).keys("logquery").size(), 3u) << stack.diagnostics();

  stack.rewrite_config_file("{ not json");
  stack.daemon().send_signal(SIGHUP);
  ASSERT_TRUE(stack.wait_for_log(
      "\\[ERROR\\] rookwatchd - Configuration reload refused, the running configuration "
      "stays: .*rookwatchd.json",
      1, 10s))
      << stack.diagnostics();
  const size_t passes = stack.daemon().err_lines().size();
  ASSERT_TRUE(stack.wait_for_log("Pass done", 2, 20s)) << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  const std::vector<std::string> lines = stack.daemon().err_lines();
  EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(passes), lines.end(),
                          [](const std::string& l) {
                            return l.find("Applying the reloaded") != std::string::npos;
                          }),
            0)
      << "a refused file restarts nothing";
  for (size_t i = reloaded_at; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("[DEBUG]"), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace rookwatchd::testing
