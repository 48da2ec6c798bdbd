#include "scripting/scriptlets.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/serializer.h"
#include "evaluation/evaluate.h"
#include "evaluation/track_state.h"
#include "log_capture.h"
#include "rules/rule.h"
#include "stores/store_dictionary.h"

namespace rookwatchd {
namespace {

using rookwatchd::testing::CapturingSink;

const char* const kRuleKey = "logquery:disk-full";
const char* const kObjectId = "logquery:disk-full:db01:disk-full";

// A query rule whose hits carry the document's message; `scriptlets` is the test's.
Value query_rule(Value scriptlets) {
  Value rule = Value::parse(R"({
    "name": "Disk full messages", "type": "query", "index": "syslog-*",
    "alert_object": "disk-full", "warning": 0, "critical": 0, "parse_enabled": 0,
    "messages": {"normal": "fine", "warning": "{message}"}})");
  rule["scriptlets"] = std::move(scriptlets);
  return rule;
}

// One enabled scriptlet item.
Value item(const std::string& name, const std::string& source) {
  return Value{{"name", name}, {"enabled", true}, {"scriptlet", source}};
}

struct Harness {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  scripting::Interpreter interpreter;
  Config config{[this] {
    ConfigSettings settings;
    settings.interpreter = &interpreter;
    settings.logger = make_logger(spdlog::level::debug, sink);
    return settings;
  }()};
  StateTracker tracker{std::make_unique<DictionaryStore>("state")};

  // Runs the scriptlets on `record`, the flag starting false; gives the flag back.
  Value run(const Value& scriptlets, Value& record) {
    const WorkItem work{kRuleKey, query_rule(scriptlets)};
    Value flag = false;
    run_with(tracker, work, record, flag);
    return flag;
  }

  // As a worker with `own` tracker runs the item's scriptlets.
  void run_with(StateTracker& own, const WorkItem& work, Value& record, Value& flag) {
    scripting::run_scriptlets(
        interpreter, config.logger, work.config(), record, flag,
        [&](const Value& mapping) { record_track_state(config, own, work, mapping); });
  }

  // The whole hit path for one document from host db01.
  void hit(const Value& scriptlets, const Value& source = {{"message", "No space left"}}) {
    const WorkItem work{kRuleKey, query_rule(scriptlets)};
    process_query_result_item(config, tracker, work, "db01", "disk-full", source, 0.25);
  }

  std::vector<ResultPair> drain(BlockingQueue<ResultPair>& queue) {
    std::vector<ResultPair> pairs;
    while (auto pair = queue.take(std::chrono::milliseconds(0))) pairs.push_back(std::move(*pair));
    return pairs;
  }
  std::vector<std::string> warnings() { return sink->lines_with({"[WARNING]"}); }
};

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// =================================================================================
// On the hit path

TEST(ScriptletHitPath, ChangedRcAndTextReachStateAlertAndMetric) {
  Harness h;
  h.hit(Value::array({item("escalate", "record['rc'] = 2\nrecord['rc_text'] = 'disk gone'")}));

  const auto alerts = h.drain(h.config.alert_queue);
  const auto metrics = h.drain(h.config.metric_queue);
  ASSERT_EQ(alerts.size(), 1u);
  ASSERT_EQ(metrics.size(), 1u);
  for (const Value* record : {&alerts[0].result, &metrics[0].result}) {
    EXPECT_EQ((*record)["rc"], 2);
    EXPECT_EQ((*record)["rc_text"], "disk gone");
  }
  EXPECT_EQ(h.tracker.current_state(kObjectId), 2);
  EXPECT_EQ(h.tracker.get_data(kObjectId)["rc_text"], "disk gone");
}

TEST(ScriptletHitPath, SkipFlagKeepsHitOutOfStateAndAlertsButNotMetrics) {
  Harness h;
  h.hit(Value::array({item("quiet", "skip_state_tracking = True")}));

  EXPECT_TRUE(h.drain(h.config.alert_queue).empty());
  EXPECT_FALSE(h.tracker.exists(kObjectId));
  const auto metrics = h.drain(h.config.metric_queue);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].result["rc_text"], "No space left");
}

TEST(ScriptletHitPath, LaterScriptletSeesAndResetsTheFlag) {
  Harness h;
  h.hit(Value::array(
      {item("skip", "skip_state_tracking = True"), item("unskip",
                                                        "record['seen'] = skip_state_tracking\n"
                                                        "skip_state_tracking = False")}));

  const auto alerts = h.drain(h.config.alert_queue);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].result["seen"], true);
  EXPECT_TRUE(h.tracker.exists(kObjectId));
}

// record_track_state inside a scriptlet records for this hit's rule with the worker's
// tracker; a hit that then skips its own tracking still alerts once, through the call.
TEST(ScriptletHitPath, RecordTrackStateRecordsAndQueuesAnAlert) {
  Harness h;
  const Value scriptlets = Value::array({item("track",
                                              "record['rc'] = 2\n"
                                              "record_track_state()\n"
                                              "other = dict(record, alert_object='inode-full')\n"
                                              "record_track_state(other)\n"
                                              "skip_state_tracking = True")});
  h.hit(scriptlets);

  const auto alerts = h.drain(h.config.alert_queue);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].result["alert_object"], "disk-full");
  EXPECT_EQ(alerts[0].result["rc"], 2);
  EXPECT_EQ(alerts[1].result["alert_object"], "inode-full");
  EXPECT_EQ(h.tracker.current_state(kObjectId), 2);
  EXPECT_TRUE(h.tracker.exists("logquery:disk-full:db01:inode-full"));
  EXPECT_EQ(h.drain(h.config.metric_queue).size(), 1u);

  // Seen before with the same rc: tracked again, no new alert.
  h.hit(scriptlets);
  EXPECT_TRUE(h.drain(h.config.alert_queue).empty());
}

