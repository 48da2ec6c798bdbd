// One scriptlet run on hit results of the size a syslog query rule makes (15 fields),
// through run_scriptlets: the GIL, the record into the interpreter and back, the bound
// record_track_state, the cached code and a fresh namespace. Beside it, the bound a
// runner living inside the interpreter could reach: a plain Python loop that execs the
// same compiled code with a fresh namespace around a dict of the same fields, timed in
// the interpreter with time.perf_counter.
//
// The hits vary as a rule's hits do (host, program, pid, time and message change; rule
// name, object and field order do not). The two loops run in alternating short rounds
// and each reports its median round, so that other load on the machine weighs on
// neither more than on the other. The last line compares the two.
#include <Python.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "evaluation/track_state.h"
#include "runtime/context.h"
#include "scripting/interpreter.h"
#include "scripting/scriptlets.h"
#include "statetracker/state_tracker.h"
#include "stores/store_dictionary.h"

namespace {

using rookwatchd::Value;

constexpr int kRecords = 64;
constexpr int kRounds = 300;
constexpr int kRunsPerRound = 500;

// Escalates full disks, quietens cron's own messages: a few lookups, a test on text, a
// formatted message, as rule authors write them.
constexpr const char* kScriptlet = R"py(
message = record.get('message', '')
if record.get('severity') == 'crit' or 'No space left' in message:
    record['rc'] = 2
    record['rc_text'] = '%s: %s (%s)' % (record['alert_hostname'], message[:80], record['program'])
if record.get('program') == 'cron':
    skip_state_tracking = True
)py";

// The hit result of the i-th matching syslog line, as result evaluation leaves it.
Value hit_record(int i) {
  static const char* const kPrograms[] = {"postgres", "cron", "rsyslogd", "java"};
  static const char* const kSeverities[] = {"err", "crit", "warning", "err"};
  const std::string host = "db0" + std::to_string(1 + i % 5);
  const std::string program = kPrograms[i % 4];
  const std::string message = "write error on /var/lib/" + program + "/" +
                              std::to_string(i * 7919) + ": No space left on device";
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2026-03-02T10:%02d:%02d.%03dZ", i % 60, (i * 7) % 60,
                (i * 37) % 1000);
  Value record = Value::object();
  record["alert_hostname"] = host;
  record["alert_object"] = "disk-full";
  record["rc"] = 1;
  record["elapsed_time"] = 0.0421 + i * 0.001;
  record["measure"] = 1;
  record["rule_name"] = "Disk full messages";
  record["warning"] = 0;
  record["critical"] = 0;
  record["@timestamp"] = stamp;
  record["message"] = message;
  record["program"] = program;
  record["pid"] = 4000 + i * 13;
  record["facility"] = "daemon";
  record["severity"] = kSeverities[i % 4];
  record["rc_text"] = message;
  return record;
}

const Value kRule = [] {
  Value rule = Value::parse(R"json({
    "name": "Disk full messages", "type": "query", "index": "syslog-*",
    "alert_object": "disk-full", "warning": 0, "critical": 0, "parse_enabled": 0,
    "messages": {"warning": "{message}"}})json");
  rule["scriptlets"] =
      Value::array({{{"name", "escalate"}, {"enabled", true}, {"scriptlet", kScriptlet}}});
  return rule;
}();

// plain_round(n): seconds per exec over n execs, the records taken in turn.
constexpr const char* kPlainLoop = R"py(
import json
import time

def make_plain_round(source, records_json):
    code = compile(source, '<string>', 'exec')
    records = json.loads(records_json)
    def record_track_state(mapping=None):
        pass
    builtins = __builtins__
    count = len(records)

    def plain_round(n):
        start = time.perf_counter()
        for i in range(n):
            ns = {'__builtins__': builtins, 'record': records[i % count],
                  'record_track_state': record_track_state, 'skip_state_tracking': False}
            exec(code, ns, ns)
        return (time.perf_counter() - start) / n
    return plain_round
)py";

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// A Python failure in the bench's own code ends the bench.
PyObject* checked(PyObject* result, const char* what) {
  if (result == nullptr) {
    PyErr_Print();
    throw std::runtime_error(what);
  }
  return result;
}

}  // namespace

namespace {

int run() {
  rookwatchd::scripting::Interpreter interpreter;

  rookwatchd::ConfigSettings settings;
  settings.interpreter = &interpreter;
  settings.logger =
      rookwatchd::make_logger(spdlog::level::info, std::make_shared<spdlog::sinks::null_sink_mt>());
  rookwatchd::Config config(std::move(settings));
  rookwatchd::StateTracker tracker(std::make_unique<rookwatchd::DictionaryStore>("state"));
  const rookwatchd::WorkItem item{"logquery:disk-full", kRule};
  const struct {
    rookwatchd::Config& config;
    rookwatchd::StateTracker& tracker;
    const rookwatchd::WorkItem& item;
  } hit{config, tracker, item};

  std::vector<Value> records;
  Value all = Value::array();
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(hit_record(i));
    all.push_back(records.back());
  }

  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  Py_DECREF(checked(PyRun_String(kPlainLoop, Py_file_input, globals, globals), "plain loop"));
  PyObject* plain_round =
      checked(PyObject_CallFunction(PyDict_GetItemString(globals, "make_plain_round"), "ss",
                                    kScriptlet, all.dump().c_str()),
              "make_plain_round");
  PyGILState_Release(gil);

  std::vector<double> ours;
  std::vector<double> plain;
  int next = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRunsPerRound; ++i) {
      Value flag = false;
      // The callback made per hit, as the daemon's evaluation makes it: one pointer.
      rookwatchd::scripting::run_scriptlets(
          interpreter, config.logger, item.config(), records[static_cast<std::size_t>(next)], flag,
          [&hit](const Value& mapping) {
            rookwatchd::record_track_state(hit.config, hit.tracker, hit.item, mapping);
          });
      next = (next + 1) % kRecords;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ours.push_back(took.count() / kRunsPerRound);

    gil = PyGILState_Ensure();
    PyObject* seconds =
        checked(PyObject_CallFunction(plain_round, "i", kRunsPerRound), "plain round");
    plain.push_back(PyFloat_AsDouble(seconds));
    Py_DECREF(seconds);
    PyGILState_Release(gil);
  }
  if (records[0]["rc"] != 2) throw std::runtime_error("the scriptlet did not run");

  const double our_run = median(ours);
  const double bound = median(plain);
  std::printf("scriptlet run: %.2f us; plain exec bound: %.2f us; ratio: %.2f\n", our_run * 1e6,
              bound * 1e6, our_run / bound);
  return EXIT_SUCCESS;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scriptlets_bench: %s\n", e.what());
    return EXIT_FAILURE;
  }
}
