// Several whole daemons on one check store and one state store, with coordination on:
// each rule is searched once per period across them all, each state change reaches the
// receiver once, and when one daemon is killed the others take its rules over. And one
// daemon whose searches are slower than its period: a rule never runs twice at once and
// the work queue stays within the number of rules.
//
// Every rule answers with one host whose document count moves from search to search
// (rc 0, 1, 1, 2, 2, 0, over and over), so most searches change a state.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "coordinated_stack.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;
using namespace coordinated_stack;

// A search runs some time after its pass claimed it (its daemon's workers take the
// queue in turn), so two searches of consecutive periods may come closer than a period;
// two runs of one period on two daemons come within a few milliseconds of each other.
constexpr double kTwice = kPeriod / 4.0;

// Every rule's searches are at least kTwice apart, those from `from` on at most
// `max_gap` apart (the last within `max_gap` of `to`), and between `from` and `to` there
// is one per period, give or take the periods cut at either end.
void expect_once_per_period(const std::map<std::string, std::vector<double>>& times, double from,
                            double to, double max_gap) {
  ASSERT_EQ(times.size(), static_cast<size_t>(kRules));
  for (const auto& [index, t] : times) {
    SCOPED_TRACE(index);
    const auto within = std::count_if(t.begin(), t.end(), [&](double x) { return x >= from; });
    EXPECT_LE(static_cast<double>(within), (to - from) / kPeriod + 1.5);
    double last = from;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(t[i] - t[i - 1], kTwice)
            << "searched twice at once, at " << std::fixed << t[i - 1] << " and " << t[i];
      }
      if (t[i] < from) continue;
      EXPECT_LE(t[i] - last, max_gap) << "a period without a search";
      last = t[i];
    }
    EXPECT_LE(to - last, max_gap);
  }
}

// Three daemons for five periods, the state store (leases, membership, state records)
// on one redis-server or on a real three-node Redis Cluster, where every claim is a
// single-key command on the node that owns it.
class ThreeDaemons : public ::testing::TestWithParam<bool> {};

TEST_P(ThreeDaemons, SearchEachRuleOncePerPeriodAndAlertEachChangeOnce) {
  StackOptions options = coordinated("a");
  options.state_store_cluster = GetParam();
  DaemonStack stack(options);
  seed(stack, kRules);
  const double start = now();
  stack.start();
  stack.start_peer(instance("b"));
  stack.start_peer(instance("c"));
  std::this_thread::sleep_for(std::chrono::seconds(5 * kPeriod + 1));
  const double end = now();
  stop_all(stack);

  // From the second period on (the first belongs to whoever started first).
  expect_once_per_period(searches(stack), start + kPeriod, end, kPeriod + 0.5);
  int total = 0;
  for (DaemonProcess* d :
       std::vector<DaemonProcess*>{&stack.daemon(), stack.peers()[0], stack.peers()[1]}) {
    const int share = last_share(*d);
    EXPECT_GE(share, kRules / 3 - 10) << d->err_text();
    EXPECT_EQ(d->err_text().find("[ERROR]"), std::string::npos) << d->err_text();
    total += share;
  }
  EXPECT_EQ(total, kRules);
  EXPECT_EQ(stack.state_records().size(), static_cast<size_t>(kRules));
  EXPECT_GT(stack.alerts().size(), static_cast<size_t>(2 * kRules));
  stack.expect_every_change_alerted_once_in_order();
}

INSTANTIATE_TEST_SUITE_P(Stores, ThreeDaemons, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "RedisCluster" : "OneRedis";
                         });

// Killed mid-pass with SIGKILL, a daemon alerts nothing more and renews nothing: its
// leases lapse, its membership entry goes, and within two periods the other two run all
// its rules. Only what it had in flight may be lost or repeated; nothing is alerted twice.
TEST(Coordination, KilledDaemonsRulesAreTakenOverWithinTwoPeriods) {
  DaemonStack stack(coordinated("a"));
  seed(stack, kRules);
  stack.start();
  DaemonProcess& b = stack.start_peer(instance("b"));
  DaemonProcess& c = stack.start_peer(instance("c"));
  std::this_thread::sleep_for(std::chrono::seconds(3 * kPeriod));
  ASSERT_TRUE(c.wait_for_count(std::regex("Pass done:"), 3, 10s)) << c.err_text();
  // Mid-pass: right after its next pass line, while its searches are in flight.
  const size_t passes = c.err_lines().size();
  ASSERT_TRUE(c.wait_for_line(std::regex("Pass done:"), 10s, passes).has_value());
  c.send_signal(SIGKILL);
  const double killed = now();
  ASSERT_EQ(c.wait_exit(10s), -SIGKILL);
  std::this_thread::sleep_for(std::chrono::seconds(4 * kPeriod));
  const double end = now();
  stop_all(stack);

  const auto times = searches(stack);
  expect_once_per_period(times, killed, end, 2 * kPeriod + 0.6);
  EXPECT_EQ(last_share(stack.daemon()) + last_share(b), kRules);
  expect_no_alert_twice(stack);
}

// A search service slower than the period: each rule's next run waits for the one in
// hand, so searches of one rule never overlap, and the work queue never holds more than
// one item per rule.
TEST(SlowSearch, RunsNeverOverlapAndTheQueueStaysBounded) {
  StackOptions options;
  options.workers = 4;
  options.check_interval = 1;
  options.log_level = "INFO";
  DaemonStack stack(options);
  constexpr int kSlowRules = 3;
  constexpr double kDelay = 2.5;
  seed(stack, kSlowRules, kDelay);
  stack.start();
  ASSERT_TRUE(stack.wait_for_log("Pass done:", 8, 30s)) << stack.diagnostics();
  EXPECT_EQ(stack.stop(), 0) << stack.diagnostics();

  const auto times = searches(stack);
  ASSERT_EQ(times.size(), static_cast<size_t>(kSlowRules));
  for (const auto& [index, t] : times) {
    ASSERT_GE(t.size(), 2u) << index;
    for (std::size_t i = 1; i < t.size(); ++i) {
      EXPECT_GE(t[i] - t[i - 1], kDelay - 0.05)
          << index << ": a search began before the last ended";
    }
  }
  static const std::regex work(R"(queues work=([0-9]+) )");
  int beats = 0;
  for (const std::string& line : stack.daemon().err_lines()) {
    std::smatch m;
    if (line.find("Pass done:") == std::string::npos || !std::regex_search(line, m, work)) continue;
    ++beats;
    EXPECT_LE(std::stoi(m[1].str()), kSlowRules) << line;
  }
  EXPECT_GE(beats, 8);
  EXPECT_TRUE(stack.daemon().wait_for_count(
      std::regex("WARNING.*Rule logquery:r0 is still running from an earlier pass; "
                 "not queued again"),
      2, 1s));
}

}  // namespace
}  // namespace rookwatchd::testing