TEST(ScriptletHitPath, RecordTrackStateMisuseIsAScriptletError) {
  Harness h;
  h.hit(Value::array({item("keep", "import sys\nsys.rw_kept_tracker = record_track_state"),
                      item("bad-arg", "record_track_state(5)")}));
  // A callable kept past its hit no longer reaches that hit's tracker or item.
  h.hit(Value::array({item("stale", "import sys\nsys.rw_kept_tracker()")}));

  const auto warnings = h.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(ends_with(warnings[0],
                        "Disk full messages: error in scriptlet bad-arg: TypeError: "
                        "record_track_state() argument must be a dict, not int"))
      << warnings[0];
  EXPECT_TRUE(ends_with(warnings[1],
                        "Disk full messages: error in scriptlet stale: RuntimeError: "
                        "record_track_state is only valid while its hit's "
                        "scriptlets run"))
      << warnings[1];
}

// =================================================================================
// Items, namespaces and failures

TEST(Scriptlets, EnabledMustEqualTrue) {
  const std::vector<std::pair<Value, bool>> cases = {
      {true, true},     {1, true},  {1.0, true},
      {false, false},   {0, false}, {"true", false},
      {nullptr, false}, {2, false}, {Value::array({1}), false}};
  for (const auto& [enabled, runs] : cases) {
    Harness h;
    Value record = {{"rc", 1}};
    Value scriptlet = item("x", "record['ran'] = True");
    scriptlet["enabled"] = enabled;
    h.run(Value::array({scriptlet}), record);
    EXPECT_EQ(record.contains("ran"), runs) << enabled.dump();
  }
}

TEST(Scriptlets, FailuresAreLoggedByKindAndTheNextItemRuns) {
  struct Case {
    const char* source;
    const char* warning;  // the end of the logged line
  };
  const std::vector<Case> cases = {
      {"if True\n  pass",
       "Disk full messages: syntax error in scriptlet s: "
       "expected ':' (<string>, line 1)"},
      {"x = 1\n  y = 2",
       "Disk full messages: syntax error in scriptlet s: unexpected indent (<string>, line 2)"},
      // As a plain exec of the text renders it.
      {"1 +", "Disk full messages: syntax error in scriptlet s: invalid syntax (<string>, line 1)"},
      {"compile('1 +', '<inner>', 'exec')",
       "Disk full messages: syntax error in scriptlet s: invalid syntax (<inner>, line 1)"},
      {"int('x')",
       "Disk full messages: value error in scriptlet s: "
       "invalid literal for int() with base 10: 'x'"},
      {"b'\\xff'.decode()",
       "Disk full messages: value error in scriptlet s: 'utf-8' codec can't "
       "decode byte 0xff in position 0: invalid start byte"},
      {"record['nope'] += 1", "Disk full messages: error in scriptlet s: KeyError: 'nope'"},
      {"class Boom(Exception): pass\nraise Boom('bang')",
       "Disk full messages: error in scriptlet s: Boom: bang"},
      // Ends the scriptlet, never the daemon.
      {"raise SystemExit(3)", "Disk full messages: error in scriptlet s: SystemExit: 3"},
  };
  for (const Case& c : cases) {
    Harness h;
    Value record = {{"rc", 1}};
    h.run(Value::array({item("s", c.source), item("after", "record['after'] = True")}), record);
    const auto warnings = h.warnings();
    ASSERT_EQ(warnings.size(), 1u) << c.source;
    EXPECT_TRUE(ends_with(warnings[0], c.warning)) << warnings[0];
    EXPECT_EQ(record["after"], true) << c.source;
  }
}

TEST(Scriptlets, FailedItemKeepsRecordChangesButNotFlagChanges) {
  Harness h;
  Value record = {{"rc", 1}};
  const Value flag = h.run(Value::array({item("half",
                                              "record['added'] = 'yes'\n"
                                              "skip_state_tracking = True\n"
                                              "raise ValueError('late')")}),
                           record);
  EXPECT_EQ(record["added"], "yes");
  EXPECT_EQ(flag, false);
  const auto warnings = h.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(ends_with(warnings[0], "Disk full messages: value error in scriptlet half: late"));
}

TEST(Scriptlets, FailedItemWithoutNameIsNamedNone) {
  Harness h;
  Value record = Value::object();
  h.run(Value::array({Value{{"enabled", true}, {"scriptlet", "1/0"}}}), record);
  const auto warnings = h.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(ends_with(warnings[0],
                        "Disk full messages: error in scriptlet None: "
                        "ZeroDivisionError: division by zero"))
      << warnings[0];
}

