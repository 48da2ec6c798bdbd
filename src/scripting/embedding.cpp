#include "scripting/embedding.h"

#include <signal.h>

#include <mutex>
#include <string>

#include "scripting/interpreter.h"

namespace rookwatchd::scripting {

PythonLock the_gil;

namespace {

// PyGILState_Release throws a thread's Python thread state away whenever its count
// falls to zero, and the next run would pay for a new one and its frame stack. So each
// thread that runs scriptlets keeps one for its life, given back when the thread ends.
class ThreadStateKeeper {
 public:
  ThreadStateKeeper() = default;
  ThreadStateKeeper(const ThreadStateKeeper&) = delete;
  ThreadStateKeeper& operator=(const ThreadStateKeeper&) = delete;

  void keep() {
    if (kept_) return;
    kept_ = true;
    // The thread that started the interpreter holds its first thread state for good.
    if (PyGILState_GetThisThreadState() != nullptr) return;
    PyGILState_Ensure();
    tstate_ = PyEval_SaveThread();
  }

  ~ThreadStateKeeper() {
    if (tstate_ == nullptr || Py_IsInitialized() == 0) return;
    PyEval_RestoreThread(tstate_);
    // The count drops to zero: the thread state is cleared, deleted and the GIL freed.
    PyGILState_Release(PyGILState_UNLOCKED);
  }

 private:
  bool kept_ = false;
  PyThreadState* tstate_ = nullptr;
};

thread_local ThreadStateKeeper thread_state_keeper;

// Every signal's disposition at construction; restore_changed() puts back those that
// changed since.
class SignalDispositions {
 public:
  SignalDispositions() {
    for (int sig = 1; sig < kSignals; ++sig)
      known_[sig] = ::sigaction(sig, nullptr, &saved_[sig]) == 0;
  }
  void restore_changed() const {
    for (int sig = 1; sig < kSignals; ++sig) {
      struct sigaction now {};
      if (!known_[sig] || ::sigaction(sig, nullptr, &now) != 0) continue;
      if (now.sa_handler != saved_[sig].sa_handler || now.sa_flags != saved_[sig].sa_flags) {
        ::sigaction(sig, &saved_[sig], nullptr);
      }
    }
  }

 private:
  static constexpr int kSignals = 32;  // the standard signals; real-time ones are not Python's
  struct sigaction saved_[kSignals] = {};
  bool known_[kSignals] = {};
};

}  // namespace

void start_python() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (Py_IsInitialized() != 0) return;  // the host program embedded the interpreter already
    // No Python signal handlers: SIGINT is the scheduler's (sigtimedwait), SIGPIPE stays
    // blocked as the daemon set it. Py_InitializeEx(0) alone is not enough: the first
    // import of _signal (by `import signal`, subprocess, asyncio…) installs a SIGINT
    // handler anyway. So _signal is imported here, once, and every disposition is put
    // back as it was; later imports find the module loaded and touch nothing.
    const SignalDispositions before;
    Py_InitializeEx(0);
    PyRef module(PyImport_ImportModule("_signal"));
    if (!module) PyErr_Clear();
    module.reset();
    before.restore_changed();
    PyEval_SaveThread();
  });
}

Gil::Gil() {
  thread_state_keeper.keep();
  state_ = PyGILState_Ensure();
}

Gil::~Gil() { PyGILState_Release(state_); }

void throw_python_failure(const char* what) {
  PyErr_Clear();
  throw ScriptletError(std::string("scriptlet interpreter failure: ") + what);
}

}  // namespace rookwatchd::scripting
