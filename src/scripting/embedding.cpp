#include "scripting/embedding.h"

#include <signal.h>

#include <mutex>
#include <string>

#include "scripting/interpreter.h"

namespace rookwatchd::scripting {

PythonLock the_gil;

namespace {

// The thread state of the thread that started the interpreter, which holds it for good;
// null when the host program started it.
PyThreadState* first_thread_state = nullptr;

// PyGILState_Release throws a thread's Python thread state away whenever its count
// falls to zero, and the next run would pay for a new one and its frame stack. So each
// thread that runs scriptlets keeps one for its life, given back when the thread ends.
class ThreadStateKeeper {
 public:
  ThreadStateKeeper() = default;
  ThreadStateKeeper(const ThreadStateKeeper&) = delete;
  ThreadStateKeeper& operator=(const ThreadStateKeeper&) = delete;

  // The thread's state for as long as the thread lives, if it has one such: the one kept
  // here, or the interpreter's first. Null for a thread whose state the host program
  // made (it may end it).
  PyThreadState* keep() {
    if (kept_) return tstate_;
    kept_ = true;
    if (PyThreadState* own = PyGILState_GetThisThreadState(); own != nullptr) {
      if (own == first_thread_state) tstate_ = own;
      return tstate_;
    }
    PyGILState_Ensure();
    tstate_ = PyEval_SaveThread();
    owned_ = true;
    return tstate_;
  }

  ~ThreadStateKeeper() {
    if (!owned_ || Py_IsInitialized() == 0) return;
    PyEval_RestoreThread(tstate_);
    // The count drops to zero: the thread state is cleared, deleted and the GIL freed.
    PyGILState_Release(PyGILState_UNLOCKED);
  }

 private:
  bool kept_ = false;
  bool owned_ = false;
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
    first_thread_state = PyEval_SaveThread();
  });
}

Gil::Gil() {
  // A thread state that outlives the guard is made current directly; PyGILState_Ensure
  // finds the same one and counts, which only a thread holding the lock already (or one
  // the host program gave a state) needs.
  PyThreadState* own = thread_state_keeper.keep();
  if (own != nullptr && _PyThreadState_UncheckedGet() != own) {
    PyEval_RestoreThread(own);
    restored_ = true;
  } else {
    state_ = PyGILState_Ensure();
  }
}

Gil::~Gil() {
  if (restored_) {
    PyEval_SaveThread();
  } else {
    PyGILState_Release(state_);
  }
}

void throw_python_failure(const char* what) {
  PyErr_Clear();
  throw ScriptletError(std::string("scriptlet interpreter failure: ") + what);
}

}  // namespace rookwatchd::scripting
