// The embedding underneath scriptlets, where the interpreter itself is seen: the lock
// taken by a thread that may hold it already.
#include "scripting/embedding.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "scripting/interpreter.h"
#include "scripting/scriptlets.h"

namespace rookwatchd::scripting {
namespace {

// run_scriptlets takes the lock on any thread, also where the caller holds it already
// (it must not wait for itself) and where the caller made the thread's state.
TEST(Gil, ScriptletsRunWhereverTheCallerStands) {
  Interpreter interpreter;
  const Logger logger =
      make_logger(spdlog::level::info, std::make_shared<spdlog::sinks::null_sink_mt>());
  Value rule = {{"name", "r"}};
  rule["scriptlets"] = Value::array(
      {{{"name", "a"}, {"enabled", true}, {"scriptlet", "record['rc'] = record['rc'] + 1"}}});
  const auto run = [&] {
    Value record = {{"rc", 1}};
    Value flag = false;
    run_scriptlets(interpreter, logger, rule, record, flag, [](const Value&) {});
    return record["rc"] == 2;
  };
  const auto holding = [&] {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool ok = run();
    PyGILState_Release(state);
    return ok;
  };
  EXPECT_TRUE(run());
  EXPECT_TRUE(holding());
  EXPECT_TRUE(run());
  bool worker = false;
  std::thread([&] { worker = run() && holding() && run(); }).join();
  EXPECT_TRUE(worker);
  // The caller's thread state first, gone after; then one of the thread's own.
  bool hosted = false;
  std::thread([&] { hosted = holding() && run() && holding(); }).join();
  EXPECT_TRUE(hosted);
}

}  // namespace
}  // namespace rookwatchd::scripting
