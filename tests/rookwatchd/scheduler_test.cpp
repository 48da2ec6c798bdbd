/*
 * Exercises the scheduler from its two pure helpers up to whole loops, over an in-memory store, a
 * real Redis server and a Redis cluster. A pass lists the check store, puts enabled rules on the
 * work queue and, once more than 120 s have passed since last_feed, puts the readable rules on the
 * expiry queue. It records what it queued and fed in config.rule_runs, which holds a rule back
 * while its run is pending. The tests stand in for the workers, so they must report a run as
 * finished before a later pass can queue that rule again. Time and interruption come in as
 * callables, which keeps the passes free of real waiting.
 */
#include "scheduling/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/serializer.h"
#include "daemon_harness.h"
#include "redis_cluster.h"
#include "redis_server.h"
#include "stores/store_dictionary.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using rookwatchd::testing::RedisServer;

// ---------------------------------------------------------------------------------
// rule_enabled

struct EnabledCase {
  // JSON text rather than a Value, so the test can print the case exactly as written when it
  // fails.
  const char* rule;
  bool enabled;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would show up as the raw bytes of the struct.
void PrintTo(const EnabledCase& c, std::ostream* os) { *os << Value::parse(c.rule).dump(); }

class RuleEnabled : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(RuleEnabled, Table) {
  EXPECT_EQ(rule_enabled(Value::parse(GetParam().rule)), GetParam().enabled) << GetParam().rule;
}

// A missing field counts as enabled, but a field that is present must be true or a number equal to
// 1. So 1.0 passes while 1.5, 2 and -1 do not, and the text "1" is refused just like an explicit
// null.
INSTANTIATE_TEST_SUITE_P(
    Table, RuleEnabled,
    ::testing::Values(
        EnabledCase{R"({})", true}, EnabledCase{R"({"name": "x", "index": "logs-*"})", true},
        EnabledCase{R"({"enabled": 1})", true}, EnabledCase{R"({"enabled": 1.0})", true},
        EnabledCase{R"({"enabled": true})", true}, EnabledCase{R"({"enabled": 0})", false},
        EnabledCase{R"({"enabled": false})", false}, EnabledCase{R"({"enabled": "1"})", false},
        EnabledCase{R"({"enabled": "true"})", false}, EnabledCase{R"({"enabled": null})", false},
        EnabledCase{R"({"enabled": 2})", false}, EnabledCase{R"({"enabled": -1})", false},
        EnabledCase{R"({"enabled": 1.5})", false}, EnabledCase{R"({"enabled": [1]})", false},
        EnabledCase{R"({"enabled": {"on": 1}})", false}));

// ---------------------------------------------------------------------------------
// sleep_after_pass

struct SleepCase {
  double pass_seconds;
  double sleep;
  bool warn;
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << "took_" << c.pass_seconds; }

class SleepAfterPass : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepAfterPass, Table) {
  // Starts as the opposite of the expected answer, so the check also fails if the function leaves
  // the flag untouched.
  bool warn = !GetParam().warn;
  EXPECT_DOUBLE_EQ(sleep_after_pass(GetParam().pass_seconds, warn), GetParam().sleep);
  EXPECT_EQ(warn, GetParam().warn);
}

// The sleep fills a pass up to 60 s but is at least 1 s. A pass of 58.5 s leaves 1.5 s; one of 59
// s leaves exactly the minimum and gives no warning yet; one of 59.5 s would leave 0.5 s, so the
// sleep is raised to 1 s and the warning is set.
INSTANTIATE_TEST_SUITE_P(Table, SleepAfterPass,
                         ::testing::Values(SleepCase{0, 60, false}, SleepCase{30, 30, false},
                                           SleepCase{58.5, 1.5, false}, SleepCase{59, 1, false},
                                           SleepCase{59.5, 1, true}, SleepCase{61, 1, true},
                                           SleepCase{600, 1, true}));

// ---------------------------------------------------------------------------------
// scheduler_pass

struct Harness : testing::LoggedConfig {
  // Empties the queue while collecting the names, in queue order. A test that also wants the size
  // or the items themselves has to look at them before calling this.
  std::vector<std::string> names(BlockingQueue<WorkItem>& queue) {
    std::vector<std::string> out;
    for (const WorkItem& item : drain(queue)) out.push_back(item.name);
    return out;
  }
  // What the workers do between passes: take every queued run and end it, successfully.
  // The runs taken so far are kept in `finished`, in order.
  void finish_runs() {
    // Taking the items is not enough to let a rule be queued again: finished() must be told as
    // well. It is called before the item is moved, because the name is gone from the item
    // afterwards.
    for (WorkItem& item : drain(config.work_queue)) {
      config.rule_runs.finished(item.name, true);
      finished.push_back(std::move(item));
    }
  }
  std::vector<WorkItem> finished;
};

// Lets a pass run to its end, since each poll of the interrupt is answered with false.
const InterruptWait kNoInterrupt = [](double) { return false; };

// A clock that stands still at t, so the value a pass stores in last_feed can be compared exactly
// and the distance between two passes is whatever the test chooses.
std::function<double()> clock_at(double t) {
  return [t] { return t; };
}

// Rules named so that their order of storing is not alphabetical.
void seed_mixed_rules(DictionaryStore& store) {
  // Enabled and disabled rules alternate, so a test can tell whether skipping a disabled rule
  // disturbs the order of the enabled ones: zeta, alpha, mid. There are six rules in all, three of
  // them enabled.
  store.set("logquery:zeta", Value::parse(R"({"name": "zeta", "enabled": 1})"));
  store.set("logquery:off-false", Value::parse(R"({"name": "off-false", "enabled": false})"));
  store.set("logquery:alpha", Value::parse(R"({"name": "alpha"})"));
  store.set("logquery:off-text", Value::parse(R"({"name": "off-text", "enabled": "1"})"));
  store.set("logquery:mid", Value::parse(R"({"name": "mid", "enabled": true})"));
  store.set("logquery:off-null", Value::parse(R"({"name": "off-null", "enabled": null})"));
  // Not rules: other names in the same store.
  store.set("logquerying:x", Value::parse(R"({"name": "not-a-rule"})"));
  // Holds the word logquery after the colon instead of before it, while the name above merely
  // begins with the same letters. Matching on anything looser than "logquery:" at the start would
  // let one of the two in.
  store.set("other:logquery", Value::parse(R"({"name": "not-a-rule"})"));
}

