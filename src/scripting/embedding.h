// The embedded CPython underneath scripting::Interpreter: starting it once per process,
// the guards that take and give back its global interpreter lock (GIL), and PyRef, an
// owned PyObject reference. Internal to src/scripting (it includes Python.h).
//
// Any thread may use these. PyRef objects are made, moved and destroyed only by a thread
// holding the GIL. start_python() throws nothing; a failure inside CPython aborts it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "common/thread_annotations.h"

namespace rookwatchd::scripting {

// An owned PyObject reference. Created and destroyed only with the GIL held.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~PyRef() { reset(); }

  void reset(PyObject* owned = nullptr) {
    PyObject* old = std::exchange(p_, owned);
    Py_XDECREF(old);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The GIL as clang's lock analysis sees it. It has no state: CPython keeps the lock, a
// Gil guard holds it, and what only a holder may touch is RW_GUARDED_BY(the_gil).
class RW_CAPABILITY("GIL") PythonLock {};
extern PythonLock the_gil;

// Starts CPython once per process, without Python's signal handlers, and frees the GIL;
// later calls do nothing. When the host program embedded CPython already, it is used as
// it is.
void start_python();

// Holds the GIL for its lifetime. The interpreter must have been started.
class RW_SCOPED_CAPABILITY Gil {
 public:
  Gil() RW_ACQUIRE(the_gil);
  ~Gil() RW_RELEASE();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_ = PyGILState_UNLOCKED;
  bool restored_ = false;  // made the thread's own state current, without PyGILState
};

// Lets other threads into the interpreter while this one, holding the GIL, waits on
// something else; takes it back at the end of the scope.
class RW_SCOPED_CAPABILITY GilReleased {
 public:
  GilReleased() RW_RELEASE(the_gil) : save_(PyEval_SaveThread()) {}
  ~GilReleased() RW_RELEASE() { PyEval_RestoreThread(save_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* save_;
};

// Tells the lock analysis that the GIL is held where CPython calls our code (a type's
// slot), which always happens with it held.
inline void called_by_python() RW_THREAD_ANNOTATION(assert_capability(the_gil)) {}

// The interpreter failed where only running out of memory can make it fail: clears the
// Python error and throws ScriptletError "scriptlet interpreter failure: <what>".
[[noreturn]] void throw_python_failure(const char* what);

}  // namespace rookwatchd::scripting
