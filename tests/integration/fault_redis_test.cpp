// The whole daemon with a Redis restarted under it: the check store between two
// scheduler passes, the state store while a pass's searches are in flight. The stack's
// redis servers keep nothing across a restart, so rules are stored again after a
// check-store restart, and objects start afresh (first sightings) after a state-store
// restart; those first sightings are state changes like any other and are alerted once.
//
// Every rule answers with two hosts whose document count moves from pass to pass
// (rc 0, then 1, then 2, then stays), so a rule run that went missing shows as a
// missing state change.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_stack.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;
using Json = SearchDouble::Json;

constexpr int kRules = 4;
// Document counts per pass against warning 2 / critical 5: rc 0, 1, 2.
constexpr int kCounts[] = {1, 3, 7};
// Passes before the test stops the daemon: the three that change, one that does not.
constexpr int kChanges = 3;

std::string rule_name(int i) { return "r" + std::to_string(i); }
std::string index_of(int i) { return "idx-" + rule_name(i); }
std::vector<std::string> hosts_of(int i) { return {rule_name(i) + "-a", rule_name(i) + "-b"}; }
std::string objid(int rule, const std::string& host) {
  return "logquery:" + rule_name(rule) + ":" + host + ":obj-" + rule_name(rule);
}

// A terms response in the service's own shape (from a recorded sample), with the
// rule's hosts as buckets, each with `count` documents.
Json terms_response(int rule, int count, double delay = 0) {
  Json body = Json::parse(read_sample("terms-agg-8x.json"));
  Json aggregation = body["aggregations"]["genres"];
  aggregation["buckets"] = Json::array();
  for (const std::string& host : hosts_of(rule)) {
    aggregation["buckets"].push_back({{"key", host}, {"doc_count", count}});
  }
  body["aggregations"] = {{"hosts", aggregation}};
  Json response = {{"body", body}};
  if (delay > 0) response["delay"] = delay;
  return response;
}

// Rules r0..r3, each over its own index; the n-th search of a rule gets the n-th count,
// and the last one from then on. `second_delay` holds every rule's second search.
void seed_rules(DaemonStack& stack) {
  for (int i = 0; i < kRules; ++i) {
    Value rule = DaemonStack::aggregate_rule(rule_name(i), index_of(i));
    rule["alert_object"] = "obj-" + rule_name(i);
    stack.put_rule(rule_name(i), rule);
  }
}

void set_responses(DaemonStack& stack, double second_delay) {
  for (int i = 0; i < kRules; ++i) {
    Json responses = Json::array();
    responses.push_back(terms_response(i, kCounts[0]));
    responses.push_back(terms_response(i, kCounts[1], second_delay));
    for (int n = 0; n < 20; ++n) responses.push_back(terms_response(i, kCounts[2]));
    stack.search().set_responses(index_of(i), responses);
  }
}

bool wait_for_searches(DaemonStack& stack, size_t total, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stack.search().requests().size() < total) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> lines_matching(DaemonStack& stack, const std::string& pattern) {
  const std::regex re(pattern);
  std::vector<std::string> found;
  for (const std::string& line : stack.daemon().err_lines()) {
    if (std::regex_search(line, re)) found.push_back(line);
  }
  return found;
}

// What must have arrived and been stored once every rule went through the three
// counts: per object the changes rc 0, 1, 2 in that order, each alerted once, and the
// last one stored.
void expect_three_changes_per_object(DaemonStack& stack) {
  std::map<std::string, std::vector<long long>> changes;
  for (const LoggedChange& c : stack.logged_changes()) changes[c.objid].push_back(c.rc);
  std::map<std::string, std::vector<long long>> expected;
  for (int i = 0; i < kRules; ++i) {
    for (const std::string& host : hosts_of(i)) expected[objid(i, host)] = {0, 1, 2};
  }
  EXPECT_EQ(changes, expected) << stack.diagnostics();
  EXPECT_EQ(stack.alerts().size(), static_cast<size_t>(kRules * 2 * kChanges));
  stack.expect_every_change_alerted_once_in_order();

  const auto records = stack.state_records();
  EXPECT_EQ(records.size(), expected.size());
  for (const auto& [id, rcs] : expected) {
    ASSERT_TRUE(records.count(id)) << id << " is not stored";
    EXPECT_EQ(records.at(id).value("state", Value()), 2) << id;
    EXPECT_EQ(records.at(id)["data"].value("measure", Value()), kCounts[2]) << id;
  }
  EXPECT_TRUE(lines_matching(stack, "Rule .* failed").empty())
      << lines_matching(stack, "Rule .* failed")[0];
}

TEST(FaultRedis, CheckStoreRestartedBetweenPassesLosesNoPass) {
  StackOptions options;
  options.separate_state_store = true;
  options.check_interval = 3;  // room for the restart between two passes
  DaemonStack stack(options);
  seed_rules(stack);
  set_responses(stack, 0);
  stack.start();
  ASSERT_TRUE(stack.wait_for_passes(1, 30s)) << stack.diagnostics();

  // The scheduler sleeps now; its connection to the check store goes stale.
  stack.check_redis().stop();
  stack.check_redis().start();
  seed_rules(stack);

  ASSERT_TRUE(stack.wait_for_passes(kChanges + 1, 40s)) << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_alerts(kRules * 2 * kChanges, 20s)) << stack.diagnostics();
  ASSERT_TRUE(stack.stop(SIGINT).has_value()) << stack.diagnostics();

  // Every pass read all four rules, the one right after the restart included.
  const auto passes = lines_matching(stack, "Pass queued [0-9]+ rules");
  ASSERT_GE(passes.size(), static_cast<size_t>(kChanges + 1));
  for (const std::string& line : passes) {
    EXPECT_NE(line.find("Pass queued 4 rules"), std::string::npos) << line;
  }
  EXPECT_TRUE(lines_matching(stack, "Check store failure").empty()) << stack.diagnostics();
  expect_three_changes_per_object(stack);
}

TEST(FaultRedis, StateStoreRestartedMidPassLosesNoRuleRun) {
  StackOptions options;
  options.separate_state_store = true;
  options.workers = kRules;    // every worker holds a state-store connection that goes stale
  options.check_interval = 5;  // the held pass ends before the next begins
  DaemonStack stack(options);
  seed_rules(stack);
  // The second search of every rule is answered late: the restart happens while all
  // four are waiting, between the first pass's writes and the second's.
  set_responses(stack, 3);
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(kRules * 2, 30s)) << stack.diagnostics();
  ASSERT_TRUE(wait_for_searches(stack, 2 * kRules, 30s)) << stack.diagnostics();

  stack.state_redis().stop();
  stack.state_redis().start();

  ASSERT_TRUE(stack.wait_for_alerts(kRules * 2 * kChanges, 40s)) << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_passes(kChanges + 1, 30s)) << stack.diagnostics();
  ASSERT_TRUE(stack.stop(SIGINT).has_value()) << stack.diagnostics();

  // The restart emptied the state store: the second pass saw every object for the
  // first time again, and said so.
  EXPECT_EQ(lines_matching(stack, R"(state changed\(1st\) rc=0$)").size(), 2u * kRules);
  EXPECT_EQ(lines_matching(stack, R"(state changed\(1st\) rc=1$)").size(), 2u * kRules);
  EXPECT_EQ(lines_matching(stack, R"(state changed rc=2$)").size(), 2u * kRules);
  expect_three_changes_per_object(stack);
}

}  // namespace
}  // namespace rookwatchd::testing