TEST(SchedulerPass, QueuesEnabledRulesAndFeedsEveryRuleOnTheFirstPass) {
  Harness h;
  DictionaryStore store("rw");
  seed_mixed_rules(store);
  // Passed by reference and updated by a pass that feeds. Starting from 0 makes the first pass
  // feed, because the clock is then far more than 120 s ahead.
  double last_feed = 0;
  const PassOutcome outcome =
      scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1'700'000'000.25));
  EXPECT_FALSE(outcome.interrupted);
  // The two counts differ because a disabled rule gets no run but still goes to expiry: three of
  // the six seeded rules are queued and all six are fed.
  EXPECT_EQ(outcome.queued, 3);
  EXPECT_EQ(outcome.fed, 6);
  EXPECT_DOUBLE_EQ(last_feed, 1'700'000'000.25);

  const std::vector<WorkItem> work = h.drain(h.config.work_queue);
  ASSERT_EQ(work.size(), 3u);
  // The order in which the rules were stored, not the alphabetical one, which would put alpha
  // first.
  const std::vector<std::string> queued = {"logquery:zeta", "logquery:alpha", "logquery:mid"};
  for (size_t i = 0; i < work.size(); ++i) {
    EXPECT_EQ(work[i].name, queued[i]);
    EXPECT_EQ(work[i].config(), store.get(queued[i]));
  }

  const std::vector<WorkItem> fed = h.drain(h.config.expire_queue);
  const std::vector<std::string> all = {"logquery:zeta",  "logquery:off-false",
                                        "logquery:alpha", "logquery:off-text",
                                        "logquery:mid",   "logquery:off-null"};
  ASSERT_EQ(fed.size(), all.size());
  for (size_t i = 0; i < fed.size(); ++i) {
    EXPECT_EQ(fed[i].name, all[i]);
    EXPECT_EQ(fed[i].config(), store.get(all[i]));
  }
  // The same rule key text in both feeds.
  EXPECT_EQ(fed[0].name, work[0].name);
  // A disabled rule is a normal case, so the three skipped here must not leave a warning behind.
  EXPECT_TRUE(h.sink->lines_with({"[WARNING]"}).empty());
  EXPECT_TRUE(h.sink->lines_with({"[ERROR]"}).empty());
}

TEST(SchedulerPass, FirstPassFeedsEvenWithNoRules) {
  Harness h;
  DictionaryStore store("rw");
  double last_feed = 0;
  const PassOutcome outcome =
      scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1'700'000'000));
  EXPECT_EQ(outcome.queued, 0);
  EXPECT_EQ(outcome.fed, 0);
  EXPECT_DOUBLE_EQ(last_feed, 1'700'000'000) << "an empty feed still counts as a feed";
  EXPECT_EQ(h.config.work_queue.size(), 0u);
  EXPECT_EQ(h.config.expire_queue.size(), 0u);
}

struct FeedCase {
  // The value last_feed has before the pass; the test expects it to be either replaced by now or
  // left exactly as it was.
  double last_feed;
  double now;
  bool feeds;
};
void PrintTo(const FeedCase& c, std::ostream* os) {
  *os << "last_" << c.last_feed << "_now_" << c.now;
}

class SchedulerExpiryFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(SchedulerExpiryFeed, OnlyWhenMoreThan120SecondsPassed) {
  const FeedCase& c = GetParam();
  Harness h;
  DictionaryStore store("rw");
  // One enabled and one disabled rule make the feeds distinguishable: the work queue gets one name
  // whatever the clock says, the expiry queue gets both or none.
  store.set("logquery:on", Value::parse(R"({"enabled": 1})"));
  store.set("logquery:off", Value::parse(R"({"enabled": 0})"));
  double last_feed = c.last_feed;
  const PassOutcome outcome =
      scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(c.now));
  EXPECT_EQ(outcome.queued, 1) << "the work feed does not depend on the expiry feed";
  EXPECT_EQ(h.names(h.config.work_queue), std::vector<std::string>{"logquery:on"});
  if (c.feeds) {
    EXPECT_EQ(outcome.fed, 2);
    EXPECT_EQ(h.names(h.config.expire_queue),
              (std::vector<std::string>{"logquery:on", "logquery:off"}));
    EXPECT_DOUBLE_EQ(last_feed, c.now);
  } else {
    EXPECT_EQ(outcome.fed, 0);
    EXPECT_EQ(h.config.expire_queue.size(), 0u);
    // A pass that does not feed must leave the time alone. Moving it forward on each pass would
    // keep the distance at about 60 s, and the expiry feed would not come round again.
    EXPECT_DOUBLE_EQ(last_feed, c.last_feed);
  }
}

// The limit is strict: from 1000, a pass at 1120 is exactly 120 s later and does not feed, while
// 1120.001 does. The last case has the clock going backwards, from 1000 to 999, which gives a
// negative distance and so no feed.
INSTANTIATE_TEST_SUITE_P(Table, SchedulerExpiryFeed,
                         ::testing::Values(FeedCase{0, 1'700'000'000, true},
                                           FeedCase{1000, 1060, false},
                                           FeedCase{1000, 1119.999, false},
                                           FeedCase{1000, 1120, false},
                                           FeedCase{1000, 1120.001, true},
                                           FeedCase{1000, 1180, true}, FeedCase{1000, 999, false}));

// Two passes 60 s apart share one expiry feed; the third feeds again.
TEST(SchedulerPass, SuccessivePassesFeedEverySecondPass) {
  Harness h;
  DictionaryStore store("rw");
  store.set("logquery:r", Value::parse(R"({"enabled": 1})"));
  double last_feed = 0;
  std::vector<int> fed;
  // The distance is measured from the last feed, not from the last pass. 10,060 is 60 s after the
  // first feed and 10,120.5 is 120.5 s after it, so the third pass feeds and the count restarts
  // there; 10,240.6 is then 120.1 s later and feeds again.
  for (double t : {10'000.0, 10'060.0, 10'120.5, 10'180.5, 10'240.6}) {
    fed.push_back(scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(t)).fed);
    // Ends the run of each pass before the next one starts; otherwise the rule would be held back
    // as still running and fewer than five runs would be collected.
    h.finish_runs();
  }
  EXPECT_EQ(fed, (std::vector<int>{1, 0, 1, 0, 1}));
  EXPECT_EQ(h.finished.size(), 5u);
}

// A rule whose run has not ended (still queued, or in a worker) is not queued again: one
// warning per pass names it, and the queue holds one item per rule however slow the
// searches are. Once the run ends, the next pass queues the rule again.
TEST(SchedulerPass, RuleStillRunningFromAnEarlierPassIsNotQueuedAgain) {
  Harness h;
  DictionaryStore store("rw");
  store.set("logquery:slow", Value::parse(R"({"enabled": 1})"));
  store.set("logquery:quick", Value::parse(R"({"enabled": 1})"));
  store.set("logquery:off", Value::parse(R"({"enabled": 0})"));
  double last_feed = 0;
  std::vector<int> queued;
  std::vector<int> still_running;
  // The passes run at 1000, 1060, 1120 and 1180. The slow rule is queued in the first, held back
  // in the second and third, and queued again in the fourth, because its run is ended after the
  // third.
  for (int pass = 0; pass < 4; ++pass) {
    const PassOutcome outcome =
        scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1000 + 60 * pass));
    queued.push_back(outcome.queued);
    still_running.push_back(outcome.still_running);
    // A worker ends every run but the slow rule's first one, which ends after pass 3.
    for (WorkItem& item : h.drain(h.config.work_queue)) {
      // The slow rule's item leaves the queue here without its run being reported as finished,
      // which is the state of a run still inside a worker. An empty queue alone therefore does not
      // make the rule eligible again.
      if (item.name != "logquery:slow") h.config.rule_runs.finished(item.name, true);
    }
    if (pass == 2) h.config.rule_runs.finished("logquery:slow", true);
  }
  EXPECT_EQ(queued, (std::vector<int>{2, 1, 1, 2}));
  EXPECT_EQ(still_running, (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(h.sink
                ->lines_with({"[WARNING]",
                              "Rule logquery:slow is still running from an "
                              "earlier pass; not queued again"})
                .size(),
            2u);
  EXPECT_EQ(h.sink->lines_with({"[WARNING]"}).size(), 2u);
  // Counts the same two held-back runs as the warnings: one in the second pass and one in the
  // third.
  EXPECT_EQ(h.config.metrics.runs_not_queued.value(), 2);
  // The expiry feed of pass 3 waits for the slow rule's pending run, the only one queued.
  const auto stop_at_once = [] { return true; };
  // The last pass, at 1180, is 180 s after the feed at 1000 and so makes a feed, which awaits the
  // slow run that pass queued. The stop callable answers true at once, so nullopt here means the
  // call would have had to wait.
  EXPECT_EQ(h.config.rule_runs.await_outcome("logquery:slow", stop_at_once), std::nullopt);
  // The slow rule's first run succeeded, so getting kFailed below shows that the outcome comes
  // from the run just ended and not from the earlier one.
  h.config.rule_runs.finished("logquery:slow", false);
  EXPECT_EQ(h.config.rule_runs.await_outcome("logquery:slow", stop_at_once),
            RuleRuns::Outcome::kFailed);
}

TEST(SchedulerPass, ReadsRulesAfreshOnEveryPass) {
  Harness h;
  DictionaryStore store("rw");
  // The field v marks which version of the definition a queued item carries, so the test can tell
  // a fresh read from a remembered one.
  store.set("logquery:r", Value::parse(R"({"enabled": 1, "v": 1})"));
  double last_feed = 0;
  scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1000));
  h.finish_runs();
  store.set("logquery:r", Value::parse(R"({"enabled": 1, "v": 2})"));
  store.set("logquery:new", Value::parse(R"({})"));
  scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1060));
  h.finish_runs();
  // Disabling the rule takes effect at the next pass, so version 3 is not queued. The four runs
  // are therefore r with v 1, then r with v 2 and new, then new alone.
  store.set("logquery:r", Value::parse(R"({"enabled": 0, "v": 3})"));
  scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1120));
  h.finish_runs();

  const std::vector<WorkItem>& work = h.finished;
  ASSERT_EQ(work.size(), 4u);
  EXPECT_EQ(work[0].config()["v"], 1);
  EXPECT_EQ(work[1].config()["v"], 2);
  EXPECT_EQ(work[2].name, "logquery:new");
  EXPECT_EQ(work[3].name, "logquery:new");
}

