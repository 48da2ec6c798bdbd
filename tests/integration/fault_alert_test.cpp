// The whole daemon against alert receiver faults: a rule whose objects change state
// every pass while the receiver is down, restarted, or closing each connection after one
// record, or no longer reading and then dying; every logged state change must reach the
// receiver, in order per object (once, unless the daemon says it wrote it again).
// A stop with the receiver down keeps every undelivered change in the outbox, and the
// spool_max setting is checked at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "daemon_stack.h"
#include "delivery/outbox.h"
#include "rookwatchd/config.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIndex = "flap-*";

// One search answer: document counts per host for the rule's "hosts" aggregation.
Value counts(int a, int b) {
  return Value{{"status", 200},
               {"body",
                {{"aggregations",
                  {{"hosts",
                    {{"buckets", Value::array({Value{{"key", "flap-a"}, {"doc_count", a}},
                                               Value{{"key", "flap-b"}, {"doc_count", b}}})}}}}}}}};
}

// Successive passes take these in turn: with warning 2 and critical 5 some object
// changes state at every pass (a pass a second in these tests).
Value flapping() { return Value::array({counts(1, 3), counts(6, 3), counts(6, 1), counts(3, 7)}); }

class AlertFaults : public ::testing::Test {
 protected:
  void start_flapping(DaemonStack& stack) {
    stack.search().set_responses(kIndex, flapping());
    stack.put_rule("flap", DaemonStack::aggregate_rule("flap", kIndex));
    stack.start();
  }

