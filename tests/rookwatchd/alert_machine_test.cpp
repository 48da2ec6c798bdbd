// The alert state machine on the bucket path: measures pass by pass through the worker's
// own evaluation and state recording, over an in-memory store, and the records the
// receiver would get.
#include "evaluation/alert_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/serializer.h"
#include "daemon_harness.h"
#include "evaluation/evaluate.h"
#include "rules/rule.h"
#include "stores/store_dictionary.h"

namespace rookwatchd {
namespace {

// The pass is Feed's running counter, which starts at 1 and is not reset between calls of run, so
// records gathered from several runs of one Feed can be compared by number.
struct Sent {
  int pass;
  int rc;
  std::string text;
};

// Keeps the result of each alert and discards metrics. run makes a new one for every measure, so
// whatever it holds after settling belongs to that pass alone.
class AlertSink final : public ResultSink {
 public:
  void alert(ResultPair pair, std::string /*objid*/) override { alerts.push_back(pair.result); }
  void metric(ResultPair /*pair*/) override {}
  std::vector<Value> alerts;
};

// Lays the test's members over a base rule with warning at 10 and critical at 100. update replaces
// a whole top-level member, so a test that gives its own "messages" has to repeat normal, warning
// and critical.
Value rule_with(const char* members) {
  Value rule = Value::parse(R"({
    "name": "logins", "type": "aggregate", "index": "auth-*", "query": "*",
    "searchtime": "-1h", "alert_object": "logins", "warning": 10, "critical": 100,
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host"},
    "messages": {"normal": "{measure} ok", "warning": "{measure} warn",
                 "critical": "{measure} crit"}})");
  rule.update(Value::parse(members));
  return rule;
}

// One rule's object fed one measure per pass; the store and clock live across passes.
struct Feed : testing::LoggedConfig {
  // The item name is also the start of the stored key: host db01 and object logins give
  // "logquery:logins:db01:logins".
  explicit Feed(Value rule) : item("logquery:logins", std::move(rule)) {}

  // Each measure is one pass: the clock moves 60 s, the evaluation builds a record, and settling
  // it against the stored state decides whether anything reaches the sink. The result holds only
  // the passes that sent something, so a quiet pass shows as a gap in the numbers.
  std::vector<Sent> run(const std::vector<double>& measures) {
    std::vector<Sent> sent;
    for (const double measure : measures) {
      ++pass;
      now += 60;
      AlertSink alerts;
      // Whole measures as a terms bucket's doc_count gives them.
      const Value count = measure == static_cast<double>(static_cast<std::int64_t>(measure))
                              ? Value(static_cast<std::int64_t>(measure))
                              : Value(measure);
      auto record = aggregation_result_record(config, item, "db01", "logins", count, 0.1);
      // Without this throw, a measure that gave no record would look the same as a pass on which
      // the machine chose to send nothing.
      if (!record) throw std::runtime_error("no result");
      settle_aggregation_result(config, tracker, alerts, item, std::move(*record));
      for (const Value& a : alerts.alerts) {
        sent.push_back({pass, a["rc"].get<int>(), a["rc_text"].get<std::string>()});
      }
    }
    return sent;
  }

  // A process starting over: the same store, a definition read afresh.
  void restart() { item = WorkItem(item.name, Value(item.config())); }