TEST(Scriptlets, NamespaceIsFreshPerItemAndSharedByItsFunctions) {
  Harness h;
  Value record = Value::object();
  h.run(Value::array({
            // A function sees the top-level names of its own scriptlet.
            item("define",
                 "limit = 3\n"
                 "def over(n):\n    return n > limit\n"
                 "record['over'] = over(5)\n"
                 "record['names'] = sorted(k for k in dir() if k != '__builtins__')"),
            item("use", "record['limit'] = limit"),
        }),
        record);
  EXPECT_EQ(record["over"], true);
  EXPECT_EQ(record["names"], Value::parse(R"(["limit", "over", "record", "record_track_state",
                             "skip_state_tracking"])"));
  EXPECT_FALSE(record.contains("limit"));
  const auto warnings = h.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(ends_with(warnings[0],
                        "Disk full messages: error in scriptlet use: NameError: "
                        "name 'limit' is not defined"))
      << warnings[0];
}

// Hits of one rule share their record's shape, and the dict of one hit may serve the next;
// each hit must still see only its own values, and a dict a scriptlet kept must stay as
// that hit left it.
TEST(Scriptlets, EachHitSeesOnlyItsOwnRecord) {
  Harness h;
  struct Hit {
    const char* host;
    const char* source;
    const char* after;  // the record as the hit leaves it
  };
  const Hit hits[] = {
      {"db01", "assert record == {'alert_hostname': 'db01', 'rc': 1}, record\nrecord['rc'] = 2",
       R"({"alert_hostname": "db01", "rc": 2})"},
      {"db02",
       "assert record == {'alert_hostname': 'db02', 'rc': 1}, record\n"
       "import builtins\nbuiltins.rw_kept = record\nrecord['rc'] = 3",
       R"({"alert_hostname": "db02", "rc": 3})"},
      {"db03",
       "import builtins\n"
       "assert builtins.rw_kept == {'alert_hostname': 'db02', 'rc': 3}\n"
       "assert record is not builtins.rw_kept\n"
       "assert record == {'alert_hostname': 'db03', 'rc': 1}, record\n"
       "del builtins.rw_kept\ndel record['rc']\nrecord['rc'] = 'x'",
       R"({"alert_hostname": "db03", "rc": "x"})"},
      {"db04",
       "assert record == {'alert_hostname': 'db04', 'rc': 1}, record\n"
       "record['rc'] = [1]",
       R"({"alert_hostname": "db04", "rc": [1]})"},
      {"db05", "assert record == {'alert_hostname': 'db05', 'rc': 1}, record",
       R"({"alert_hostname": "db05", "rc": 1})"},
  };
  for (const Hit& hit : hits) {
    Value record = {{"alert_hostname", hit.host}, {"rc", 1}};
    h.run(Value::array({item("check", hit.source)}), record);
    EXPECT_EQ(record, Value::parse(hit.after)) << hit.host;
  }
  EXPECT_EQ(h.warnings(), std::vector<std::string>{});
}

// Whatever a run bound, deleted or rebound in its namespace, and whatever flag it left,
// the next run starts with a namespace of its own; neither a namespace nor a
// record_track_state a scriptlet kept becomes the next run's.
TEST(Scriptlets, EachRunStartsWithOnlyItsOwnNames) {
  Harness h;
  struct Step {
    const char* source;
    bool flag;  // what the hit passes in
  };
  const Step steps[] = {
      {"left = 1\n__builtins__ = {}", false},
      {"del record\nrecord = {}", false},
      {"skip_state_tracking = [1]", false},
      {"import builtins\nbuiltins.rw_ns = globals()\nmine = 1", true},
      {"import builtins\nmarker = 1\n"
       "assert 'marker' not in builtins.rw_ns and builtins.rw_ns is not globals()\n"
       "del builtins.rw_ns",
       false},
      {"x = 5\ndef f():\n    return x\nimport builtins\nbuiltins.rw_f = f", false},
      {"import builtins\nassert builtins.rw_f.__globals__ is not globals()\ndel builtins.rw_f",
       false},
      {"import builtins\nbuiltins.rw_t = record_track_state", false},
      {"import builtins\nassert builtins.rw_t is not record_track_state\ndel builtins.rw_t", false},
      {"import gc\n"
       "for o in gc.get_objects():\n"
       "    if type(o) is dict and 'record_track_state' in o and o is not globals():\n"
       "        o['planted'] = 1",
       false},
      {"gone = 1\nraise ValueError('on purpose')", true},
      {"del skip_state_tracking\nlater = 1", false},
      {"skip_state_tracking = None\nlater = 1", true},
      {"pass", false},
      {"pass", true},
  };
  const WorkItem work{kRuleKey, query_rule(Value::array())};
  for (const Step& step : steps) {
    const std::string source =
        std::string(
            "assert list(globals()) == ['__builtins__', 'record', "
            "'record_track_state', 'skip_state_tracking'], list(globals())\n"
            "assert skip_state_tracking is ") +
        (step.flag ? "True" : "False") +
        "\n"
        "assert record == {'alert_hostname': 'db01', 'alert_object': 'disk-full', 'rc': 1}\n"
        "assert len('ab') == 2\n"
        "record_track_state()\n" +
        step.source;
    const WorkItem run{kRuleKey, query_rule(Value::array({item("step", source)}))};
    Value record = {{"alert_hostname", "db01"}, {"alert_object", "disk-full"}, {"rc", 1}};
    Value flag = step.flag;
    h.run_with(h.tracker, run, record, flag);
  }
  const auto warnings = h.warnings();
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(
      ends_with(warnings[0], "Disk full messages: value error in scriptlet step: on purpose"))
      << warnings[0];
}

