// Filling alert templates: format_template against CPython's own str.format on the same
// record, through the embedded interpreter. For each template the CPython benchmark times
// only the call of the bound format method with the record as keyword arguments (the
// interpreter, the dict and the method are made once). At the end the ratio of the two
// times is printed per template.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/value.h"
#include "rules/format_template.h"

namespace {

using rookwatchd::Value;

const char* const kTemplates[] = {
    "{measure} server errors on {alert_hostname} in 15 minutes (warning above {warning})",
    "{alert_hostname}: {measure:>10} requests, p95 {latency:.2f} ms, errors {error_ratio:.1%}",
    "{user[name]} from {client[geo][country]} ({client[ip]}) failed login via {tags[0]}",
    "{rule_name}: rc={rc} measure={measure} took {elapsed_time} s on {alert_object}",
};

Value bench_record() {
  return Value::parse(R"({
    "alert_hostname": "web01.prod.example.net", "alert_object": "nginx-access",
    "rc": 1, "elapsed_time": 0.4567, "measure": 1342, "rule_name": "web-errors",
    "warning": 1000, "critical": 5000, "rc_text": "", "latency": 231.84567,
    "error_ratio": 0.0312, "message": "authentication failure for user alice",
    "user": {"name": "alice", "id": 1042},
    "client": {"ip": "203.0.113.7", "geo": {"country": "NL", "city": "Amsterdam"}},
    "tags": ["sshd", "auth", "prod"]
  })");
}

// A new reference to the Python equivalent of a record value.
PyObject* to_python(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case Value::value_t::number_integer: return PyLong_FromLongLong(v.get<long long>());
    case Value::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<unsigned long long>());
    case Value::value_t::number_float: return PyFloat_FromDouble(v.get<double>());
    case Value::value_t::boolean: return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case Value::value_t::array: {
      PyObject* list = PyList_New(0);
      for (const Value& item : v) {
        PyObject* o = to_python(item);
        PyList_Append(list, o);
        Py_DECREF(o);
      }
      return list;
    }
    case Value::value_t::object: {
      PyObject* dict = PyDict_New();
      for (const auto& [key, item] : v.items()) {
        PyObject* o = to_python(item);
        PyDict_SetItemString(dict, key.c_str(), o);
        Py_DECREF(o);
      }
      return dict;
    }
    default: Py_RETURN_NONE;
  }
}

struct PythonCall {
  PyObject* method = nullptr;  // the template's bound format method
  PyObject* args = nullptr;    // ()
  PyObject* kwargs = nullptr;  // the record
};

std::string call_to_text(const PythonCall& call) {
  PyObject* result = PyObject_Call(call.method, call.args, call.kwargs);
  if (result == nullptr) {
    PyErr_Print();
    std::exit(1);
  }
  std::string text = PyUnicode_AsUTF8(result);
  Py_DECREF(result);
  return text;
}

void fill_ours(benchmark::State& state, const std::string& tmpl, const Value& record) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(rookwatchd::format_template(tmpl, record));
  }
}

void fill_cpython(benchmark::State& state, const PythonCall& call) {
  for (auto _ : state) {
    PyObject* result = PyObject_Call(call.method, call.args, call.kwargs);
    benchmark::DoNotOptimize(result);
    Py_DECREF(result);
  }
}

// Whether a run ended without a measurement. Google Benchmark 1.7 (Debian 12) says so in
// Run::error_occurred; 1.8 replaced it with Run::skipped (1.9 on Debian 13).
template <typename Run>
bool without_measurement(const Run& run) {
  if constexpr (requires { run.skipped; }) {
    return static_cast<int>(run.skipped) != 0;
  } else {
    return run.error_occurred;
  }
}

// Prints as usual and keeps each benchmark's CPU time per fill: the median over the
// repetitions when there are several, else the one run. CPU time and interleaved
// repetitions keep other work on the machine from tilting the comparison.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (without_measurement(run)) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        median_[name] = run.GetAdjustedCPUTime();
      } else if (run.run_type == Run::RT_Iteration) {
        single_[name] = run.GetAdjustedCPUTime();
      }
    }
  }

  // The time per fill of a benchmark, or a negative number when it did not run.
  double time(const std::string& name) const {
    if (const auto it = median_.find(name); it != median_.end()) return it->second;
    if (const auto it = single_.find(name); it != single_.end()) return it->second;
    return -1;
  }

 private:
  std::map<std::string, double> median_;
  std::map<std::string, double> single_;
};

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  Py_Initialize();
  // Unless told otherwise: five repetitions in random order, shown as their aggregates.
  static char kRepetitions[] = "--benchmark_repetitions=5";
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  static char kAggregates[] = "--benchmark_display_aggregates_only=true";
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i) {
    repetitions_given = repetitions_given || std::strstr(argv[i], "repetitions") != nullptr;
  }
  std::vector<char*> arguments{argv[0]};
  if (!repetitions_given) {
    arguments.push_back(kRepetitions);
    arguments.push_back(kInterleave);
    arguments.push_back(kAggregates);
  }
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  int count_arguments = static_cast<int>(arguments.size());
  benchmark::Initialize(&count_arguments, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count_arguments, arguments.data())) return 1;

  static const Value record = bench_record();
  PyObject* kwargs = to_python(record);
  PyObject* args = PyTuple_New(0);
  const std::size_t count = std::size(kTemplates);
  static std::vector<std::string> templates(kTemplates, kTemplates + count);
  static std::vector<PythonCall> calls(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* text = PyUnicode_FromString(kTemplates[i]);
    calls[i] = {PyObject_GetAttrString(text, "format"), args, kwargs};
    Py_DECREF(text);
    // Both sides must produce the same text, or the comparison means nothing.
    const std::string ours = rookwatchd::format_template(templates[i], record);
    const std::string theirs = call_to_text(calls[i]);
    if (ours != theirs) {
      std::fprintf(stderr, "template %zu differs:\n  ours    %s\n  CPython %s\n", i, ours.c_str(),
                   theirs.c_str());
      return 1;
    }
    const std::string index = std::to_string(i);
    benchmark::RegisterBenchmark(
        ("format_template/" + index).c_str(),
        [i](benchmark::State& state) { fill_ours(state, templates[i], record); })
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("cpython_str_format/" + index).c_str(),
                                 [i](benchmark::State& state) { fill_cpython(state, calls[i]); })
        ->Unit(benchmark::kNanosecond);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (std::size_t i = 0; i < count; ++i) {
    const std::string index = std::to_string(i);
    const double ours = reporter.time("format_template/" + index);
    const double theirs = reporter.time("cpython_str_format/" + index);
    if (ours <= 0 || theirs <= 0) continue;
    std::printf("format_template speed-up over CPython str.format: %s: %.1fx\n", kTemplates[i],
                theirs / ours);
  }
  for (auto& call : calls) Py_DECREF(call.method);
  Py_DECREF(args);
  Py_DECREF(kwargs);
  benchmark::Shutdown();
  Py_FinalizeEx();
  return 0;
}