struct BadValueCase {
  const char* label;
  // Valid JSON values that are not objects, and therefore cannot be a rule definition.
  Value value;
};
void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.label; }

class SchedulerSkipsBadValues : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(SchedulerSkipsBadValues, WithAWarningNamingTheKey) {
  Harness h;
  DictionaryStore store("rw");
  // The broken key sits between two good ones. The rule stored after it must still be reached, and
  // because that one is disabled it shows up in the expiry feed alone.
  store.set("logquery:before", Value::parse(R"({"enabled": 1})"));
  store.set("logquery:broken", GetParam().value);
  store.set("logquery:after", Value::parse(R"({"enabled": 0})"));
  double last_feed = 0;
  const PassOutcome outcome =
      scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(5000));
  EXPECT_EQ(h.names(h.config.work_queue), std::vector<std::string>{"logquery:before"});
  EXPECT_EQ(h.names(h.config.expire_queue),
            (std::vector<std::string>{"logquery:before", "logquery:after"}));
  EXPECT_EQ(outcome.queued, 1);
  EXPECT_EQ(outcome.fed, 2);
  // Once per pass, though the key is skipped by the work feed and the expiry feed.
  EXPECT_EQ(h.sink->lines_with({"[WARNING]", "logquery:broken"}).size(), 1u);
  EXPECT_TRUE(h.sink->lines_with({"[ERROR]"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SchedulerSkipsBadValues,
                         ::testing::Values(BadValueCase{"null", nullptr},
                                           BadValueCase{"list", Value::array({1, 2})},
                                           BadValueCase{"text", "enabled"},
                                           BadValueCase{"number", 1},
                                           BadValueCase{"boolean", true}));

struct InterruptCase {
  int interrupt_at;  // the call of the interrupt check that answers true (1-based)
  int queued;
  // Whether the interrupt falls after the work feed is done, that is, while the pass is handing
  // rules to expiry.
  bool feed_started;
};
void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << "interrupt_at_check_" << c.interrupt_at;
}

class SchedulerInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(SchedulerInterrupt, StopsThePassWhereItIs) {
  const InterruptCase& c = GetParam();
  Harness h;
  DictionaryStore store("rw");
  for (const char* name : {"logquery:a", "logquery:b", "logquery:c"}) {
    store.set(name, Value::parse(R"({"enabled": 1})"));
  }
  int calls = 0;
  std::vector<double> waits;
  // Records the wait asked for at each call and answers true at the chosen one. Counting the calls
  // also shows whether the pass keeps polling after it was told to stop.
  const InterruptWait interrupt = [&](double seconds) {
    waits.push_back(seconds);
    return ++calls == c.interrupt_at;
  };
  double last_feed = 0;
  const PassOutcome outcome = scheduler_pass(h.config, store, last_feed, interrupt, clock_at(9000));
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(calls, c.interrupt_at) << "nothing is checked after the interrupt";
  EXPECT_EQ(outcome.queued, c.queued);
  EXPECT_EQ(h.config.work_queue.size(), static_cast<size_t>(c.queued));
  const size_t fed = h.config.expire_queue.size();
  EXPECT_EQ(static_cast<int>(fed), outcome.fed);
  if (c.feed_started) {
    // An interrupted feed stays incomplete: at least one of the three rules is missing from the
    // expiry queue. When the pass stops earlier, during the work feed, nothing is fed and
    // last_feed keeps its 0.
    EXPECT_LT(fed, 3u);
  } else {
    EXPECT_EQ(fed, 0u);
    EXPECT_DOUBLE_EQ(last_feed, 0);
  }
  // During a pass the interrupt is only polled, never waited for.
  for (double w : waits) EXPECT_EQ(w, 0.0);
}

// The interrupt is polled before each rule is handed over. With three rules, checks 1 to 3 belong
// to the work feed, so stopping at check 3 leaves two rules queued; checks 4 to 6 belong to the
// expiry feed, by which time all three are queued.
INSTANTIATE_TEST_SUITE_P(Table, SchedulerInterrupt,
                         ::testing::Values(InterruptCase{1, 0, false}, InterruptCase{2, 1, false},
                                           InterruptCase{3, 2, false}, InterruptCase{4, 3, true},
                                           InterruptCase{6, 3, true}));

// What the pass tells the expiry thread: the runs it queued and every key it listed.
TEST(SchedulerPass, NotesQueuedRunsAndEveryListedKeyAtAFeed) {
  Harness h;
  DictionaryStore store("rw");
  seed_mixed_rules(store);
  // An array cannot be read as a rule, so this key is neither queued nor fed, yet it has to appear
  // among the keys noted at the feed.
  store.set("logquery:unreadable", Value::array({1}));
  RuleRuns& runs = h.config.rule_runs;
  const auto stop_at_once = [] { return true; };
  double last_feed = 0;
  scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1000));

  // Asks for a feed numbered above 0. Numbers start at 1, so a reader that has seen none yet gets
  // the first one.
  const auto feed = runs.feed_after(0);
  ASSERT_TRUE(feed.has_value());
  EXPECT_EQ(feed->number, 1u);
  std::vector<std::string> listed = feed->rule_keys;
  std::sort(listed.begin(), listed.end());
  // A rule that cannot be read is still in the check store: its objects are not orphans.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "logquery:alpha", "logquery:mid", "logquery:off-false", "logquery:off-null",
                        "logquery:off-text", "logquery:unreadable", "logquery:zeta"}));
  // Each enabled rule's run is awaited; disabled rules have none.
  for (const char* key : {"logquery:zeta", "logquery:alpha", "logquery:mid"}) {
    // The first call would have to wait, because the run queued by the pass is pending. After
    // finished() the same call answers with the outcome at once.
    EXPECT_EQ(runs.await_outcome(key, stop_at_once), std::nullopt) << key;
    runs.finished(key, true);
    EXPECT_EQ(runs.await_outcome(key, stop_at_once), RuleRuns::Outcome::kSucceeded) << key;
  }
  // A rule without any run is answered immediately with kNone, so whoever waits is not held up by
  // disabled rules.
  EXPECT_EQ(runs.await_outcome("logquery:off-false", stop_at_once), RuleRuns::Outcome::kNone);

  // A pass without a feed queues runs but leaves the feed and what it awaits alone.
  scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1060));
  // The pass at 1060 is 60 s after the feed and makes none, so no feed above number 1 exists. It
  // did queue zeta again, but the outcome below is still the earlier success, because that new run
  // is not one the feed awaits.
  EXPECT_FALSE(runs.feed_after(1).has_value());
  EXPECT_EQ(runs.await_outcome("logquery:zeta", stop_at_once), RuleRuns::Outcome::kSucceeded);
  // 200 s after the first feed, so a second one is made. Zeta's run from the pass at 1060 is still
  // pending and is held back from the queue, but this feed now awaits it, hence the nullopt below.
  scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1200));
  EXPECT_EQ(runs.feed_after(1)->number, 2u);
  EXPECT_EQ(runs.await_outcome("logquery:zeta", stop_at_once), std::nullopt);
}

