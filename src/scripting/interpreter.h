// scripting::Interpreter: the process's embedded Python interpreter as rule scriptlets
// use it, and the owner of everything kept between their runs (compiled code by source
// text, record keys, recent field texts, record dict shapes, the names and types every
// run uses).
//
// Made once at start-up by the daemon's main thread, before any worker starts, and
// alive until every thread that runs scriptlets is done; any thread may run scriptlets
// with it at the same time (scripting/scriptlets.h). CPython itself is started once per
// process, by the first Interpreter made (or by the host program): later objects share
// it and its lock, each with caches of its own. It is never finalised, as worker threads
// may be inside it until the process ends.
//
// What it keeps is touched only under the GIL, which every run takes for its hit and
// the destructor takes to let go of it. The constructor throws ScriptletError
// "scriptlet interpreter failure: starting the interpreter" when CPython cannot make the
// objects every run needs (out of memory).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/errors.h"

namespace rookwatchd::scripting {

// The interpreter itself failed (out of memory while building a namespace or converting
// the record), or the scriptlets left a record nested too deep to take back; a
// scriptlet's own exceptions are never this, they are logged.
class ScriptletError : public Error {
 public:
  using Error::Error;
};

class Interpreter {
 public:
  Interpreter();
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Called once for every scriptlet error the runs log (the daemon counts them); set
  // before any thread runs scriptlets. Called with the GIL held: it must be quick.
  void set_error_hook(std::function<void()> hook);

  // How long one scriptlet may run (zero or less: for ever; the default). One still
  // running then is stopped and logged as "<rule>: scriptlet <item> stopped after <n> s"
  // like a scriptlet error (the hook is called), and the next item runs; see
  // scripting/watchdog.h for what can hold it longer. Set before any thread runs
  // scriptlets, on a thread that does not hold the GIL.
  void set_time_limit(std::chrono::seconds limit);

  struct State;  // the caches and fixtures; defined with the code that runs scriptlets
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace rookwatchd::scripting
