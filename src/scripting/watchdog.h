// The time limit of scriptlet runs. A thread of its own watches every scriptlet that
// runs and interrupts one still running past the limit: it takes the GIL and raises
// ScriptletStopped in the scriptlet's thread (PyThreadState_SetAsyncExc), again every
// second for as long as the scriptlet goes on. ScriptletStopped derives from
// BaseException, so `except Exception` does not catch it; and once it has been made in
// a stopped scriptlet's thread (which catching it does), every further line that
// scriptlet reaches raises it again, so `except BaseException` or a bare `except` in a
// loop cannot hold on either. A scriptlet blocked inside one call that never returns to
// the interpreter (time.sleep, a read without a time-out) is stopped when that call
// returns. Internal to src/scripting (it includes Python.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "scripting/embedding.h"

namespace rookwatchd::scripting {

// The class scriptlets past their limit are stopped with: rookwatchd.ScriptletStopped,
// a subclass of BaseException. Made once per Interpreter, with the GIL held; null with
// the Python error set when it cannot be made.
PyRef make_stop_type() RW_REQUIRES(the_gil);

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches with `limit` (above zero); `stop_type` comes from make_stop_type() and
  // outlives this object. Starts the thread. Made without the GIL held.
  Watchdog(std::chrono::seconds limit, PyObject* stop_type);
  // Ends the thread. Called without the GIL held, once no scriptlet runs.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::chrono::seconds limit() const { return limit_; }

  struct Run {
    unsigned long thread_id = 0;  // as PyThreadState_SetAsyncExc names threads
    Clock::time_point started;
    Clock::time_point due;  // when the watchdog raises next
    std::atomic<bool> stopped{false};
  };

  // One scriptlet running on the calling thread, from construction to destruction, both
  // with the GIL held. Without a watchdog (null) it watches nothing. At its end an
  // interruption not yet raised is withdrawn, and the thread's lines run untraced again.
  class Watch {
   public:
    explicit Watch(Watchdog* watchdog) RW_REQUIRES(the_gil);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Whether the watchdog interrupted the scriptlet.
    bool stopped() const { return run_.stopped.load(std::memory_order_relaxed); }
    Clock::duration elapsed() const { return Clock::now() - run_.started; }

   private:
    Watchdog* watchdog_;
    Run run_;
  };

 private:
  void loop();
  // Raises in every watched scriptlet that is due; called without the GIL or the mutex.
  void interrupt_due();

  const std::chrono::seconds limit_;
  PyObject* const stop_type_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool ending_ RW_GUARDED_BY(mutex_) = false;
  std::vector<Run*> runs_ RW_GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace rookwatchd::scripting