// ---------------------------------------------------------------------------------
// RuleRuns

// `stop` that answers true at once: await_outcome gives nullopt exactly when it would
// have to wait.
const std::function<bool()> kStopAtOnce = [] { return true; };
using Outcome = RuleRuns::Outcome;

TEST(RuleRuns, LastRunToEndGivesTheOutcome) {
  RuleRuns runs;
  // A rule that was never reported reads as kNone, and asking about it is not an error. The check
  // on another key further down shows that outcomes do not leak between rules.
  EXPECT_EQ(runs.last_outcome("logquery:r"), Outcome::kNone);
  EXPECT_EQ(runs.await_outcome("logquery:r", kStopAtOnce), Outcome::kNone);
  runs.queued("logquery:r");
  runs.finished("logquery:r", false);
  EXPECT_EQ(runs.last_outcome("logquery:r"), Outcome::kFailed);
  runs.queued("logquery:r");
  runs.finished("logquery:r", true);
  EXPECT_EQ(runs.last_outcome("logquery:r"), Outcome::kSucceeded);
  EXPECT_EQ(runs.last_outcome("logquery:other"), Outcome::kNone);
  // No feed: nothing to wait for.
  runs.queued("logquery:r");
  // A pending run alone does not make the call wait. Only a feed sets what is awaited, so the last
  // known outcome comes back even though a run is queued.
  EXPECT_EQ(runs.await_outcome("logquery:r", kStopAtOnce), Outcome::kSucceeded);
}

TEST(RuleRuns, AFeedAwaitsTheRunsQueuedBeforeIt) {
  RuleRuns runs;
  runs.queued("logquery:r");  // an earlier pass, still running
  runs.queued("logquery:r");  // this pass
  // Two runs are pending at this moment, and that is the number the feed waits for. The one queued
  // below raises what is pending but not what is awaited.
  runs.fed({"logquery:r"});
  runs.queued("logquery:r");  // the next pass, after the feed
  EXPECT_EQ(runs.await_outcome("logquery:r", kStopAtOnce), std::nullopt);
  runs.finished("logquery:r", true);
  EXPECT_EQ(runs.await_outcome("logquery:r", kStopAtOnce), std::nullopt) << "one of two ended";
  runs.finished("logquery:r", false);
  // The second of the two awaited runs has ended and its failure replaces the success of the
  // first. The third is still pending, yet the call no longer waits.
  EXPECT_EQ(runs.await_outcome("logquery:r", kStopAtOnce), Outcome::kFailed)
      << "the run queued after the feed is not awaited";
}

