// The whole daemon against a failing search service: every way a search can fail
// reaches the alert receiver as the rule's 502 error result; a search outage that
// outlasts the idle limit returns nothing to normal, and expiry resumes once the service
// answers again; the objects of a deleted rule return to normal and leave the state
// store.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_stack.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kArrival = 40s;
const std::string kErrorText = "Error occurred while executing query";

// A 200 with one bucket per host, each counting one document (below the warning 2).
std::string buckets_of(const std::vector<std::string>& hosts) {
  Value buckets = Value::array();
  for (const std::string& host : hosts) buckets.push_back(Value{{"key", host}, {"doc_count", 1}});
  return Value{{"aggregations", {{"hosts", {{"buckets", buckets}}}}}}.dump();
}

// Waits until an alert that `match` accepts has been received.
bool wait_for_alert(const DaemonStack& stack,
                    const std::function<bool(const ReceivedAlert&)>& match,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const ReceivedAlert& alert : stack.alerts()) {
      if (match(alert)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

size_t count_alerts(const DaemonStack& stack, const std::string& host, unsigned rc) {
  size_t n = 0;
  for (const ReceivedAlert& alert : stack.alerts()) n += alert.host == host && alert.rc == rc;
  return n;
}

// ---------------------------------------------------------------------------------
// Every kind of failure reaches the receiver

struct FailureCase {
  const char* name;
  std::function<void(DaemonStack&)> arrange;
  const char* cause;  // in the error line after "Search for rule <key> failed: "
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SearchFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SearchFailure, EachRulesErrorResultArrivesAtTheReceiver) {
  DaemonStack stack;
  stack.put_rule("logs", DaemonStack::aggregate_rule("logs", "logs-*"));
  stack.put_rule("syslog", DaemonStack::query_rule("syslog", "syslog-*"));
  GetParam().arrange(stack);
  stack.start();

  for (const char* key : {"logquery:logs", "logquery:syslog"}) {
    SCOPED_TRACE(key);
    const std::string sent = std::string("Sending alert: ") + key +
                             " rc=502 hostname=rookwatchd object=rookwatchd \\(" + kErrorText +
                             "\\)";
    ASSERT_TRUE(stack.wait_for_log(sent, 1, kArrival)) << stack.diagnostics();
    const std::string cause = std::string("\\[ERROR\\] rookwatchd - Search for rule ") + key +
                              " failed: .*" + GetParam().cause;
    EXPECT_TRUE(stack.wait_for_log(cause, 1, 1s)) << stack.diagnostics();
  }
  ASSERT_TRUE(stack.wait_for_alerts(2, kArrival)) << stack.diagnostics();
  for (const ReceivedAlert& alert : stack.alerts()) {
    EXPECT_EQ(alert.rc, 502u);
    EXPECT_EQ(alert.host, "rookwatchd");
    EXPECT_EQ(alert.object, "rookwatchd");
    EXPECT_EQ(alert.data, kErrorText);
  }
  const auto status = stack.stop();
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(stack.state_records().empty());
  // Only the search failures are errors, each named as such.
  for (const std::string& line : stack.daemon().err_lines()) {
    if (line.find("[ERROR]") == std::string::npos) continue;
    EXPECT_NE(line.find("Search for rule logquery:"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SearchFailure,
    ::testing::Values(FailureCase{"Refused", [](DaemonStack& s) { s.search().stop(); }, ""},
                      FailureCase{"EmptyReply",
                                  [](DaemonStack& s) {
                                    s.search().set_drop("logs-*", "close");
                                    s.search().set_drop("syslog-*", "close");
                                  },
                                  "Empty reply"},
                      FailureCase{"NotJson",
                                  [](DaemonStack& s) {
                                    const std::string page =
                                        "<html><body>502 Bad Gateway</body></html>";
                                    s.search().set_response("logs-*", 200, page);
                                    s.search().set_response("syslog-*", 200, page);
                                  },
                                  "is not JSON"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------
// A search outage across expiry feeds

TEST(SearchOutage, NothingReturnsToNormalUntilTheSearchAnswersAgain) {
  StackOptions options;
  options.expiry_feed_interval = 3;  // a feed every other pass
  DaemonStack stack(options);
  stack.put_rule("web", DaemonStack::aggregate_rule("web", "web-*"));
  // Seen 900 s ago, when the search last worked: past the idle limit.
  stack.seed_state("logquery:web:h1:web",
                   Value{{"alert_hostname", "h1"},
                         {"alert_object", "web"},
                         {"rc", 1},
                         {"rc_text", "3 on h1 (warning)"},
                         {"measure", 3}},
                   900);
  stack.search().stop();
  stack.start();

  const std::string postponed = "Expiry of rule logquery:web postponed: its last search failed";
  ASSERT_TRUE(stack.wait_for_log(postponed, 2, kArrival)) << stack.diagnostics();
  EXPECT_EQ(count_alerts(stack, "h1", 0), 0u) << "an outage is no return to normal";
  EXPECT_GE(count_alerts(stack, "rookwatchd", 502), 1u);
  EXPECT_EQ(stack.state_records().count("logquery:web:h1:web"), 1u);
  for (const std::string& line : stack.daemon().err_lines()) {
    EXPECT_EQ(line.find("Expiring objid"), std::string::npos) << line;
  }

  // The service is back and h1 is no longer among the hosts: now it went quiet.
  stack.search().start();
  stack.search().set_response("web-*", 200, buckets_of({"h2"}));
  ASSERT_TRUE(wait_for_alert(
      stack, [](const ReceivedAlert& a) { return a.host == "h1" && a.rc == 0; }, kArrival))
      << stack.diagnostics();
  ASSERT_TRUE(wait_for_alert(
      stack, [](const ReceivedAlert& a) { return a.host == "h2" && a.rc == 0; }, kArrival))
      << stack.diagnostics();
  const auto status = stack.stop();
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);

  const auto records = stack.state_records();
  EXPECT_EQ(records.count("logquery:web:h1:web"), 0u);
  EXPECT_EQ(records.count("logquery:web:h2:web"), 1u);
  EXPECT_EQ(count_alerts(stack, "h1", 0), 1u);
  for (const ReceivedAlert& alert : stack.alerts()) {
    if (alert.host == "h1") {
      EXPECT_EQ(alert.data, "3 on h1");
    }
  }
  stack.expect_every_change_alerted_once_in_order();
}

// ---------------------------------------------------------------------------------
// A deleted rule

TEST(DeletedRule, ItsIdleObjectsReturnToNormalAndLeaveTheStateStore) {
  StackOptions options;
  options.expiry_feed_interval = 3;
  DaemonStack stack(options);
  stack.put_rule("x", DaemonStack::aggregate_rule("x", "x-*"));
  stack.put_rule("y", DaemonStack::aggregate_rule("y", "y-*"));
  stack.search().set_response("x-*", 200, buckets_of({"hx"}));
  stack.search().set_response("y-*", 200, buckets_of({"hy"}));
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(2, kArrival)) << stack.diagnostics();
  ASSERT_EQ(stack.state_records().count("logquery:x:hx:x"), 1u) << stack.diagnostics();

  stack.delete_rule("x");
  // A feed that no longer lists x: nothing runs x or touches its objects from now on.
  ASSERT_TRUE(stack.wait_for_log("Pass queued 1 rules and fed 1 to expiry", 1, kArrival))
      << stack.diagnostics();
  // hx as if last seen 900 s ago, and another object of x seen 600 s ago.
  const Value hx = stack.state_records().at("logquery:x:hx:x").at("data");
  stack.state_redis().cli({"DEL", std::string(DaemonStack::kStatePrefix) + ":logquery:x:hx:x"});
  stack.seed_state("logquery:x:hx:x", hx, 900);
  stack.seed_state("logquery:x:recent:x",
                   Value{{"alert_hostname", "recent"}, {"alert_object", "x"}, {"rc", 2}}, 600);

  ASSERT_TRUE(wait_for_alert(
      stack,
      [](const ReceivedAlert& a) {
        return a.host == "hx" && a.rc == 0 && a.data == "Rule logquery:x was removed";
      },
      kArrival))
      << stack.diagnostics();
  // Give the recent object a later feed to prove it stays.
  ASSERT_TRUE(stack.wait_for_log("Pass queued 1 rules and fed 1 to expiry", 3, kArrival))
      << stack.diagnostics();
  const auto status = stack.stop();
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);

  const auto records = stack.state_records();
  EXPECT_EQ(records.count("logquery:x:hx:x"), 0u);
  EXPECT_EQ(records.count("logquery:x:recent:x"), 1u) << "idle for less than 840 s";
  EXPECT_EQ(records.count("logquery:y:hy:y"), 1u);
  EXPECT_EQ(count_alerts(stack, "recent", 0), 0u);
  EXPECT_TRUE(
      stack.wait_for_log("Expiring objid logquery:x:hx:x last_touched=9[0-9][0-9]$", 1, 1s));
  stack.expect_every_change_alerted_once_in_order();
}

}  // namespace
}  // namespace rookwatchd::testing
