// The embedding underneath scriptlets, where the interpreter itself is seen: the lock
// taken by a thread that may hold it already, and dict tables read in place where they
// are built.
#include "scripting/embedding.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "scripting/dict_entries.h"
#include "scripting/interpreter.h"
#include "scripting/scriptlets.h"

namespace rookwatchd::scripting {
namespace {

#if ROOKWATCHD_DICT_TABLES

// A dict's items as PyDict_Next gives them, and as its table read in place gives them.
using Items = std::vector<std::pair<PyObject*, PyObject*>>;

Items walked(PyObject* dict) {
  Items items;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value) != 0) items.emplace_back(key, value);
  return items;
}

Items read_in_place(const DictEntry* entries, Py_ssize_t count) {
  Items items;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (entries[i].me_key != nullptr) items.emplace_back(entries[i].me_key, entries[i].me_value);
  }
  return items;
}

// Every dict of text keys reads the same in place as through the API, however it was
// made and changed; dicts laid out otherwise have no entries to read.
TEST(DictEntries, ReadAsTheDictApiReadsThem) {
  const Interpreter interpreter;  // confirms the layout
  const Gil gil;
  ASSERT_TRUE(confirm_dict_entries());
  struct Case {
    const char* make;  // Python statements leaving the dict in `d`
    bool in_place;
  };
  const Case cases[] = {
      {"d = {}", true},
      {"d = {'alert_hostname': 'db01', 'rc': 1, 'elapsed_time': 0.5}", true},
      {"d = {'a': 1, 'b': 2, 'c': 3}\ndel d['b']", true},
      {"d = {'a': 1, 'b': 2}\ndel d['a']\nd['a'] = 3", true},
      {"d = dict.fromkeys('k%d' % i for i in range(300))", true},
      {"d = dict.fromkeys('k%d' % i for i in range(300))\nfor i in range(0, 300, 7): del d['k%d' % "
       "i]",
       true},
      {"d = {'a': 1}.copy()", true},
      {"d = {'a': 1}\nd.clear()\nd['z'] = None", true},
      {"d = {1: 'one', 'a': 2}", false},
      {"d = {'a': 1}\nd[(1, 2)] = 3", false},
      {"class C:\n    pass\nc = C()\nc.x = 1\nd = c.__dict__", false},
  };
  for (const Case& c : cases) {
    PyRef globals(PyDict_New());
    ASSERT_TRUE(globals);
    ASSERT_EQ(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()), 0);
    PyRef done(PyRun_String(c.make, Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(done) << c.make;
    PyObject* dict = PyDict_GetItemString(globals.get(), "d");
    ASSERT_NE(dict, nullptr) << c.make;
    Py_ssize_t count = 0;
    const DictEntry* entries = dict_entries(dict, count);
    EXPECT_EQ(entries != nullptr, c.in_place) << c.make;
    if (entries != nullptr) {
      EXPECT_EQ(read_in_place(entries, count), walked(dict)) << c.make;
    }
  }
}

// A value put in place is what every reader of the dict finds, and the one it held goes.
TEST(DictEntries, ValueSetInPlaceIsTheDictsValue) {
  const Interpreter interpreter;
  const Gil gil;
  ASSERT_TRUE(confirm_dict_entries());
  PyRef dict(PyDict_New());
  PyRef old_value(PyUnicode_FromString("old text, made for this test"));
  PyRef new_value(PyUnicode_FromString("new text, made for this test"));
  ASSERT_TRUE(dict && old_value && new_value);
  ASSERT_EQ(PyDict_SetItemString(dict.get(), "a", Py_None), 0);
  ASSERT_EQ(PyDict_SetItemString(dict.get(), "b", old_value.get()), 0);
  const Py_ssize_t old_count = Py_REFCNT(old_value.get());
  const Py_ssize_t new_count = Py_REFCNT(new_value.get());
  Py_ssize_t count = 0;
  DictEntry* entries = dict_entries(dict.get(), count);
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(count, 2);
  set_entry_value(entries[1], new_value.get());
  EXPECT_EQ(PyDict_GetItemString(dict.get(), "b"), new_value.get());
  EXPECT_EQ(Py_REFCNT(old_value.get()), old_count - 1);
  EXPECT_EQ(Py_REFCNT(new_value.get()), new_count + 1);
  PyRef values(PyDict_Values(dict.get()));
  ASSERT_TRUE(values);
  EXPECT_EQ(PyList_GET_ITEM(values.get(), 1), new_value.get());
}

#else

// Without the tables nothing is read in place: every dict goes through the dict API.
TEST(DictEntries, NotBuiltMeansTheDictApiAlone) {
  const Interpreter interpreter;
  const Gil gil;
  EXPECT_FALSE(confirm_dict_entries());
  PyRef dict(PyDict_New());
  ASSERT_TRUE(dict);
  Py_ssize_t count = 0;
  EXPECT_EQ(dict_entries(dict.get(), count), nullptr);
}

#endif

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