TEST(RuleRuns, WaiterWakesWhenTheRunEndsAndAsksStopWhileWaiting) {
  RuleRuns runs;
  runs.queued("logquery:r");
  runs.fed({"logquery:r"});
  std::atomic<int> asked{0};
  // The cap of 1000 questions makes the waiter give up with nullopt if the wake-up is missed. That
  // matters because the future returned by std::async blocks in its destructor until the thread
  // ends, so an endless wait would hang the test instead of failing it.
  auto waiter = std::async(std::launch::async, [&] {
    return runs.await_outcome(
        "logquery:r", [&] { return ++asked > 1000; }, std::chrono::milliseconds(5));
  });
  while (asked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runs.finished("logquery:r", true);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Outcome::kSucceeded);

  // The earlier run has ended and would be answered at once, so a new run and a new feed are
  // needed to give the second waiter something to wait for.
  runs.queued("logquery:r");
  runs.fed({"logquery:r"});
  std::atomic<bool> stop{false};
  auto stopped = std::async(std::launch::async, [&] {
    return runs.await_outcome(
        "logquery:r", [&] { return stop.load(); }, std::chrono::milliseconds(5));
  });
  // May happen before or after the second waiter starts; the result is nullopt either way, because
  // the run itself is not ended.
  stop = true;
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), std::nullopt);
}

TEST(RuleRuns, AFeedForgetsRulesItNoLongerListsOnceNothingIsPending) {
  RuleRuns runs;
  runs.queued("logquery:gone");
  runs.finished("logquery:gone", false);
  runs.queued("logquery:busy");
  runs.finished("logquery:busy", false);
  // Gives this rule a failed run in the past and a pending one now, whereas the other two have
  // nothing pending when the feed comes.
  runs.queued("logquery:busy");  // still running
  runs.queued("logquery:kept");
  runs.finished("logquery:kept", false);
  runs.fed({"logquery:kept"});
  // Not listed and nothing pending, so the feed dropped its outcome. Busy is not listed either but
  // keeps its entry while its run is going, since that run has yet to be reported; kept stays
  // because the feed names it.
  EXPECT_EQ(runs.last_outcome("logquery:gone"), Outcome::kNone);
  EXPECT_EQ(runs.last_outcome("logquery:busy"), Outcome::kFailed);
  EXPECT_EQ(runs.last_outcome("logquery:kept"), Outcome::kFailed);
  // Ending the run does not remove the entry by itself. It takes the next feed that does not list
  // the rule, after which even the success just reported reads as kNone.
  runs.finished("logquery:busy", true);
  runs.fed({"logquery:kept"});
  EXPECT_EQ(runs.last_outcome("logquery:busy"), Outcome::kNone);
}

TEST(RuleRuns, FeedAfterGivesEachFeedOnce) {
  RuleRuns runs;
  EXPECT_FALSE(runs.feed_after(0).has_value());
  runs.fed({"logquery:a", "logquery:b"});
  auto feed = runs.feed_after(0);
  ASSERT_TRUE(feed.has_value());
  EXPECT_EQ(feed->number, 1u);
  EXPECT_EQ(feed->rule_keys, (std::vector<std::string>{"logquery:a", "logquery:b"}));
  // The reader passes the number it saw last, and the same feed is not handed out twice.
  EXPECT_FALSE(runs.feed_after(1).has_value());
  // A feed without rules still gets a number and is delivered, so a reader learns that the check
  // store has become empty.
  runs.fed({});
  feed = runs.feed_after(1);
  ASSERT_TRUE(feed.has_value());
  EXPECT_EQ(feed->number, 2u);
  EXPECT_TRUE(feed->rule_keys.empty());
}

// ---------------------------------------------------------------------------------
// scheduler_loop

TEST(SchedulerLoop, RunsPassesUntilTheInterruptDuringTheSleep) {
  Harness h;
  DictionaryStore store("rw");
  store.set("logquery:r", Value::parse(R"({"enabled": 1})"));
  std::vector<double> sleeps;
  // The loop uses one callable for two things: 0 seconds is a poll during a pass, anything above
  // is the sleep after it. Returning at once from a sleep makes the three passes follow each other
  // without real waiting.
  const InterruptWait interrupt = [&](double seconds) {
    if (seconds == 0) return false;
    sleeps.push_back(seconds);
    return sleeps.size() == 3;
  };
  scheduler_loop(h.config, store, interrupt);
  ASSERT_EQ(sleeps.size(), 3u);
  // The bounds of sleep_after_pass, which hold whatever time the passes really take on the machine
  // running the test.
  for (double s : sleeps) {
    EXPECT_GE(s, 1.0);
    EXPECT_LE(s, 60.0);
  }
  // Three passes within a few seconds, no worker: the rule is queued once (its run never
  // ends here) and fed once.
  EXPECT_EQ(h.config.work_queue.size(), 1u);
  EXPECT_EQ(h.config.expire_queue.size(), 1u);
  // The first pass accounts for the single run and the single feed. The later two find the run
  // still pending and the last feed only moments old, so both of their counts are 0.
  EXPECT_EQ(h.sink->lines_with({"[DEBUG]", "Pass queued 1 rules and fed 1 to expiry in"}).size(),
            1u);
  EXPECT_EQ(h.sink->lines_with({"[DEBUG]", "Pass queued 0 rules and fed 0 to expiry in"}).size(),
            2u);
}

// The heartbeat reports each pass's own numbers: failures that ended between two passes
// are counted once, queue lengths are taken after the pass (nothing consumes here, so
// work grows by one pass's worth each time).
TEST(SchedulerLoop, HeartbeatAtInfoAfterEveryPass) {
  Harness h;
  DictionaryStore store("rw");
  store.set("logquery:a", Value::parse(R"({"enabled": 1})"));
  store.set("logquery:b", Value::parse(R"({"enabled": 1})"));
  store.set("logquery:off", Value::parse(R"({"enabled": 0})"));
  // Put in by hand so that the metric length in each heartbeat is a known 1 rather than 0.
  h.config.metric_queue.put(ResultPair{WorkItem{"logquery:a", Value::object()}, Value::object()});
  // Ended before the loop starts: not this loop's news.
  h.config.rule_runs.finished("logquery:a", false);
  int sleeps = 0;
  const InterruptWait interrupt = [&](double seconds) {
    if (seconds == 0) return false;
    ++sleeps;
    if (sleeps == 1) {
      h.config.rule_runs.finished("logquery:a", false);
      h.config.rule_runs.finished("logquery:b", false);
      h.config.rule_runs.finished("logquery:b", true);
    }
    return sleeps == 3;
  };
  scheduler_loop(h.config, store, interrupt);
  ASSERT_EQ(sleeps, 3);
  std::vector<std::string> beats;
  for (const std::string& m : h.sink->level_messages()) {
    if (m.find("Pass done") != std::string::npos) beats.push_back(m);
  }
  ASSERT_EQ(beats.size(), 3u);
  const std::string prefix = "[INFO] Pass done: 2 rules queued, ";
  const std::vector<std::string> expected = {
      prefix +
          "3 fed to expiry, 0 runs failed since the last pass, "
          "queues work=2 alert=0 metric=1 expire=3, ",
      prefix +
          "0 fed to expiry, 2 runs failed since the last pass, "
          "queues work=4 alert=0 metric=1 expire=3, ",
      prefix +
          "0 fed to expiry, 0 runs failed since the last pass, "
          "queues work=6 alert=0 metric=1 expire=3, ",
  };
  for (std::size_t i = 0; i < beats.size(); ++i) {
    // rfind with position 0 can match only at the start, so this is a prefix check. The rest of
    // the line is the measured duration, which changes from run to run and is therefore checked
    // for its form alone.
    EXPECT_EQ(beats[i].rfind(expected[i], 0), 0u) << beats[i];
    const std::string seconds = beats[i].substr(expected[i].size());
    EXPECT_TRUE(std::regex_match(seconds, std::regex(R"([0-9]+\.[0-9]{3} seconds)"))) << beats[i];
  }
  // The debug line keeps its wording next to the heartbeat.
  EXPECT_EQ(h.sink->lines_with({"[DEBUG]", "Pass queued 2 rules and fed 3 to expiry in"}).size(),
            1u);
}