  // The one member restart replaces. The pass count, clock and tracker stay, so state that
  // survives a restart has to come from the store.
  WorkItem item;
  int pass = 0;
  double now = 1000.0;
  // The clock callback holds this Feed's address and reads now at the time of the call, so a Feed
  // must stay where it was built; a copy or a move would leave the tracker reading the old
  // object's clock.
  StateTracker tracker{std::make_unique<DictionaryStore>("state"), [this] { return now; }};
};

// Serves as the failure message and, in the restart test, as the value compared, since this Sent
// has no equality operator.
std::string sent_text(const std::vector<Sent>& sent) {
  std::string out;
  for (const Sent& s : sent) {
    out += "pass " + std::to_string(s.pass) + ": rc " + std::to_string(s.rc) + " " + s.text + "\n";
  }
  return out;
}

// Compares pass and rc only, not texts. In the first pending case, 11, 11 starts a run that the 9
// on pass 3 breaks, so the count begins again and the raise comes on pass 6. With warning_recover
// 8, the two 9s are under the warning threshold of 10 but not under 8, so the warning holds until
// the 7 on pass 4.
TEST(AlertMachine, MembersShapeWhatIsStoredAndSent) {
  struct Case {
    const char* what;
    const char* members;
    std::vector<double> measures;
    std::vector<std::pair<int, int>> expected;  // (pass, rc) of every record sent
  };
  const Case cases[] = {
      {"direction below",
       R"({"direction": "below", "warning": 10, "critical": 2})",
       {50, 40, 5, 1, 45},
       {{1, 0}, {3, 1}, {4, 2}, {5, 0}}},
      {"pending 3: a raise needs three results at that rc in a row",
       R"({"pending": 3})",
       {11, 11, 9, 11, 11, 11},
       {{6, 1}}},
      {"pending 2: a raise to critical on runs of warning then critical is a warning",
       R"({"pending": 2})",
       {150, 50, 150, 150},
       {{2, 1}, {4, 2}}},
      {"pending: a first sighting at rc 0 is sent at once", R"({"pending": 3})", {5, 11}, {{1, 0}}},
      {"pending: a lowering is immediate", R"({"pending": 2})", {11, 11, 5}, {{2, 1}, {3, 0}}},
      {"warning_recover 8", R"({"warning_recover": 8})", {12, 9, 9, 7}, {{1, 1}, {4, 0}}},
      {"critical_recover then warning_recover",
       R"({"critical": 20, "critical_recover": 15, "warning_recover": 8})",
       {25, 18, 14, 9, 7},
       {{1, 2}, {3, 1}, {5, 0}}},
      {"below with a recovery threshold",
       R"({"direction": "below", "warning": 10, "critical": 2, "warning_recover": 12})",
       {50, 5, 11, 13},
       {{1, 0}, {2, 1}, {4, 0}}},
      {"recovering 2", R"({"recovering": 2})", {12, 5, 12, 5, 5}, {{1, 1}, {5, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Feed for each case gives it an empty store and passes counted from 1, which the
    // expected pairs rely on.
    Feed feed(rule_with(c.members));
    const std::vector<Sent> sent = feed.run(c.measures);
    std::vector<std::pair<int, int>> got;
    for (const Sent& s : sent) got.emplace_back(s.pass, s.rc);
    EXPECT_EQ(got, c.expected) << sent_text(sent);
  }
}

// A record sent at an rc the machine holds carries that rc's message, not the result's.
TEST(AlertMachine, HeldRcIsSentWithItsOwnMessage) {
  Feed feed(rule_with(R"({"pending": 2})"));
  // Pass 1 is critical but only the first of the two results needed, so it sends nothing. Pass 2
  // completes a run that was at least warning, and the record carries that pass's measure, 50.
  const std::vector<Sent> sent = feed.run({150, 50});
  ASSERT_EQ(sent.size(), 1U) << sent_text(sent);
  EXPECT_EQ(sent[0].rc, 1);
  EXPECT_EQ(sent[0].text, "50 warn");
}

// The counters live in the stored record: a restart between passes changes nothing.
TEST(AlertMachine, RestartBetweenPassesGivesTheSameRecords) {
  const std::vector<double> measures = {11, 11, 9, 11, 11, 11};
  Feed straight(rule_with(R"({"pending": 3})"));
  const std::string expected = sent_text(straight.run(measures));
  Feed restarted(rule_with(R"({"pending": 3})"));
  std::vector<Sent> sent;
  for (const double m : measures) {
    // One measure per call, with a restart after each, so restarts also fall inside the run of
    // passes 4 to 6. A counter kept in the work item would be lost there and the raise on pass 6
    // would not match.
    for (const Sent& s : restarted.run({m})) sent.push_back(s);
    restarted.restart();
  }
  EXPECT_EQ(sent_text(sent), expected);
}

TEST(AlertMachine, FlappingIsOneRecordThenTheTrueStateOnce) {
  Feed feed(rule_with(R"({"flapping": {"window": 20, "high": 0.5, "low": 0.25}})"));
  std::vector<double> measures;
  // Alternates warning and normal, so every result after the first is a change.
  for (int i = 0; i < 20; ++i) measures.push_back(i % 2 == 0 ? 12 : 5);
  const std::vector<Sent> during = feed.run(measures);
  std::size_t flapping = 0;
  for (const Sent& s : during) flapping += s.text == "logins is flapping" ? 1 : 0;
  ASSERT_EQ(flapping, 1U) << sent_text(during);
  // The flapping record must also be the last one: the changes that go on after it are held back.
  EXPECT_EQ(during.back().text, "logins is flapping") << sent_text(during);
  EXPECT_EQ(during.front().rc, 1);
  // Before it: every change, alternating.
  for (std::size_t i = 1; i + 1 < during.size(); ++i) EXPECT_NE(during[i].rc, during[i - 1].rc);

  // Twenty equal results are enough to push every earlier change out of the window of 20, so the
  // episode ends within this run.
  const std::vector<Sent> after = feed.run(std::vector<double>(20, 5));
  ASSERT_EQ(after.size(), 1U) << sent_text(after);
  EXPECT_EQ(after[0].rc, 0);
  EXPECT_EQ(after[0].text, "5 ok");
}

TEST(AlertMachine, FlappingMessageTemplate) {
  // The raw string needs its json delimiter because the flapping template contains a parenthesis
  // followed by a quote, which would end a plain one early. Only the start of the text is checked,
  // leaving the exact share open.
  Feed feed(rule_with(
      R"json({"flapping": {"window": 4, "high": 0.5, "low": 0.1},
          "messages": {"normal": "ok", "warning": "warn", "critical": "crit",
                       "flapping": "{alert_hostname} flaps ({flapping:.2f})"}})json"));
  const std::vector<Sent> sent = feed.run({12, 5, 12, 5});
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().text.rfind("db01 flaps (", 0), 0U) << sent_text(sent);
}

// Every flapping episode ends with one record of the object's true state, and apart from
// that record and the one starting an episode, no two records in a row have one rc.
TEST(AlertMachine, PropertyEveryEpisodeEndsInTheTrueState) {
  // The fixed seed, with plain remainders instead of library distributions, gives the same
  // sequences on every run and platform, so a failing sequence number can be reproduced.
  std::mt19937 random(20270103);
  for (int sequence = 0; sequence < 1000; ++sequence) {
    SCOPED_TRACE("sequence " + std::to_string(sequence));
    const bool with_pending = sequence % 3 == 1;
    Feed feed(rule_with(with_pending ? R"({"flapping": {"window": 10}, "pending": 2,
                                           "warning_recover": 8})"
                                     : R"({"flapping": {"window": 10}})"));
    std::vector<double> measures;
    const int length = 5 + static_cast<int>(random() % 60);
    // The level is drawn again on about one pass in this many: 1 draws on every pass, 4 leaves
    // longer steady stretches.
    const int choppiness = 1 + static_cast<int>(random() % 4);
    double level = 5;
    for (int i = 0; i < length; ++i) {
      if (random() % static_cast<unsigned>(choppiness) == 0) {
        // With the base rule these are normal, normal, warning and critical. The 9 matters in the
        // sequences with warning_recover 8, where it is too high to end a warning.
        const double levels[] = {5, 9, 12, 150};
        level = levels[random() % 4];
      }
      measures.push_back(level);
    }
    std::vector<Sent> sent = feed.run(measures);
    // Enough quiet results for any episode to end and any hold to lift. An object whose
    // first raise never completed its pending runs was never announced, and is not now.
    for (const Sent& s : feed.run(std::vector<double>(12, 5))) sent.push_back(s);
    if (sent.empty()) {
      // Without pending, the first result is sent at once, so an empty list is acceptable only for
      // the sequences that use it.
      EXPECT_TRUE(with_pending);
      continue;
    }
    // The last twelve measures are 5, so the true state at the end is rc 0.
    EXPECT_EQ(sent.back().rc, 0) << sent_text(sent);
    for (std::size_t i = 1; i < sent.size(); ++i) {
      if (sent[i].rc != sent[i - 1].rc) continue;
      const bool starts = sent[i].text == "logins is flapping";
      const bool ends = sent[i - 1].text == "logins is flapping";
      EXPECT_TRUE(starts || ends) << "record " << i << "\n" << sent_text(sent);
    }
  }
}

// A rule without the machine's members stores exactly the six entries it always stored.
TEST(AlertMachine, RulesWithoutTheMembersStoreTheSameBytes) {
  Feed feed(rule_with("{}"));
  feed.run({12});
  const Value stored = feed.tracker.impl().get("logquery:logins:db01:logins");
  // Compared as text, so key order and number form count too: 1060.0 is the starting clock of 1000
  // plus one pass of 60 s, and measure is 12, not 12.0, because run passes whole measures as
  // integers.
  const std::string golden =
      R"({"id":"logquery:logins:db01:logins","track_start":1060.0,"last_change":1060.0,)"
      R"("last_touched":1060.0,"state":1,"data":{"alert_hostname":"db01",)"
      R"("alert_object":"logins","rc":1,"elapsed_time":0.1,"measure":12,"rule_name":"logins",)"
      R"("warning":10,"critical":100,"rc_text":"12 warn"}})";
  EXPECT_EQ(stored.dump(), golden);

  Feed with(rule_with(R"({"pending": 2})"));
  with.run({12});
  const Value machine = with.tracker.impl().get("logquery:logins:db01:logins");
  ASSERT_TRUE(machine.contains("sm"));
  // The stored state stays 0 while the raise to 1 waits for its second result; the awaited rc is
  // kept apart, under "sm".
  EXPECT_EQ(machine["state"], 0);
  EXPECT_EQ(machine["sm"]["pending_rc"], 1);
  EXPECT_EQ(machine_condition(machine["sm"]), "pending");
}

TEST(AlertMachine, MembersThatDoNotReadAreNamed) {
  struct Case {
    const char* members;
    const char* error;
  };
  const Case cases[] = {
      {R"({"direction": "sideways"})", "rule field 'direction' must be \"above\" or \"below\""},
      {R"({"pending": 0})", "rule field 'pending' must be a whole number from 1 to 1000"},
      {R"({"pending": "three"})", "rule field 'pending' must be a whole number from 1 to 1000"},
      {R"({"absent_rc": 3})", "rule field 'absent_rc' must be a whole number from 1 to 2"},
      {R"({"warning_recover": "8"})", "rule field 'warning_recover' must be a number"},
      {R"({"absent_after": "soon"})",
       "rule field 'absent_after' must be a duration such as \"5m\" (a whole number and s, m, "
       "h, d or w)"},
      {R"({"flapping": {"high": 0.2, "low": 0.3}})",
       "rule field 'flapping' needs 0 <= low < high <= 1 (low 0.30, high 0.20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    try {
      // The return value is not needed: only the error matters. An exception of another type is
      // not caught here and fails the test as well.
      machine_rules(rule_with(c.members));
      ADD_FAILURE() << "no error";
    } catch (const RuleFieldError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// An entry of 1 marks a change and the last entry is the newest. The sum is divided by the window:
// one change counts 1.2 / 20 = 0.06 when newest and 0.8 / 20 = 0.04 when oldest, while a window
// full of changes still gives exactly 1.
TEST(FlappingShare, WeightsTheRecentMore) {
  EXPECT_DOUBLE_EQ(flapping_share({}, 20), 0);
  EXPECT_DOUBLE_EQ(flapping_share(std::vector<int>(20, 1), 20), 1);
  // One change, newest against oldest of a full window.
  std::vector<int> newest(20, 0);
  newest.back() = 1;
  std::vector<int> oldest(20, 0);
  oldest.front() = 1;
  EXPECT_NEAR(flapping_share(newest, 20), 1.2 / 20, 1e-9);
  EXPECT_NEAR(flapping_share(oldest, 20), 0.8 / 20, 1e-9);
}

}  // namespace
}  // namespace rookwatchd