// A record dict kept between hits for reuse must be out of every scriptlet's reach, even
// through the collector's list of objects: a later hit of its shape must see only its own
// values however earlier scriptlets rummaged.
TEST(Scriptlets, KeptRecordDictIsOutOfReach) {
  Harness h;
  const std::string long_text(80, 'm');  // not one of the texts remembered per position
  const char* const rummage =
      "import gc\n"
      "for o in gc.get_objects():\n"
      "    if type(o) is dict and o.get('alert_hostname') == 'db01' and o is not record:\n"
      "        o.clear()\n";
  struct Hit {
    Value record;
    std::string source;
  };
  const std::vector<Hit> hits = {
      // Holding a list for a moment leaves the dict among the collector's objects.
      {{{"alert_hostname", "db01"}, {"message", long_text}, {"rc", 1}},
       "record['x'] = [1]\ndel record['x']"},
      {{{"alert_hostname", "db01"}, {"rc", 1}}, rummage},
      {{{"alert_hostname", "db01"}, {"message", long_text}, {"rc", 1}},
       "assert record == {'alert_hostname': 'db01', 'message': 'm' * 80, 'rc': 1}, record\n"},
  };
  for (const Hit& hit : hits) {
    Value record = hit.record;
    h.run(Value::array({item("step", hit.source)}), record);
    EXPECT_EQ(record, hit.record);
  }
  EXPECT_EQ(h.warnings(), std::vector<std::string>{});
}

// More shapes than are kept: a slot given to a new shape must not hand out the dict the
// old shape kept.
TEST(Scriptlets, ManyRecordShapesKeepTheirOwnFields) {
  Harness h;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "field" + std::to_string(i);
      Value record = {{name, i}};
      h.run(Value::array({item("pass", "pass")}), record);
      EXPECT_EQ(record, Value({{name, i}})) << name;
    }
  }
  EXPECT_TRUE(h.warnings().empty());
}

TEST(Scriptlets, RebindingRecordChangesNothing) {
  Harness h;
  Value record = {{"alert_hostname", "db01"}, {"rc", 1}};
  const Value before = record;
  h.run(Value::array({item("rebind", "record = {}\nrecord['rc'] = 2"),
                      item("check", "assert record == {'alert_hostname': 'db01', 'rc': 1}")}),
        record);
  EXPECT_EQ(record.dump(), before.dump());
  EXPECT_TRUE(h.warnings().empty());
}

// Whatever a scriptlet does to the mapping, the record comes back with the dict's
// entries in the dict's order.
const std::vector<std::pair<const char*, const char*>> kRecordChanges = {
    {"pass", R"({"a": 1, "b": "two", "c": 3.5, "l": [1]})"},
    {"del record['b']", R"({"a": 1, "c": 3.5, "l": [1]})"},
    {"del record['l']", R"({"a": 1, "b": "two", "c": 3.5})"},
    {"record['b'] = record.pop('b')", R"({"a": 1, "c": 3.5, "l": [1], "b": "two"})"},
    {"record['d'] = {'x': (1,)}", R"({"a": 1, "b": "two", "c": 3.5, "l": [1], "d": {"x": [1]}})"},
    {"record['l'].append(2)", R"({"a": 1, "b": "two", "c": 3.5, "l": [1, 2]})"},
    {"record['a'] = True\nrecord['c'] = 1", R"({"a": true, "b": "two", "c": 1, "l": [1]})"},
    {"record.clear()\nrecord['z'] = None", R"({"z": null})"},
    // The last entry removed and put back: the same order, from another place in the table.
    {"record['l'] = record.pop('l')", R"({"a": 1, "b": "two", "c": 3.5, "l": [1]})"},
    {"record['n'] = 'new'", R"({"a": 1, "b": "two", "c": 3.5, "l": [1], "n": "new"})"},
    {"record['n'] = 1\ndel record['n']", R"({"a": 1, "b": "two", "c": 3.5, "l": [1]})"},
    {"record['b'] = 'zwei'\nrecord['n'] = 'new'\nrecord['c'] = 4.5",
     R"({"a": 1, "b": "zwei", "c": 4.5, "l": [1], "n": "new"})"},
    // A changed value of its own kind after a changed plain one.
    {"record['a'] = 2\nrecord['c'] = {1}", R"({"a": 2, "b": "two", "c": "{1}", "l": [1]})"},
    {"record['a'] = 2**70\nrecord['b'] = 'Grüße'",
     R"({"a": "1180591620717411303424", "b": "Grüße", "c": 3.5, "l": [1]})"},
    {"record['b'] = None\nrecord['c'] = False", R"({"a": 1, "b": null, "c": false, "l": [1]})"},
    // Text that is not UTF-8: a lone surrogate comes back escaped.
    {"record['b'] = 'a\\ud800'", R"({"a": 1, "b": "a\\ud800", "c": 3.5, "l": [1]})"},
    {"record['b'] = 'x' * 70",
     R"({"a": 1, "b": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "c": 3.5, "l": [1]})"},
    {"for i in range(40):\n    record['k%d' % i] = i\nfor i in range(40):\n    del record['k%d' % "
     "i]",
     R"({"a": 1, "b": "two", "c": 3.5, "l": [1]})"},
};