TEST(SchedulerLoop, EndsAtOnceWhenInterruptedDuringAPass) {
  Harness h;
  DictionaryStore store("rw");
  store.set("logquery:a", Value::parse(R"({"enabled": 1})"));
  store.set("logquery:b", Value::parse(R"({"enabled": 1})"));
  int sleeps = 0;
  // Answers true to everything, so the first poll already stops the pass. Sleeps are counted
  // separately to show that the loop ends without asking for one.
  const InterruptWait interrupt = [&](double seconds) {
    if (seconds > 0) ++sleeps;
    return true;
  };
  scheduler_loop(h.config, store, interrupt);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(h.config.work_queue.size(), 0u);
  // An interrupted pass does not write the closing line with its counts either.
  EXPECT_TRUE(h.sink->lines_with({"Pass queued"}).empty());
}

// ---------------------------------------------------------------------------------
// scheduler_pass over a real Redis check store

class SchedulerOverRedis : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every one starts with its own server and an
  // empty log, and stopping the server in one test does not affect another.
  SchedulerOverRedis() : server_("127.0.0.1", 0) {}

  // Host and port are asked of the server on each call instead of being written down here. The
  // prefix is left to the caller because one test needs unusual characters in it.
  RedisStoreOptions options(const std::string& prefix) const {
    RedisStoreOptions o;
    o.host = server_.host();
    o.port = server_.port();
    o.prefix = prefix;
    o.serializer = json_serializer();
    return o;
  }
  void set(const std::string& key, const std::string& value) {
    // Goes through the command line client and not through a RedisStore, so the key must carry its
    // prefix and the value may be text that no serializer would write. A failed assertion leaves
    // this helper only, not the calling test.
    ASSERT_EQ(server_.cli({"SET", key, value}), "OK");
  }

  RedisServer server_;
  Harness h_;
};

// Every key that cannot be read costs only itself: a warning naming it, and the pass
// goes on with the others.
TEST_F(SchedulerOverRedis, QueuesRulesAndSkipsUnreadableKeys) {
  set("rw:logquery:on", R"({"name": "on", "enabled": 1, "aggrs": {"a": [1, 2.5]}})");
  set("rw:logquery:off", R"({"name": "off", "enabled": 0})");
  set("rw:logquery:badjson", "{not json");
  // Not a string value, so a GET on this key is answered with WRONGTYPE. The reply 1 is the number
  // of fields added.
  ASSERT_EQ(server_.cli({"HSET", "rw:logquery:hash", "enabled", "1"}), "1");
  set("rw:logquery:deep",
      R"({"name": "deep", "query": )" + std::string(50000, '[') + std::string(50000, ']') + "}");
  set("rw:logquery:empty", "");
  set("rw:logquery:list", "[1, 2]");
  set("rw:logquery:null", "null");
  set("st:logquery:elsewhere", R"({"name": "other store"})");
  // Listing under this prefix leaves out the key stored with the prefix st above, although the
  // rest of its name looks like a rule.
  RedisStore store(options("rw"));
  double last_feed = 0;
  const PassOutcome outcome =
      scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1'700'000'000));
  EXPECT_FALSE(outcome.interrupted);
  EXPECT_EQ(outcome.queued, 1);
  EXPECT_EQ(outcome.fed, 2);

  const std::vector<WorkItem> work = h_.drain(h_.config.work_queue);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].name, "logquery:on");
  EXPECT_EQ(work[0].config(),
            Value::parse(R"({"name": "on", "enabled": 1, "aggrs": {"a": [1, 2.5]}})"));
  std::vector<std::string> fed = h_.names(h_.config.expire_queue);
  // Redis lists keys in no particular order, so the names are sorted before they are compared.
  std::sort(fed.begin(), fed.end());
  EXPECT_EQ(fed, (std::vector<std::string>{"logquery:off", "logquery:on"}));

  // These four fail for different reasons (broken JSON, no text at all, an array, a null), so the
  // test asks just for a warning with the key. The hash and the deeply nested rule are checked
  // below with the reason they give.
  for (const char* key : {"logquery:badjson", "logquery:empty", "logquery:list", "logquery:null"}) {
    EXPECT_FALSE(h_.sink->lines_with({"[WARNING]", key}).empty()) << key;
  }
  EXPECT_EQ(h_.sink->lines_with({"[WARNING]", "Skipping rule logquery:hash: ", "WRONGTYPE"}).size(),
            1u);
  EXPECT_EQ(h_.sink
                ->lines_with(
                    {"[WARNING]", "Skipping rule logquery:deep: ", "nested deeper than 512 levels"})
                .size(),
            1u);
  EXPECT_TRUE(h_.sink->lines_with({"[ERROR]"}).empty());
}