  // Holds the counts still, so no more changes come, and waits until every logged
  // change has had time to arrive.
  void settle(DaemonStack& stack) {
    stack.search().set_responses(kIndex, Value::array({counts(1, 1)}));
    ASSERT_TRUE(stack.wait_for_passes(count_passes(stack) + 2, 30s)) << stack.diagnostics();
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (stack.alerts().size() < stack.logged_changes().size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
  }

  // Waits until `done` holds; false at the timeout.
  template <typename Pred>
  static bool wait_until(Pred done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The alerts that had to wait, each said once on standard error.
  static std::size_t count_failed_lines(DaemonStack& stack) {
    std::size_t n = 0;
    for (const std::string& line : stack.daemon().err_lines()) {
      if (line == kCorvaneSendFailed) ++n;
    }
    return n;
  }

  static std::size_t count_passes(DaemonStack& stack) {
    std::size_t n = 0;
    for (const std::string& line : stack.daemon().err_lines()) {
      if (line.find("Pass queued ") != std::string::npos) ++n;
    }
    return n;
  }

  void stop_and_check(DaemonStack& stack) {
    const auto status = stack.stop(SIGINT);
    ASSERT_TRUE(status.has_value()) << stack.diagnostics();
    EXPECT_EQ(*status, 0);
    EXPECT_GE(stack.logged_changes().size(), 4u) << "the rule changed state as planned";
    stack.expect_every_change_alerted_once_in_order();
  }
};

// Down until the rules have changed state five times, the back-off grown past its first
// steps, and then up.
TEST_F(AlertFaults, ReceiverDownWhileRulesChangeState) {
  StackOptions options;
  options.start_receiver = false;
  options.check_interval = 1;
  DaemonStack stack(options);
  start_flapping(stack);
  ASSERT_TRUE(
      stack.wait_for_log("Alert delivery to .* failed: connect: connection refused", 1, 30s))
      << stack.diagnostics();
  EXPECT_TRUE(wait_until([&] { return stack.logged_changes().size() >= 5; }, 60s))
      << stack.diagnostics();
  const std::size_t changes_while_down = stack.logged_changes().size();
  EXPECT_GE(changes_while_down, 5u);
  stack.receiver().start();
  settle(stack);
  EXPECT_GE(stack.alerts().size(), changes_while_down);
  // Each alert that had to wait said so once on standard error, on a line of its own.
  EXPECT_GE(count_failed_lines(stack), changes_while_down);
  stop_and_check(stack);
}

TEST_F(AlertFaults, ReceiverRestartedWhileRulesChangeState) {
  StackOptions options;
  options.check_interval = 1;
  DaemonStack stack(options);
  start_flapping(stack);
  ASSERT_TRUE(stack.wait_for_alerts(3, 30s)) << stack.diagnostics();
  const std::size_t waited_before = count_failed_lines(stack);
  stack.receiver().stop();
  // Back once two changes had to wait for it.
  ASSERT_TRUE(wait_until([&] { return count_failed_lines(stack) >= waited_before + 2; }, 60s))
      << stack.diagnostics();
  stack.receiver().start();
  ASSERT_TRUE(stack.wait_for_passes(count_passes(stack) + 3, 30s)) << stack.diagnostics();
  settle(stack);
  stop_and_check(stack);
}

TEST_F(AlertFaults, ReceiverClosingAfterEveryRecord) {
  StackOptions options;
  options.receiver_close_after = 1;
  options.check_interval = 1;
  DaemonStack stack(options);
  start_flapping(stack);
  ASSERT_TRUE(stack.wait_for_passes(6, 60s)) << stack.diagnostics();
  settle(stack);
  stop_and_check(stack);
}

// A receiver that stops reading and then dies loses what its kernel held: every change
// still arrives once it is back, each object's in order; what comes twice is at most
// what the daemon wrote again, and it says so once per connection.
TEST_F(AlertFaults, ReceiverThatStopsReadingAndDiesGetsEveryChangeWhenBack) {
  StackOptions options;
  options.receiver_stall_after = 2;
  options.receiver_rcvbuf = 4096;
  options.check_interval = 1;
  DaemonStack stack(options);
  start_flapping(stack);
  ASSERT_TRUE(stack.wait_for_alerts(2, 30s)) << stack.diagnostics();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (stack.logged_changes().size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(stack.logged_changes().size(), 6u) << stack.diagnostics();
  stack.receiver().set_stall_after(0);
  stack.receiver().stop();
  stack.receiver().start();
  settle(stack);
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);

  const std::regex resending(
      "reset the connection after [0-9]+ records; ([0-9]+) not proven read "
      "go again first on the next connection");
  std::size_t resent = 0;
  std::size_t lines = 0;
  for (const std::string& line : stack.daemon().err_lines()) {
    std::smatch m;
    if (std::regex_search(line, m, resending)) {
      resent += std::stoul(m[1].str());
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1u) << stack.diagnostics();
  EXPECT_GT(resent, 0u);
  std::size_t repeated = 0;
  stack.expect_every_change_alerted_in_order(resent, &repeated);
  EXPECT_LE(repeated, resent);
  RecordProperty("repeated", static_cast<int>(repeated));
  RecordProperty("resent", static_cast<int>(resent));
}

// A stop with the receiver down: every state change, undelivered, is in the outbox in
// order, with times from the run, ready for the next start.
TEST_F(AlertFaults, StopWithTheReceiverDownKeepsEveryChangeInTheOutbox) {
  StackOptions options;
  options.start_receiver = false;
  options.check_interval = 1;
  DaemonStack stack(options);
  const long long started = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  start_flapping(stack);
  ASSERT_TRUE(stack.wait_for_passes(4, 60s)) << stack.diagnostics();
  // No rule, no work: nothing changes while the daemon stops.
  stack.delete_rule("flap");
  ASSERT_TRUE(stack.wait_for_passes(count_passes(stack) + 2, 30s)) << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  const long long stopped = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();

  RedisStoreOptions state;
  state.host = stack.state_redis().host();
  state.port = stack.state_redis().port();
  state.prefix = DaemonStack::kStatePrefix;
  std::vector<std::string> problems;
  const std::vector<PendingEvent> kept = Outbox(state).take(&problems);
  EXPECT_TRUE(problems.empty());
  std::vector<std::string> logged;
  for (const LoggedChange& c : stack.logged_changes()) {
    logged.push_back(c.objid + " " + std::to_string(c.rc));
  }
  std::vector<std::string> in_outbox;
  for (const PendingEvent& p : kept) {
    in_outbox.push_back(p.key + ":" + p.event.hostname() + ":" + p.event.objectname() + " " +
                        std::to_string(p.event.rc()));
    EXPECT_GE(p.event.timestamp(), started);
    EXPECT_LE(p.event.timestamp(), stopped);
  }
  EXPECT_GE(logged.size(), 4u);
  EXPECT_EQ(in_outbox, logged);
  EXPECT_TRUE(stack.alerts().empty());
}

// alerting.spool_max: how many undelivered alerts wait, 0 for none.
struct SpoolSettingCase {
  const char* name;
  Value value;
  bool accepted;
};

void PrintTo(const SpoolSettingCase& c, std::ostream* os) { *os << c.name; }

class AlertSpoolSetting : public ::testing::TestWithParam<SpoolSettingCase> {};

TEST_P(AlertSpoolSetting, IsAWholeNumberFromZeroToAMillion) {
  const SpoolSettingCase& c = GetParam();
  Value document = Value{
      {"check_store", {{"host", "127.0.0.1"}, {"prefix", "rw"}}},
      {"state_store", {{"host", "127.0.0.1"}, {"prefix", "st"}}},
      {"alerting", {{"host", "127.0.0.1"}, {"ssl_cert", "c.pem"}, {"ssl_key", "k.pem"}}},
      {"metrics", {{"host", "127.0.0.1"}, {"port", 8086}, {"dbname", "m"}, {"write_uri", "/w"}}},
      {"elasticsearch", {{"hostname", "127.0.0.1"}, {"timestamp_field", "@timestamp"}}},
  };
  document["alerting"]["spool_max"] = c.value;
  if (c.accepted) {
    EXPECT_NO_THROW(validate_config(document));
    return;
  }
  try {
    validate_config(document);
    ADD_FAILURE() << "accepted";
  } catch (const StartupError& e) {
    EXPECT_STREQ(e.what(),
                 "configuration: 'alerting.spool_max' must be a whole number from 0 to 1000000");
  }
}

INSTANTIATE_TEST_SUITE_P(Values, AlertSpoolSetting,
                         ::testing::Values(SpoolSettingCase{"Zero", 0, true},
                                           SpoolSettingCase{"Default", 10000, true},
                                           SpoolSettingCase{"WholeFraction", 5.0, true},
                                           SpoolSettingCase{"Largest", 1000000, true},
                                           SpoolSettingCase{"Negative", -1, false},
                                           SpoolSettingCase{"Fraction", 1.5, false},
                                           SpoolSettingCase{"TooLarge", 1000001, false},
                                           SpoolSettingCase{"Text", "100", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace rookwatchd::testing