TEST(Scriptlets, RecordFollowsTheDictsEntriesAndOrder) {
  for (const auto& [source, expected] : kRecordChanges) {
    Harness h;
    Value record = Value::parse(R"({"a": 1, "b": "two", "c": 3.5, "l": [1]})");
    h.run(Value::array({item("change", source)}), record);
    EXPECT_EQ(record.dump(), Value::parse(expected).dump()) << source;
    EXPECT_TRUE(h.warnings().empty()) << source;
  }
}

// The same hit after hit on one interpreter, whose record dicts serve hit after hit:
// each hit starts from its own record whatever the one before did to its dict. Records
// of plain values only, so that their dicts are kept for the next hit.
TEST(Scriptlets, RecordFollowsTheDictsEntriesHitAfterHit) {
  Harness h;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [source, expected] : kRecordChanges) {
      for (const bool with_list : {false, true}) {
        Value record = Value::parse(R"({"a": 1, "b": "two", "c": 3.5, "l": [1]})");
        Value want = Value::parse(expected);
        if (!with_list) {
          record["l"] = "one";
          if (want.contains("l") && want["l"] == Value::array({1})) want["l"] = "one";
        }
        const std::string check = "assert record == {'a': 1, 'b': 'two', 'c': 3.5, 'l': " +
                                  std::string(with_list ? "[1]" : "'one'") + "}, record\n";
        h.run(Value::array({item("change", check + source)}), record);
        if (!with_list && std::string(source) == "record['l'].append(2)") continue;  // a str
        EXPECT_EQ(record.dump(), want.dump()) << source << " round " << round;
      }
    }
  }
  // The str has no append.
  EXPECT_EQ(h.warnings().size(), 2u) << ::testing::PrintToString(h.warnings());
}

TEST(Scriptlets, FlagCarriesWhateverTheScriptletLeft) {
  const std::vector<std::pair<const char*, Value>> cases = {
      {"pass", false},
      {"skip_state_tracking = 1", 1},
      {"skip_state_tracking = 'no'", "no"},
      {"skip_state_tracking = None", nullptr},
      {"del skip_state_tracking", false},  // no name left: the flag stays
      {"del skip_state_tracking\nskip_state_tracking = 2", 2},
      {"for i in range(40):\n    globals()['v%d' % i] = i\nskip_state_tracking = 3", 3},
      {"globals().clear()\nskip_state_tracking = 4", 4},
  };
  for (const auto& [source, expected] : cases) {
    Harness h;
    Value record = Value::object();
    const Value flag = h.run(Value::array({item("f", source)}), record);
    EXPECT_EQ(flag.dump(), expected.dump()) << source;
  }
}

// Values a scriptlet kept from one hit stay as that hit left them while the next hits'
// records take their place in the dict that served it; a number is a new object on
// every hit, equal or not (only the interpreter's own small integers are shared), and
// what a kept list gets is not the next hit's.
TEST(Scriptlets, KeptValuesStayAsTheirHitLeftThem) {
  Harness h;
  const std::string long_text(90, 'm');  // not one of the texts remembered per position
  const auto plain = [&](const char* host, std::int64_t pid, double took, char tail) {
    return Value{{"alert_hostname", host},
                 {"message", long_text + tail},
                 {"pid", pid},
                 {"took", took},
                 {"rc", 1}};
  };
  const auto with_tags = [&](const char* host) {
    return Value{{"alert_hostname", host}, {"tags", Value::array({"a"})}};
  };
  struct Hit {
    Value record;
    const char* source;
    Value after;
  };
  const std::vector<Hit> hits = {
      {plain("db01", 40001, 0.5, 'x'),
       "import builtins\n"
       "builtins.rw_kept = dict(record)\n"
       "builtins.rw_ids = {k: id(v) for k, v in record.items()}\n",
       plain("db01", 40001, 0.5, 'x')},
      {plain("db02", 40002, 0.25, 'y'),
       "import builtins\n"
       "k = builtins.rw_kept\n"
       "assert k == {'alert_hostname': 'db01', 'message': 'm' * 90 + 'x', 'pid': 40001,\n"
       "             'took': 0.5, 'rc': 1}, k\n"
       "assert record == {'alert_hostname': 'db02', 'message': 'm' * 90 + 'y', 'pid': 40002,\n"
       "                  'took': 0.25, 'rc': 1}, record\n"
       "record['pid'] = 7\n",
       [&] {
         Value r = plain("db02", 40002, 0.25, 'y');
         r["pid"] = 7;
         return r;
       }()},
      // Equal to the first hit's values.
      {plain("db01", 40001, 0.5, 'x'),
       "import builtins\n"
       "k = builtins.rw_kept\n"
       "assert record == k, record\n"
       "assert record['pid'] is not k['pid'] and record['took'] is not k['took']\n"
       "assert record['rc'] is k['rc']\n"
       "assert all(id(k[n]) == i for n, i in builtins.rw_ids.items())\n"
       "del builtins.rw_kept, builtins.rw_ids\n",
       plain("db01", 40001, 0.5, 'x')},
      {with_tags("db01"),
       "import builtins\nbuiltins.rw_tags = record['tags']\nrecord['tags'].append('b')\n",
       Value{{"alert_hostname", "db01"}, {"tags", Value::array({"a", "b"})}}},
      {with_tags("db02"),
       "import builtins\n"
       "assert record['tags'] == ['a'] and builtins.rw_tags == ['a', 'b']\n"
       "builtins.rw_tags.append('c')\n"
       "assert record['tags'] == ['a']\n"
       "del builtins.rw_tags\n",
       with_tags("db02")},
  };
  for (const Hit& hit : hits) {
    Value record = hit.record;
    h.run(Value::array({item("keep", hit.source)}), record);
    EXPECT_EQ(record, hit.after) << hit.source;
  }
  EXPECT_EQ(h.warnings(), std::vector<std::string>{});
}