// A pass over more rules than one read batch holds: every rule read once (one GET each,
// the feed taking what the pass read) and queued; of the 13 bad ones the first 10 read
// are named once each and the other 3 counted in the pass's closing line.
TEST_F(SchedulerOverRedis, ManyRulesAreEachReadOnceAcrossReadBatches) {
  std::vector<std::string> enabled;
  std::vector<std::string> broken;
  constexpr int kRules = 1234;
  std::vector<BatchWrite> seed;
  for (int i = 0; i < kRules; ++i) {
    // Adding 10000 keeps all numbers at five digits, so sorting by name equals sorting by number
    // and the list of enabled names is already in order for the comparison further down.
    const std::string name = "logquery:r" + std::to_string(10000 + i);
    // True for 7, 107 and so on up to 1207, which gives 13 broken rules and leaves 1221 enabled
    // ones.
    if (i % 100 == 7) {
      set("rw:" + name, "{broken");
      broken.push_back(name);
    } else {
      seed.push_back({name, Value{{"enabled", 1}}});
      enabled.push_back(name);
    }
  }
  // Writes the good rules as one batch. The broken ones cannot go this way, since the store would
  // serialize them as valid JSON.
  RedisStore(options("rw")).write_many(seed);
  // Clears the server's command counters after the seeding, so the count read later covers the
  // pass alone.
  ASSERT_EQ(server_.cli({"CONFIG", "RESETSTAT"}), "OK");
  RedisStore store(options("rw"));
  double last_feed = 0;
  const PassOutcome outcome =
      scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1'700'000'000));
  EXPECT_EQ(outcome.queued, static_cast<int>(enabled.size()));
  // Equal to the number queued because no rule here is disabled and the broken ones are left out
  // of both feeds.
  EXPECT_EQ(outcome.fed, static_cast<int>(enabled.size()));

  std::vector<std::string> queued = h_.names(h_.config.work_queue);
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, enabled);

  const std::string stats = server_.cli({"INFO", "commandstats"});
  // The comma is part of the search so that 1234 cannot match the start of a longer number. Had
  // the expiry feed read the rules again, the count would be higher than the number of keys.
  EXPECT_NE(stats.find("cmdstat_get:calls=" + std::to_string(kRules) + ","), std::string::npos)
      << stats;
  ASSERT_EQ(broken.size(), 13u);
  // Which ten of the broken rules get named depends on the order the server lists them in, so the
  // test adds up the lines found and does not expect particular names.
  std::size_t named = 0;
  for (const std::string& name : broken) {
    const std::size_t lines =
        h_.sink->lines_with({"[WARNING]", "Skipping rule " + name + ": "}).size();
    EXPECT_LE(lines, 1u) << name;
    named += lines;
  }
  EXPECT_EQ(named, 10u);
  EXPECT_EQ(h_.sink->lines_with({"[WARNING]", "Skipping rule "}).size(), 10u);
  EXPECT_EQ(
      h_.sink->lines_with({"[WARNING]", "... and 3 more keys under the rule prefix are not JSON"})
          .size(),
      1u);
}

// Tens of thousands of keys under the rule prefix that are not rules: each pass names
// the first 10 of each kind and counts the rest in one line, so the log of a pass stays
// short, and the rules among them still run.
TEST_F(SchedulerOverRedis, ManyUnreadableKeysGiveAShortLogThatNamesTheFirstAndCountsTheRest) {
  constexpr int kJunk = 50'000;
  constexpr int kHashes = 25;
  // One server-side script sets them all in one round trip.
  ASSERT_EQ(server_.cli({"EVAL",
                         "for i = 1, tonumber(ARGV[1]) do "
                         "redis.call('SET', 'rw:logquery:junk' .. i, 'not json ' .. i) end "
                         "for i = 1, tonumber(ARGV[2]) do "
                         "redis.call('HSET', 'rw:logquery:hash' .. i, 'enabled', '1') end "
                         "return 'OK'",
                         "0", std::to_string(kJunk), std::to_string(kHashes)}),
            "OK");
  set("rw:logquery:good", R"({"name": "good", "enabled": 1})");
  RedisStore store(options("rw"));
  double last_feed = 0;
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    // The sink keeps the lines of all passes, so this mark is used to cut off the earlier ones and
    // judge the second pass by its own log.
    const std::size_t before = h_.sink->lines().size();
    const PassOutcome outcome =
        scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1'700'000'000 + pass));
    EXPECT_FALSE(outcome.store_failed);
    EXPECT_EQ(h_.names(h_.config.work_queue), std::vector<std::string>{"logquery:good"});
    // Without this the second pass would hold the rule back as still running, adding a warning and
    // leaving the work queue empty.
    h_.config.rule_runs.finished("logquery:good", true);

    std::vector<std::string> lines = h_.sink->lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_LT(lines.size(), 100u);
    // Counts the lines of this pass that contain all the given parts. The sink's own search would
    // count the lines of both passes.
    const auto with = [&](const std::vector<std::string>& parts) {
      return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& p) { return l.find(p) != std::string::npos; });
      }));
    };
    // Captures the key name, so that the names can be checked for repeats and not just counted.
    const std::regex not_json(
        R"(\[WARNING\] .* - Skipping rule (logquery:junk\d+): stored value is not valid JSON: .*)");
    std::vector<std::string> named;
    for (const std::string& line : lines) {
      std::smatch m;
      if (std::regex_search(line, m, not_json)) named.push_back(m[1]);
    }
    std::sort(named.begin(), named.end());
    // std::unique finds neighbours that are equal, which is why the names are sorted first. It
    // returns the end of the range only when no name occurs twice.
    EXPECT_EQ(std::unique(named.begin(), named.end()), named.end());
    EXPECT_EQ(named.size(), 10u) << "the first 10 keys of each pass by name";
    EXPECT_EQ(with({"[WARNING]", "Skipping rule logquery:hash", "WRONGTYPE"}), 10u);
    EXPECT_EQ(with({"[WARNING]", "Skipping rule "}), 20u);
    // The two kinds are counted apart: 50,000 values that are not JSON less the 10 named give
    // 49,990, and 25 hashes less the 10 named give 15 in the next check.
    EXPECT_EQ(with({"[WARNING]", "- ... and 49,990 more keys under the rule prefix are not JSON"}),
              1u);
    EXPECT_EQ(with({"[WARNING]",
                    "- ... and 15 more keys under the rule prefix that the check "
                    "store refused to read"}),
              1u);
  }
}

// Glob characters in the prefix match themselves only.
TEST_F(SchedulerOverRedis, PrefixWithGlobCharactersListsOnlyItsOwnRules) {
  set("r[w]*:logquery:mine", R"({"enabled": 1})");
  set("rw:logquery:theirs", R"({"enabled": 1})");
  set("r[w]x:logquery:theirs2", R"({"enabled": 1})");
  // Read as a pattern, r[w]* would match rw:logquery:theirs and miss the store's own key, whose
  // second character is a bracket. If the brackets were taken literally but the star still matched
  // anything, r[w]x:logquery:theirs2 would come in.
  RedisStore store(options("r[w]*"));
  double last_feed = 0;
  scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1'700'000'000));
  EXPECT_EQ(h_.names(h_.config.work_queue), std::vector<std::string>{"logquery:mine"});
}

