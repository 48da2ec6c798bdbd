// The whole-daemon stack itself: a rule searched, its results alerted and stored, an
// orderly stop.
#include <gtest/gtest.h>

#include "daemon_stack.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

TEST(DaemonStack, RuleResultsArriveAndTheInvariantHolds) {
  DaemonStack stack;
  stack.search().set_sample("weblogs-*", "terms-agg-8x.json");
  Value rule = DaemonStack::aggregate_rule("genres", "weblogs-*");
  rule["aggrs"]["aname"] = "genres";
  stack.put_rule("genres", rule);
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, 30s)) << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_passes(2, 30s)) << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(stack.state_records().size(), 3u);
  stack.expect_every_change_alerted_once_in_order();
}

}  // namespace
}  // namespace rookwatchd::testing