// Hit after hit of one shape, each record's values are the hit's own: of the right kind,
// hashing as their text does, the interpreter's shared small integers where it shares
// them, whatever the hit before held in the same place.
TEST(Scriptlets, EachHitsValuesAreItsOwn) {
  struct Hit {
    const char* time;
    double took;
    std::int64_t count;
    Value other;
    const char* other_type;
  };
  const Hit hits[] = {
      {"2026-03-02T10:00:00.000Z", 0.5, 40001, 40001, "int"},
      {"2026-03-02T10:00:01.250Z", -0.25, 40002, 2.5, "float"},
      {"2026-03-02T10:00:02.500Z", 1e300, -40003, "some text", "str"},
      {"2026-03-02T10:00:03.750Z", 0.0, 257, 40002, "int"},
      {"2026-03-02T10:00:04.000Z", 2.0, 256, "some more text", "str"},
      {"2026-03-02T10:00:05.125Z", 3.0, 300, "same length text", "str"},
      {"2026-03-02T10:00:06.000Z", 4.0, -5, "Grüße, length 16", "str"},
      {"2026-03-02T10:00:07.000Z", 5.0, (std::int64_t{1} << 30) - 1, -40004, "int"},
      {"2026-03-02T10:00:08.000Z", 6.0, std::int64_t{1} << 30, true, "bool"},
      {"2026-03-02T10:00:09.000Z", 7.0, -(std::int64_t{1} << 40), nullptr, "NoneType"},
      {"2026-03-02T10:00:10.000Z", 8.0, 40005, std::numeric_limits<std::uint64_t>::max(), "int"},
      {"2026-03-02T10:00:11.000Z", 9.0, 7, 40006, "int"},
  };
  Harness h;
  for (int round = 0; round < 2; ++round) {
    for (const Hit& hit : hits) {
      Value record = {{"time", hit.time},
                      {"took", hit.took},
                      {"count", hit.count},
                      {"other", hit.other},
                      {"rc", 1}};
      const Value before = record;
      const std::string source =
          "import json, operator\n"
          "want = json.loads(" +
          Value(before.dump()).dump() +
          ")\n"
          "assert record == want, (record, want)\n"
          "kinds = [type(v).__name__ for v in record.values()]\n"
          "assert kinds == ['str', 'float', 'int', '" +
          hit.other_type +
          "', 'int'], kinds\n"
          "assert hash(record['time']) == hash(want['time'])\n"
          "assert {record['time']: 1}.get(want['time']) == 1\n"
          "if -5 <= record['count'] <= 256:\n"
          "    assert operator.is_(record['count'], int(str(record['count'])))\n"
          "assert str(record['count']) == str(want['count'])\n";
      h.run(Value::array({item("check", source)}), record);
      EXPECT_EQ(record, before) << hit.time;
    }
  }
  EXPECT_EQ(h.warnings(), std::vector<std::string>{});
}

// Record values arrive as the interpreter's own kinds and come back unchanged.
TEST(Scriptlets, RecordValuesRoundTrip) {
  Harness h;
  Value record = {{"text", "Grüße 😀 日本"},
                  {"max", std::numeric_limits<std::int64_t>::max()},
                  {"min", std::numeric_limits<std::int64_t>::min()},
                  {"umax", std::numeric_limits<std::uint64_t>::max()},
                  {"frac", 0.1},
                  {"flag", false},
                  {"none", nullptr},
                  {"list", Value::array({1, "two", Value::array()})},
                  {"map", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}};
  const Value before = record;
  h.run(Value::array({item("look",
                           "assert len(record['text']) == 10, record['text']\n"
                           "assert record['max'] == 2**63 - 1 and record['min'] == -2**63\n"
                           "assert record['umax'] == 2**64 - 1\n"
                           "assert record['frac'] == 0.1 and record['flag'] is False\n"
                           "assert record['none'] is None\n"
                           "assert list(record['map']) == ['z', 'a']\n"
                           "assert list(record['map']['a']) == ['y', 'b']\n"
                           "assert [type(v).__name__ for v in record.values()] == "
                           "['str', 'int', 'int', 'int', 'float', 'bool', 'NoneType', "
                           "'list', 'dict']")}),
        record);
  EXPECT_TRUE(h.warnings().empty()) << h.warnings()[0];
  EXPECT_EQ(record.dump(), before.dump());
}

