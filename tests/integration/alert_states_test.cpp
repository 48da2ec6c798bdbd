// The alert state machine through the whole daemon: the search double answers one scripted
// measure per pass, the daemon runs against a real Redis and sends to the TLS receiver, and
// the records the receiver got are compared, pass by pass.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon_stack.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

// A terms answer with one bucket: host db01, its count the pass's measure.
Value answer(long long measure) {
  Value bucket{{"key", "db01"}, {"doc_count", measure}};
  Value body{{"aggregations", {{"hosts", {{"buckets", Value::array({bucket})}}}}}};
  return Value{{"status", 200}, {"body", body}};
}

Value rule_with(const char* members) {
  Value rule = DaemonStack::aggregate_rule("logins", "auth-*");
  rule["warning"] = 10;
  rule["critical"] = 100;
  rule.update(Value::parse(members));
  return rule;
}

struct Case {
  const char* name;
  const char* members;
  std::vector<long long> measures;
  std::vector<unsigned> rcs;  // the records the receiver gets, in order
  bool restart = false;       // the daemon stopped and started again halfway
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AlertStates : public ::testing::TestWithParam<Case> {};

TEST_P(AlertStates, ReceiverGetsWhatTheMembersSay) {
  const Case& c = GetParam();
  StackOptions options;
  options.check_interval = 1;
  options.workers = 1;
  DaemonStack stack(options);
  // The last measure goes on after the script, so late passes change nothing.
  Value turns = Value::array();
  for (const long long m : c.measures) turns.push_back(answer(m));
  for (int i = 0; i < 40; ++i) turns.push_back(answer(c.measures.back()));
  stack.search().set_responses("auth-*", turns);
  stack.put_rule("logins", rule_with(c.members));

  const auto searched = [&stack] { return stack.search().requests().size(); };
  const auto wait_for_searches = [&](std::size_t n) {
    for (int i = 0; i < 200 && searched() < n; ++i) std::this_thread::sleep_for(50ms);
    return searched() >= n;
  };
  const std::size_t total = c.measures.size() + 2;
  stack.start();
  if (c.restart) {
    const std::size_t half = 2;
    ASSERT_TRUE(wait_for_searches(half)) << stack.diagnostics();
    // The double keeps its place in the script: the next start takes the next answer.
    ASSERT_EQ(stack.restart(), 0);
  }
  ASSERT_TRUE(wait_for_searches(total)) << stack.diagnostics();
  ASSERT_EQ(stack.stop(), 0);

  std::vector<unsigned> rcs;
  for (const ReceivedAlert& a : stack.alerts()) {
    EXPECT_EQ(a.host, "db01");
    rcs.push_back(a.rc);
  }
  EXPECT_EQ(rcs, c.rcs) << stack.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Members, AlertStates,
    ::testing::Values(
        // The first sighting is a record of its own (rc 0 here), as for every rule.
        Case{"DirectionBelow",
             R"({"direction": "below", "warning": 10, "critical": 2})",
             {50, 40, 5, 1, 45},
             {0, 1, 2, 0}},
        Case{"Pending3", R"({"pending": 3})", {11, 11, 9, 11, 11, 11}, {1}},
        Case{"WarningRecover8", R"({"warning_recover": 8})", {12, 9, 9, 7}, {1, 0}},
        // Stopped after the second search: the third completes the pending run only when
        // the first two were kept in the stored record.
        Case{"Pending3AcrossARestart", R"({"pending": 3})", {11, 11, 11, 5, 5, 5}, {1, 0}, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Alternating measures: the changes until the share passes high, one flapping record,
// nothing while it flaps, then the true state once the alternation has stopped.
TEST(AlertStatesFlapping, OneRecordThenTheTrueStateOnce) {
  StackOptions options;
  options.check_interval = 1;
  options.workers = 1;
  DaemonStack stack(options);
  Value turns = Value::array();
  for (int i = 0; i < 10; ++i) turns.push_back(answer(i % 2 == 0 ? 12 : 5));
  for (int i = 0; i < 40; ++i) turns.push_back(answer(5));
  stack.search().set_responses("auth-*", turns);
  stack.put_rule("logins", rule_with(R"({"flapping": {"window": 6, "high": 0.5, "low": 0.2}})"));
  stack.start();
  for (int i = 0; i < 400 && stack.search().requests().size() < 19; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(stack.stop(), 0);

  const std::vector<ReceivedAlert> got = stack.alerts();
  std::string seen;
  std::size_t flapping = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    seen += std::to_string(got[i].rc) + " " + got[i].data + "\n";
    if (got[i].data == "logins is flapping") {
      ++flapping;
      start = i;
    }
  }
  ASSERT_EQ(flapping, 1U) << seen << stack.diagnostics();
  ASSERT_EQ(got.size(), start + 2) << "one record after the flapping one\n" << seen;
  EXPECT_EQ(got.back().rc, 0U) << seen;
  EXPECT_EQ(got.back().data, "5 on db01") << seen;
  for (std::size_t i = 1; i < start; ++i) EXPECT_NE(got[i].rc, got[i - 1].rc) << seen;
}

// One host of three stops logging: one absence record for it, none for the others, and
// one record when it is back.
TEST(AlertStatesAbsence, OneHostFallsSilent) {
  StackOptions options;
  options.check_interval = 1;
  options.expiry_feed_interval = 1;
  options.workers = 1;
  DaemonStack stack(options);
  const auto hosts = [](const std::vector<const char*>& names) {
    Value buckets = Value::array();
    for (const char* name : names) buckets.push_back(Value{{"key", name}, {"doc_count", 5}});
    return Value{{"status", 200},
                 {"body", Value{{"aggregations", {{"hosts", {{"buckets", buckets}}}}}}}};
  };
  Value turns = Value::array({hosts({"A", "B", "C"}), hosts({"A", "B", "C"})});
  for (int i = 0; i < 6; ++i) turns.push_back(hosts({"A", "B"}));
  for (int i = 0; i < 40; ++i) turns.push_back(hosts({"A", "B", "C"}));
  stack.search().set_responses("auth-*", turns);
  stack.put_rule("logins", rule_with(R"({"absent_after": "3s"})"));
  stack.start();
  for (int i = 0; i < 300 && stack.search().requests().size() < 12; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(stack.stop(), 0);

  std::vector<std::string> got;
  for (const ReceivedAlert& a : stack.alerts()) got.push_back(a.host + " " + std::to_string(a.rc));
  EXPECT_EQ(got, (std::vector<std::string>{"A 0", "B 0", "C 0", "C 2", "C 0"}))
      << stack.diagnostics();
}

}  // namespace
}  // namespace rookwatchd::testing
