#include "scripting/watchdog.h"

#include <algorithm>

namespace rookwatchd::scripting {
namespace {

// How long a stopped scriptlet that goes on has before it is interrupted again.
constexpr auto kRaiseAgain = std::chrono::seconds(1);

// The run the calling thread is in, while a Watch lasts; and whether its lines are
// traced to stop it.
thread_local Watchdog::Run* current_run = nullptr;
thread_local bool lines_traced = false;

// Every line a stopped scriptlet reaches raises the stop class (`stop_type`) again.
int stop_at_lines(PyObject* stop_type, PyFrameObject* /*frame*/, int what, PyObject* /*arg*/) {
  called_by_python();
  if (what != PyTrace_LINE) return 0;
  PyErr_SetNone(stop_type);
  return -1;
}

// ScriptletStopped.__init__(self, *args): BaseException's tp_new has kept the
// arguments. Made in a stopped scriptlet's thread, which happens when a handler catches
// it, it traces the thread's lines so that the handler cannot carry on.
PyObject* stop_init(PyObject* /*unused*/, PyObject* args) {
  called_by_python();
  if (current_run != nullptr && current_run->stopped.load(std::memory_order_relaxed) &&
      PyTuple_Size(args) >= 1) {
    PyObject* self = PyTuple_GetItem(args, 0);
    PyEval_SetTrace(stop_at_lines, reinterpret_cast<PyObject*>(Py_TYPE(self)));
    lines_traced = true;
  }
  return PyRef::borrow(Py_None).release();
}

PyMethodDef stop_init_def = {"__init__", stop_init, METH_VARARGS, nullptr};

}  // namespace

PyRef make_stop_type() {
  PyRef init_function(PyCFunction_New(&stop_init_def, nullptr));
  if (!init_function) return {};
  PyRef init(PyInstanceMethod_New(init_function.get()));
  PyRef members(PyDict_New());
  PyRef doc(
      PyUnicode_FromString("Raised in a scriptlet still running past tuning.scriptlet_timeout."));
  if (!init || !members || !doc ||
      PyDict_SetItemString(members.get(), "__init__", init.get()) < 0 ||
      PyDict_SetItemString(members.get(), "__doc__", doc.get()) < 0) {
    return {};
  }
  return PyRef(
      PyErr_NewException("rookwatchd.ScriptletStopped", PyExc_BaseException, members.get()));
}

Watchdog::Watchdog(std::chrono::seconds limit, PyObject* stop_type)
    : limit_(limit), stop_type_(stop_type), thread_([this] { loop(); }) {}

Watchdog::~Watchdog() {
  {
    const MutexLock lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::loop() {
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (ending_) return;
      // Without a run it looks again a limit later: a run that starts meanwhile is due
      // after that, so starting one needs no wake-up.
      auto next = Clock::now() + limit_;
      for (const Run* run : runs_) next = std::min(next, run->due);
      if (Clock::now() < next) {
        wake_.wait_until(lock.native(), next);
        continue;
      }
    }
    interrupt_due();
  }
}

void Watchdog::interrupt_due() {
  // The GIL first, then the mutex, as the watched threads take them: a scriptlet's
  // thread holds the GIL whenever it starts or ends a Watch.
  const Gil gil;
  const MutexLock lock(mutex_);
  const auto now = Clock::now();
  for (Run* run : runs_) {
    if (run->due > now) continue;
    PyThreadState_SetAsyncExc(run->thread_id, stop_type_);
    run->stopped.store(true, std::memory_order_relaxed);
    run->due = now + kRaiseAgain;
  }
}

Watchdog::Watch::Watch(Watchdog* watchdog) : watchdog_(watchdog) {
  if (watchdog_ == nullptr) return;
  run_.thread_id = PyThread_get_thread_ident();
  run_.started = Clock::now();
  run_.due = run_.started + watchdog_->limit_;
  current_run = &run_;
  const MutexLock lock(watchdog_->mutex_);
  watchdog_->runs_.push_back(&run_);
}

Watchdog::Watch::~Watch() {
  if (watchdog_ == nullptr) return;
  called_by_python();
  {
    const MutexLock lock(watchdog_->mutex_);
    auto& runs = watchdog_->runs_;
    runs.erase(std::find(runs.begin(), runs.end(), &run_));
  }
  current_run = nullptr;
  if (stopped()) {
    // Raised after the scriptlet ended, it would hit whatever runs next on this thread.
    PyThreadState_SetAsyncExc(run_.thread_id, nullptr);
  }
  if (lines_traced) {
    PyEval_SetTrace(nullptr, nullptr);
    lines_traced = false;
  }
}

}  // namespace rookwatchd::scripting