TEST(Scriptlets, ValuesWithoutRecordCounterpartBecomeListsOrText) {
  Harness h;
  Value record = {{"keep", 1}};
  h.run(Value::array({item("odd", R"(
class Thing:
    def __str__(self):
        return 'a thing'
class Mute:
    def __str__(self):
        raise RuntimeError('no')
loop = [1]
loop.append(loop)
record['tuple'] = (1, ('a', None))
record['set'] = {7}
record['object'] = Thing()
record['mute'] = Mute()
record['keys'] = {1: 'one', None: 'none', (1, 2): 'pair'}
record['huge'] = 2**70
record['bytes'] = b'ab'
record['loop'] = loop
record['surrogate'] = 'x\ud800'
record['fraction_kind'] = 2.0
)")}),
        record);
  EXPECT_TRUE(h.warnings().empty());
  EXPECT_EQ(record["tuple"], Value::parse(R"([1, ["a", null]])"));
  EXPECT_EQ(record["set"], "{7}");
  EXPECT_EQ(record["object"], "a thing");
  EXPECT_EQ(record["mute"], "<unprintable Mute object>");
  EXPECT_EQ(record["keys"].dump(), R"j({"1":"one","None":"none","(1, 2)":"pair"})j");
  EXPECT_EQ(record["huge"], "1180591620717411303424");
  EXPECT_EQ(record["bytes"], "b'ab'");
  EXPECT_EQ(record["loop"], Value::parse(R"([1, "[1, [...]]"])"));
  EXPECT_EQ(record["surrogate"], "x\\ud800");
  EXPECT_TRUE(record["fraction_kind"].is_number_float());
  EXPECT_EQ(record.begin().key(), "keep");
}

// A scriptlet builds a list a hundred thousand deep in one line. Taking it back must
// stop at the depth outside data is held to, not at the end of the stack.
TEST(Scriptlets, ValuesNestedDeeperThanOutsideDataAreRefused) {
  const auto deep = [](int lists, const char* target) {
    return "x = None\nfor _ in range(" + std::to_string(lists) + "):\n    x = [x]\n" + target;
  };
  // The record is the first level: 510 lists inside it make 511 and come back whole,
  // and the state record holding it reads back within the 512 levels stored data may
  // have.
  {
    Harness h;
    Value record = {{"keep", 1}};
    h.run(Value::array({item("deep", deep(510, "record['deep'] = x"))}), record);
    std::size_t lists = 0;
    for (const Value* at = &record["deep"]; at->is_array(); at = &(*at)[0]) ++lists;
    EXPECT_EQ(lists, 510u);
    h.hit(Value::array({item("deep", deep(510, "record['deep'] = x"))}));
    const Value state = h.tracker.impl().get(kObjectId);
    EXPECT_NO_THROW(default_serializer()->decode(default_serializer()->encode(state)));
  }
  struct Case {
    const char* label;
    std::string source;
  };
  const Case refused[] = {
      {"one level too deep", deep(511, "record['deep'] = x")},
      {"a hundred thousand deep", deep(100000, "record['deep'] = x")},
      {"replacing an earlier field", deep(600, "record['keep'] = x")},
      {"after removing a field", deep(600, "del record['keep']\nrecord['deep'] = x")},
      {"in the flag", deep(512, "skip_state_tracking = x")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    Harness h;
    Value record = {{"keep", 1}};
    try {
      h.run(Value::array({item("deep", c.source)}), record);
      ADD_FAILURE() << "taken back";
    } catch (const scripting::ScriptletError& e) {
      EXPECT_STREQ(e.what(),
                   "Disk full messages: scriptlets left a value nested deeper than 511 levels");
    }
  }
  // Inside the scriptlet, record_track_state refuses it as a value error and records
  // nothing; the hit itself is still tracked.
  Harness h;
  h.hit(Value::array({item("track", deep(100000, "record_track_state(dict(record, deep=x))"))}));
  const auto warnings = h.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(ends_with(warnings[0],
                        "Disk full messages: value error in scriptlet track: "
                        "record_track_state(): nested deeper than 511 levels"))
      << warnings[0];
  EXPECT_EQ(h.drain(h.config.alert_queue).size(), 1u);  // the hit's own tracking only
}

TEST(Scriptlets, RuleFieldsThatDoNotFitThrow) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"not": "a list"})", "rule field 'scriptlets' must be a list"},
      {R"([{"name": "a", "scriptlet": "pass"}])", "rule field 'scriptlets.enabled' is missing"},
      {R"([{"name": "a", "enabled": true}])", "rule field 'scriptlets.scriptlet' is missing"},
      {R"([{"name": "a", "enabled": 1, "scriptlet": 5}])",
       "rule field 'scriptlets.scriptlet' must be text"},
  };
  for (const auto& [scriptlets, message] : cases) {
    Harness h;
    Value record = Value::object();
    try {
      h.run(Value::parse(scriptlets), record);
      ADD_FAILURE() << "no error for " << scriptlets;
    } catch (const RuleFieldError& e) {
      EXPECT_STREQ(e.what(), message);
    }
    // The worker checks the list once per run with the same words.
    try {
      scripting::check_scriptlets(Value{{"scriptlets", Value::parse(scriptlets)}});
      ADD_FAILURE() << "no error from the check for " << scriptlets;
    } catch (const RuleFieldError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // A disabled item needs no source.
  Harness h;
  Value record = Value::object();
  const Value disabled = Value::parse(R"([{"name": "a", "enabled": false}])");
  EXPECT_NO_THROW(h.run(disabled, record));
  EXPECT_NO_THROW(scripting::check_scriptlets(Value{{"scriptlets", disabled}}));
}

// The code object a scriptlet runs as is the same on every hit with the same text.
TEST(Scriptlets, SameSourceIsCompiledOnce) {
  Harness h;
  const std::string source =
      "import sys\n"
      "sys.rw_codes = getattr(sys, 'rw_codes', []) + [sys._getframe().f_code]\n"
      "record['runs'] = len(sys.rw_codes)\n"
      "record['codes'] = len({id(c) for c in sys.rw_codes})\n";
  Value record;
  for (const char* name : {"a", "b", "c"}) {
    record = Value::object();
    h.run(Value::array({item(name, source)}), record);
  }
  EXPECT_EQ(record["runs"], 3);
  EXPECT_EQ(record["codes"], 1);
  // Other text, other code.
  record = Value::object();
  h.run(Value::array({item("d", source + "# changed\n")}), record);
  EXPECT_EQ(record["runs"], 4);
  EXPECT_EQ(record["codes"], 2);
}

// The interpreter must leave SIGINT to the daemon and SIGPIPE as the daemon set it.
TEST(Scriptlets, InterpreterInstallsNoSignalHandlers) {
  const scripting::Interpreter interpreter;
  Harness h;
  Value record = Value::object();
  h.run(Value::array({item("s", "import signal\nrecord['ok'] = True")}), record);
  ASSERT_EQ(record["ok"], true);
  for (int sig : {SIGINT, SIGPIPE, SIGXFSZ}) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << sig;
  }
}

