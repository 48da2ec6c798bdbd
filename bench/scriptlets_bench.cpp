// One scriptlet run on a hit result of the size a syslog query rule makes (15 fields),
// through run_scriptlets: the GIL, the record into the interpreter and back, the bound
// record_track_state, the cached code and a fresh namespace. Beside it, the bound a
// runner living inside the interpreter could reach: a plain Python loop that execs the
// same compiled code with a fresh namespace around a dict of the same fields, timed in
// the interpreter with time.perf_counter. The last line compares the two.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "rookwatchd/context.h"
#include "rookwatchd/scriptlets.h"
#include "statetracker/state_tracker.h"
#include "stores/store_dictionary.h"

namespace {

using rookwatchd::Value;

constexpr const char* kScriptlet = "record['rc'] = 2\n";
// Escalates full disks, quietens cron's own messages: a few lookups, a test on text, a
// formatted message, as rule authors write them.
constexpr const char* kScriptletX = R"py(
message = record.get('message', '')
if record.get('severity') == 'crit' or 'No space left' in message:
    record['rc'] = 2
    record['rc_text'] = '%s: %s (%s)' % (record['alert_hostname'], message[:80], record['program'])
if record.get('program') == 'cron':
    skip_state_tracking = True
)py";

const Value kRecord = Value::parse(R"json({
  "alert_hostname": "db01", "alert_object": "disk-full", "rc": 1,
  "elapsed_time": 0.0421, "measure": 1, "rule_name": "Disk full messages",
  "warning": 0, "critical": 0, "@timestamp": "2026-03-02T10:15:07.412Z",
  "message": "write error on /var/lib/postgresql: No space left on device",
  "program": "postgres", "pid": 4121, "facility": "daemon", "severity": "err",
  "rc_text": "write error on /var/lib/postgresql: No space left on device"})json");

const Value kRule = [] {
  Value rule = Value::parse(R"json({
    "name": "Disk full messages", "type": "query", "index": "syslog-*",
    "alert_object": "disk-full", "warning": 0, "critical": 0, "parse_enabled": 0,
    "messages": {"warning": "{message}"}})json");
  rule["scriptlets"] = Value::array({{{"name", "escalate"}, {"enabled", true},
                                      {"scriptlet", kScriptlet}}});
  return rule;
}();

// Seconds per exec of the scriptlet's code, in a Python loop over `iterations`.
constexpr const char* kPlainLoop = R"py(
import time

def plain_exec_seconds(source, fields, iterations):
    code = compile(source, '<scriptlet escalate>', 'exec')
    record = dict(fields)
    def record_track_state(mapping=None):
        pass
    builtins = __builtins__
    best = None
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(iterations):
            ns = {'__builtins__': builtins, 'record': record,
                  'record_track_state': record_track_state, 'skip_state_tracking': False}
            exec(code, ns, ns)
        took = (time.perf_counter() - start) / iterations
        best = took if best is None or took < best else best
    return best
)py";

double plain_exec_seconds(int iterations) {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* defined = PyRun_String(kPlainLoop, Py_file_input, main_dict, main_dict);
  if (defined == nullptr) {
    PyErr_Print();
    throw std::runtime_error("cannot define the plain exec loop");
  }
  Py_DECREF(defined);
  PyObject* json = PyImport_ImportModule("json");
  PyObject* fields = PyObject_CallMethod(json, "loads", "s", kRecord.dump().c_str());
  PyObject* result = PyObject_CallFunction(PyDict_GetItemString(main_dict, "plain_exec_seconds"),
                                           "sOi", kScriptlet, fields, iterations);
  if (result == nullptr) {
    PyErr_Print();
    throw std::runtime_error("the plain exec loop failed");
  }
  const double seconds = PyFloat_AsDouble(result);
  Py_DECREF(result);
  Py_DECREF(fields);
  Py_DECREF(json);
  PyGILState_Release(gil);
  return seconds;
}

// Keeps the time per iteration of the runs it prints.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds = run.GetAdjustedRealTime() / 1e6;  // reported in microseconds
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rookwatchd::init_scriptlet_interpreter();

  rookwatchd::ConfigSettings settings;
  settings.logger = rookwatchd::make_logger(spdlog::level::info,
                                            std::make_shared<spdlog::sinks::null_sink_mt>());
  rookwatchd::Config config(std::move(settings));
  rookwatchd::StateTracker tracker(std::make_unique<rookwatchd::DictionaryStore>("state"));
  const rookwatchd::WorkItem item{"logquery:disk-full", kRule};

  benchmark::RegisterBenchmark("BM_RunScriptlet/15fields", [&](benchmark::State& state) {
    // The scriptlet's changes are the same on every run, so one record serves them all.
    Value record = kRecord;
    for (auto _ : state) {
      Value flag = false;
      rookwatchd::run_scriptlets(config, tracker, item, record, flag);
      benchmark::DoNotOptimize(record);
    }
    if (record["rc"] != 2) state.SkipWithError("the scriptlet did not run");
  })->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.seconds <= 0) return 0;  // filtered out

  const double bound = plain_exec_seconds(200000);
  std::printf("scriptlet run: %.2f us; plain exec bound: %.2f us; ratio: %.2f\n",
              reporter.seconds * 1e6, bound * 1e6, reporter.seconds / bound);
  return 0;
}
