// The scriptlet time limit with the real interpreter: what is stopped, how it is logged,
// and that the thread, the next item and the next hit are none the worse for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "scripting/interpreter.h"
#include "scripting/scriptlets.h"

namespace rookwatchd {
namespace {

using rookwatchd::testing::CapturingSink;
using Clock = std::chrono::steady_clock;

// Runs small Python scriptlets under a limit of one second and checks the record, the flag, the
// log lines and the elapsed time. Each test makes its own Limited, which ties a capturing logger
// to an interpreter, and passes it items built here. Its run method hands them to run_scriptlets
// as one rule named "r", so they share a record and run in order. The time bounds are loose on
// purpose, since they measure real waiting.
Value item(const std::string& name, const std::string& source) {
  return Value{{"name", name}, {"enabled", true}, {"scriptlet", source}};
}

// The error hook keeps a pointer to this object, so it must stay where it was built. Members are
// destroyed in reverse order, so the interpreter goes before the logger and its sink.
struct Limited {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  Logger logger = make_logger(spdlog::level::debug, sink);
  scripting::Interpreter interpreter;
  // Atomic because run may be called from several threads at once, as one test below does, and the
  // hook counts for all of them.
  std::atomic<int> errors{0};

  Limited() {
    interpreter.set_error_hook([this] { ++errors; });
    interpreter.set_time_limit(std::chrono::seconds(1));
  }

  // Runs `items` on a record {"n": 1}; gives the record, the flag in `flag`.
  Value run(const Value& items, Value* flag = nullptr) {
    const Value rule{{"name", "r"}, {"scriptlets", items}};
    Value record{{"n", 1}};
    Value skip = false;
    scripting::run_scriptlets(interpreter, logger, rule, record, skip, [](const Value&) {});
    if (flag != nullptr) *flag = skip;
    return record;
  }

  std::vector<std::string> messages() { return sink->level_messages(); }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ScriptletTimeLimit, EndlessLoopIsStoppedAndTheNextItemAndHitRun) {
  Limited l;
  const auto start = Clock::now();
  Value flag;
  const Value record = l.run(
      Value::array({item("spin", "record['n'] = 2\nskip_state_tracking = True\nwhile True: pass"),
                    item("after", "record['after'] = record['n']")}),
      &flag);
  const double took = seconds_since(start);
  // The lower bound shows the loop was not cut off early, the upper one that it was stopped the
  // first time the limit ran out.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 1.8);
  // As for a failed scriptlet: its record changes stay, its flag does not.
  EXPECT_EQ(record["n"], 2);
  EXPECT_EQ(record["after"], 2);
  EXPECT_EQ(flag, false);
  EXPECT_EQ(l.messages(),
            std::vector<std::string>{"[WARNING] r: scriptlet spin stopped after 1 s"});
  // A stopped scriptlet counts as one error, and the item after it adds none.
  EXPECT_EQ(l.errors.load(), 1);

  // Nothing is left pending on the thread: the next hit runs untouched, at full speed.
  const auto next = Clock::now();
  const Value again = l.run(
      Value::array({item("count", "x = 0\nfor i in range(100000): x += i\nrecord['x'] = x")}));
  // The sum of 0 to 99999 is 100000 * 99999 / 2 = 4999950000, so the loop ran to its end.
  EXPECT_EQ(again["x"], 4999950000);
  EXPECT_LT(seconds_since(next), 0.5);
  EXPECT_EQ(l.messages().size(), 1u);
}

// Each item swallows an exception or goes on looping in its finally block, so interrupting it once
// would not end it.
TEST(ScriptletTimeLimit, CatchingExceptionOrEvenBaseExceptionDoesNotHoldOn) {
  Limited l;
  const auto start = Clock::now();
  l.run(Value::array(
      {item("broad",
            "while True:\n    try:\n        while True: pass\n    except Exception:\n        pass"),
       item("bare",
            "while True:\n    try:\n        while True: pass\n    except BaseException:\n        "
            "pass"),
       item("finally", "try:\n    while True: pass\nfinally:\n    while True: pass")}));
  // Three items at about 1 s each make some 3 s, which leaves room for a slow machine.
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(l.messages(),
            (std::vector<std::string>{"[WARNING] r: scriptlet broad stopped after 1 s",
                                      "[WARNING] r: scriptlet bare stopped after 1 s",
                                      "[WARNING] r: scriptlet finally stopped after 1 s"}));
}

TEST(ScriptletTimeLimit, OnlyTheLongScriptletIsStoppedWhileOthersShareTheInterpreter) {
  Limited l;
  std::thread endless([&] { l.run(Value::array({item("spin", "while True: pass")})); });
  // Other workers' short scriptlets keep running beside it, and are never stopped.
  int runs = 0;
  // Going on for 1.5 s covers the moment at 1 s when the endless scriptlet is stopped, so the
  // short ones run both before and after it.
  const auto start = Clock::now();
  while (seconds_since(start) < 1.5) {
    const Value record = l.run(Value::array({item("quick", "record['n'] += 1")}));
    EXPECT_EQ(record["n"], 2);
    ++runs;
  }
  endless.join();
  EXPECT_GT(runs, 10);
  EXPECT_EQ(l.messages(),
            std::vector<std::string>{"[WARNING] r: scriptlet spin stopped after 1 s"});
}

// The limit passes during the sleep, but the stop only takes effect after 2.2 s, before the next
// statement can set "woke". The log gives the time really taken in whole seconds, 2, and not the
// limit of 1.
TEST(ScriptletTimeLimit, ABlockingCallIsStoppedWhenItReturns) {
  Limited l;
  const Value record =
      l.run(Value::array({item("nap", "import time\ntime.sleep(2.2)\nrecord['woke'] = True"),
                          item("after", "record['after'] = True")}));
  EXPECT_FALSE(record.contains("woke"));
  EXPECT_EQ(record["after"], true);
  EXPECT_EQ(l.messages(), std::vector<std::string>{"[WARNING] r: scriptlet nap stopped after 2 s"});
}

TEST(ScriptletTimeLimit, ZeroMeansNoLimit) {
  Limited l;
  // Replaces the one second set by the constructor, which the sleep of 1.2 s would exceed.
  l.interpreter.set_time_limit(std::chrono::seconds(0));
  const Value record =
      l.run(Value::array({item("nap", "import time\ntime.sleep(1.2)\nrecord['woke'] = True")}));
  EXPECT_EQ(record["woke"], true);
  EXPECT_TRUE(l.messages().empty());
}

}  // namespace
}  // namespace rookwatchd