// Interpreters share the one CPython of the process but not what they keep: each
// compiles a text for itself, and one going away leaves the other working.
TEST(Scriptlets, InterpretersKeepTheirOwnCaches) {
  const std::string source =
      "import sys\n"
      "sys.rw_own_codes = getattr(sys, 'rw_own_codes', []) + [sys._getframe().f_code]\n"
      "record['codes'] = len({id(c) for c in sys.rw_own_codes})\n";
  Harness second;
  Value record = Value::object();
  {
    Harness first;
    first.run(Value::array({item("a", source)}), record);
    first.run(Value::array({item("a", source)}), record);
    EXPECT_EQ(record["codes"], 1);
  }
  second.run(Value::array({item("a", source)}), record);
  EXPECT_EQ(record["codes"], 2);
  second.run(Value::array({item("a", source)}), record);
  EXPECT_EQ(record["codes"], 2);
  EXPECT_TRUE(second.warnings().empty());
}

// A program that made no interpreter fails the hit's rule with a message saying so,
// rather than starting one behind its back.
TEST(ScriptletHitPath, NoInterpreterFailsTheRule) {
  ConfigSettings settings;
  settings.logger = make_logger(spdlog::level::debug, std::make_shared<CapturingSink>());
  Config config(std::move(settings));
  StateTracker tracker(std::make_unique<DictionaryStore>("state"));
  const WorkItem work{kRuleKey, query_rule(Value::array({item("a", "record['rc'] = 2")}))};
  try {
    process_query_result_item(config, tracker, work, "db01", "disk-full",
                              {{"message", "No space left"}}, 0.25);
    ADD_FAILURE() << "no error";
  } catch (const scripting::ScriptletError& e) {
    EXPECT_STREQ(e.what(), "no scriptlet interpreter in this process");
  }
  EXPECT_FALSE(tracker.exists(kObjectId));
  EXPECT_FALSE(config.alert_queue.take(std::chrono::milliseconds(0)).has_value());
}

TEST(Scriptlets, ParallelWorkersKeepTheirOwnRecords) {
  constexpr int kThreads = 4;
  constexpr int kHits = 150;
  Harness shared;  // one Config for all, as in the daemon; a tracker per worker
  const WorkItem work{kRuleKey, query_rule(Value::array({item("sum", R"(
total = 0
for i in range(record['n']):
    total += i
record['total'] = total
record['tag'] = '%s-%s' % (record['thread'], record['n'])
skip_state_tracking = record['thread'] % 2 == 0
)")}))};
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StateTracker tracker(std::make_unique<DictionaryStore>("state"));
      for (int n = 0; n < kHits; ++n) {
        const int count = 1000 + t * 100 + n;
        // Each worker's records have fields of their own, as different rules' do.
        const std::string own = "field_" + std::to_string(t);
        const std::string text = "w" + std::to_string(n % 3);
        Value record = {{"thread", t}, {own, text}, {"n", count}};
        Value flag = false;
        shared.run_with(tracker, work, record, flag);
        const bool ok = record["total"] == static_cast<std::int64_t>(count) * (count - 1) / 2 &&
                        record["tag"] == std::to_string(t) + "-" + std::to_string(count) &&
                        record[own] == text && record.size() == 5 && flag == (t % 2 == 0);
        if (!ok) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_TRUE(shared.warnings().empty());
}

}  // namespace
}  // namespace rookwatchd
