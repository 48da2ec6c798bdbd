// Absence: objects a rule has tracked that no result touches, watched by the expiry pass
// over a real Redis, with results made by the worker's own bucket evaluation. The clock
// moves a pass at a time.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon_harness.h"
#include "evaluation/evaluate.h"
#include "expiry/expiry_loop.h"
#include "redis_server.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using rookwatchd::testing::RedisServer;

constexpr const char* kKey = "logquery:senders";

Value senders_rule(const char* members) {
  Value rule = Value::parse(R"({
    "name": "senders", "type": "aggregate", "index": "syslog-*", "query": "*",
    "searchtime": "-5m", "alert_object": "syslog", "warning": 1000, "critical": 2000,
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host"},
    "messages": {"normal": "{alert_hostname} sends {measure}", "warning": "w", "critical": "c"}})");
  rule.update(Value::parse(members));
  return rule;
}

struct Sent {
  std::string host;
  int rc;
  std::string text;
  bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) { *os << s.host << " rc " << s.rc << " " << s.text; }

class Absence : public ::testing::Test {
 protected:
  void SetUp() override { start("{}"); }

  void start(const char* members) {
    rule_ = senders_rule(members);
    item_ = WorkItem(kKey, rule_);
    RedisStoreOptions options;
    options.host = redis_.host();
    options.port = redis_.port();
    options.prefix = "absence-state";
    tracker_ = std::make_unique<StateTracker>(std::make_unique<RedisStore>(options),
                                              [this] { return now_; });
  }

  // One pass: a result for each host in `hosts` (search succeeded) or none (failed), then
  // the expiry pass of the rule. What the receiver got.
  std::vector<Sent> pass(const std::set<std::string>& hosts, bool search_ok = true) {
    now_ += 60;
    RuleRuns& runs = h_.config.rule_runs;
    runs.queued(kKey);
    runs.fed({kKey});
    if (search_ok) {
      for (const std::string& host : hosts) {
        process_aggregation_result_item(h_.config, *tracker_, item_, host, "syslog", 10, 0.1);
      }
    }
    runs.finished(kKey, search_ok);
    expire_rule(h_.config, *tracker_, item_, 1);
    std::vector<Sent> sent;
    for (const ResultPair& p : h_.drain(h_.config.alert_queue)) {
      sent.push_back({p.result["alert_hostname"].get<std::string>(), p.result["rc"].get<int>(),
                      p.result["rc_text"].get<std::string>()});
    }
    h_.drain(h_.config.metric_queue);
    return sent;
  }

  std::vector<Sent> passes(int n, const std::set<std::string>& hosts, bool search_ok = true) {
    std::vector<Sent> all;
    for (int i = 0; i < n; ++i) {
      for (Sent& s : pass(hosts, search_ok)) all.push_back(std::move(s));
    }
    return all;
  }

  RedisServer redis_;
  testing::LoggedConfig h_{spdlog::level::info};
  Value rule_;
  WorkItem item_;
  double now_ = 1'700'000'000.0;
  std::unique_ptr<StateTracker> tracker_;
};

const std::set<std::string> kAll = {"A", "B", "C"};
const std::set<std::string> kNotC = {"A", "B"};

TEST_F(Absence, OneHostFallsSilentIsOneAlertAndItsReturnOne) {
  start(R"({"absent_after": "5m"})");
  ASSERT_EQ(pass(kAll).size(), 3U);  // first sightings
  // Silent for 5 minutes: the fifth pass without C marks it.
  EXPECT_TRUE(passes(4, kNotC).empty());
  EXPECT_EQ(pass(kNotC), (std::vector<Sent>{{"C", 2, "syslog has sent nothing for 300 s"}}));
  EXPECT_TRUE(passes(5, kNotC).empty()) << "alerted once";
  const Value stored = tracker_->impl().get(std::string(kKey) + ":C:syslog");
  EXPECT_EQ(stored["state"], 2);
  EXPECT_EQ(stored["sm"]["absent"], true);
  // Back: its normal state again, once.
  EXPECT_EQ(pass(kAll), (std::vector<Sent>{{"C", 0, "C sends 10"}}));
  EXPECT_TRUE(passes(3, kAll).empty());
}

TEST_F(Absence, RestartDuringTheAbsenceSendsNothingAgain) {
  start(R"({"absent_after": "5m", "absent_rc": 1,
            "messages": {"normal": "n", "warning": "w", "critical": "c",
                         "absent": "{alert_hostname} quiet {absent_for} s, last: {rc_text}"}})");
  pass(kAll);
  const std::vector<Sent> absent = passes(6, kNotC);
  EXPECT_EQ(absent, (std::vector<Sent>{{"C", 1, "C quiet 300 s, last: n"}}));
  start(R"({"absent_after": "5m", "absent_rc": 1})");  // a new process over the same store
  EXPECT_TRUE(passes(3, kNotC).empty());
}

TEST_F(Absence, SearchOutageRaisesNoAbsence) {
  start(R"({"absent_after": "5m"})");
  pass(kAll);
  EXPECT_TRUE(passes(10, {}, false).empty());
  EXPECT_NE(h_.sink->lines_with({"postponed: its last search failed"}).size(), 0U);
  // The first search that works again touches everything: nothing was absent.
  EXPECT_TRUE(pass(kAll).empty());
}

TEST_F(Absence, ForgetAfterRemovesWithOneRecord) {
  start(R"({"absent_after": "2m", "forget_after": "10m"})");
  pass(kAll);
  std::vector<Sent> sent = passes(10, kNotC);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0], (Sent{"C", 2, "syslog has sent nothing for 120 s"}));
  EXPECT_EQ(sent[1], (Sent{"C", 0, "syslog forgotten after 0.2 h of silence"}));
  EXPECT_FALSE(tracker_->exists(std::string(kKey) + ":C:syslog"));
  EXPECT_TRUE(tracker_->exists(std::string(kKey) + ":A:syslog"));
}

// Without absent_after a silent object goes back to normal after 840 s, as always; a
// disabled rule's objects do too, absent_after or not.
TEST_F(Absence, WithoutItOrForADisabledRuleTheObjectExpires) {
  for (const char* members : {"{}", R"({"absent_after": "5m", "enabled": false})"}) {
    SCOPED_TRACE(members);
    redis_.cli({"FLUSHALL"});
    start(members);
    process_aggregation_result_item(h_.config, *tracker_, item_, "C", "syslog", 10, 0.1);
    h_.drain(h_.config.alert_queue);
    std::vector<Sent> sent;
    for (int i = 0; i < 15; ++i) {
      now_ += 60;
      expire_rule(h_.config, *tracker_, item_, 1);
      for (const ResultPair& p : h_.drain(h_.config.alert_queue)) {
        sent.push_back({p.result["alert_hostname"].get<std::string>(), p.result["rc"].get<int>(),
                        p.result["rc_text"].get<std::string>()});
      }
    }
    const bool disabled = std::string(members).find("enabled") != std::string::npos;
    EXPECT_EQ(sent, (std::vector<Sent>{
                        {"C", 0, disabled ? "Rule logquery:senders was disabled" : "C sends 10"}}));
  }
}

}  // namespace
}  // namespace rookwatchd