TEST_F(SchedulerOverRedis, CheckStoreFailureIsLoggedAndTheNextPassWorksAgain) {
  set("rw:logquery:r", R"({"enabled": 1})");
  RedisStore store(options("rw"));
  double last_feed = 0;
  ASSERT_EQ(scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1000)).queued, 1);
  h_.config.rule_runs.finished("logquery:r", true);  // its run ended; still on the queue here

  server_.stop();
  const PassOutcome failed =
      scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1060));
  EXPECT_FALSE(failed.interrupted);
  // The failed pass returns normally with an outcome instead of throwing, and leaves one error in
  // the log however many rules the store held.
  EXPECT_EQ(failed.queued, 0);
  EXPECT_EQ(h_.sink->lines_with({"[ERROR]"}).size(), 1u);

  server_.start();  // no persistence: the rules must be stored again
  set("rw:logquery:r", R"({"enabled": 1})");
  set("rw:logquery:s", R"({"enabled": 1})");
  const PassOutcome again =
      scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1200));
  // The rule r can be queued again because its first run was reported as finished above. The same
  // store object is used throughout, so it has to connect anew after the restart.
  EXPECT_EQ(again.queued, 2);
  EXPECT_EQ(again.fed, 2);
  // One item left from the first pass, which nothing took, and the two from this one.
  EXPECT_EQ(h_.config.work_queue.size(), 3u);
  EXPECT_EQ(h_.sink->lines_with({"[ERROR]"}).size(), 1u);
}

TEST_F(SchedulerOverRedis, StoreUnreachableFromTheStartRecoversOnceTheServerIsUp) {
  server_.stop();
  // Built while the server is down; the failure shows up in the pass that uses the store and not
  // here.
  RedisStore store(options("rw"));
  double last_feed = 0;
  const PassOutcome failed =
      scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1000));
  EXPECT_EQ(failed.queued, 0);
  EXPECT_EQ(failed.fed, 0);
  EXPECT_EQ(h_.sink->lines_with({"[ERROR]"}).size(), 1u);
  EXPECT_DOUBLE_EQ(last_feed, 0) << "a failed listing must not count as an expiry feed";

  server_.start();
  set("rw:logquery:r", R"({"enabled": 0})");
  const PassOutcome again =
      scheduler_pass(h_.config, store, last_feed, kNoInterrupt, clock_at(1060));
  EXPECT_EQ(again.queued, 0);
  // The disabled rule is not queued but is fed. Since last_feed was still 0, the distance is 1060
  // s; had the failed pass moved it to 1000, the feed would not be due for another minute.
  EXPECT_EQ(again.fed, 1) << "the first successful pass makes the expiry feed";
}

// A check store whose node 1 goes away between the listing and the reads of a pass.
class NodeLostAfterListing : public KeyValueStore {
 public:
  // Takes over the prefix of the wrapped store so that both name the same keys. The store and the
  // cluster are held by reference and must outlive this object.
  NodeLostAfterListing(RedisStore& inner, const testing::RedisCluster& cluster)
      : KeyValueStore(inner.prefix()), inner_(inner), cluster_(cluster) {}
  using KeyValueStore::get_many;
  bool set(std::string_view name, const Value& value) override { return inner_.set(name, value); }
  Value get(std::string_view name) override { return inner_.get(name); }
  long long exists(std::string_view name) override { return inner_.exists(name); }
  long long del(std::string_view name) override { return inner_.del(name); }
  // The listing is complete before the node is shut down, so the pass knows all the rules and
  // fails at reading them. The node goes down at every call, which makes this wrapper fit for a
  // single pass.
  std::vector<std::string> keys(std::string_view name) override {
    std::vector<std::string> listed = inner_.keys(name);
    cluster_.cli(1, {"SHUTDOWN", "NOSAVE"});
    return listed;
  }
  // Overriding one get_many hides the base class's other overloads of that name; the using
  // declaration above brings them back.
  std::vector<BatchAnswer> get_many(const std::vector<std::string>& names,
                                    DecodedValues& decoded) override {
    return inner_.get_many(names, decoded);
  }

 private:
  RedisStore& inner_;
  const testing::RedisCluster& cluster_;
};

// The cluster lists node 0's rules first and a batch reads node after node: when node 1
// is lost mid-pass, the rules whose definitions had arrived are queued (the read batch
// is not lost as a whole), the pass ends at the first rule that could not be read, with
// one error naming the node, and makes no expiry feed.
TEST(SchedulerOverRedisCluster, NodeLostMidPassQueuesTheRulesReadBeforeIt) {
  testing::RedisCluster cluster;
  std::vector<std::string> on_first_node;
  for (int node = 0; node < testing::RedisCluster::kNodes; ++node) {
    for (int i = 0; i < 4; ++i) {
      const std::string key = cluster.key_on(
          node, "rw:logquery:n" + std::to_string(node) + "r" + std::to_string(i) + "-");
      // One rule of the four on each node is disabled, so node 0 has three rules that should be
      // queued, and a disabled one that reads well but must not be.
      const bool enabled = i != 2;
      ASSERT_EQ(
          cluster.cli(node, {"SET", key, enabled ? R"({"enabled": 1})" : R"({"enabled": 0})"}),
          "OK");
      // Drops the three characters "rw:", because the pass names rules without the store's prefix.
      if (node == 0 && enabled) on_first_node.push_back(key.substr(3));
    }
  }
  RedisStoreOptions options;
  options.host = cluster.host(0);
  options.port = cluster.port(0);
  options.prefix = "rw";
  options.serializer = json_serializer();
  RedisStore redis(options);
  NodeLostAfterListing store(redis, cluster);
  Harness h;
  double last_feed = 0;
  DecodedValues decoded;
  const PassOutcome outcome =
      scheduler_pass(h.config, store, last_feed, kNoInterrupt, clock_at(1000), &decoded);
  EXPECT_TRUE(outcome.store_failed);
  // A pass that could not read all its rules makes no expiry feed and leaves last_feed at 0, so
  // the feed remains due at the next pass.
  EXPECT_EQ(outcome.fed, 0);
  EXPECT_DOUBLE_EQ(last_feed, 0);
  std::vector<std::string> queued = h.names(h.config.work_queue);
  std::sort(queued.begin(), queued.end());
  std::sort(on_first_node.begin(), on_first_node.end());
  // Holds the rules of node 0 and nothing else. Losing the batch as a whole would leave this
  // empty.
  EXPECT_EQ(queued, on_first_node);
  EXPECT_EQ(outcome.queued, static_cast<int>(on_first_node.size()));
  EXPECT_EQ(
      h.sink->lines_with({"[ERROR]", "Check store failure", "Redis " + cluster.address(1)}).size(),
      1u);
  EXPECT_EQ(h.sink->lines_with({"[ERROR]"}).size(), 1u);
  // The rules that could not be read because of the lost node are not reported one by one as
  // skipped; the single error stands for them all.
  EXPECT_TRUE(h.warnings().empty());
}

}  // namespace
}  // namespace rookwatchd
