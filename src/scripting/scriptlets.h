// Rule scriptlets: the Python 3 snippets of a query rule's `scriptlets` list, run on each
// hit's result record in list order; they may change any field of the record and the
// skip-state-tracking flag, and call record_track_state.
//
// Any thread may run scriptlets with one Interpreter at the same time; the GIL lets one
// of them into Python at a time, and each run has its own namespace and record. A
// scriptlet's own failure is logged as a warning and the next item runs; what throws is
// listed on each function.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/logging.h"
#include "common/value.h"
#include "scripting/interpreter.h"

namespace rookwatchd::scripting {

// What record_track_state(mapping) inside a scriptlet does: records the state of
// `mapping` for the hit's rule. Called on the thread running the scriptlets, with the
// GIL let go. Any std::exception it throws (a store or tracker failure) reaches the
// scriptlet as RuntimeError with the exception's text.
using TrackState = std::function<void(const Value& mapping)>;

// Checks the shape of the rule's `scriptlets` list, which every hit of the rule meets:
// RuleFieldError "rule field 'scriptlets' must be a list", "rule field
// 'scriptlets.enabled' is missing", "rule field 'scriptlets.scriptlet' is missing" or
// "... must be text" (the last two for enabled items only).
void check_scriptlets(const Value& rule);

// Compiles `source` as a scriptlet is compiled before it runs, without running it: the
// interpreter's "<ExceptionType>: <message>" when it does not compile (a SyntaxError
// names the line), nothing when it does.
std::optional<std::string> scriptlet_compile_problem(Interpreter& interpreter,
                                                     const std::string& source);

// Runs the enabled scriptlets of `rule["scriptlets"]` on `record`, in list order,
// logging their failures to `logger` under the rule's `name`. `skip_state_tracking`
// comes back as the last completed scriptlet left it. Items whose `enabled` does not
// equal true (true, 1, 1.0) are skipped without entering the interpreter.
// Throws RuleFieldError as check_scriptlets does, once the items before the bad one
// have run, and ScriptletError when the interpreter itself fails or the scriptlets left
// a value nested deeper than the record may be.
void run_scriptlets(Interpreter& interpreter, const Logger& logger, const Value& rule,
                    Value& record, Value& skip_state_tracking, const TrackState& track_state);

}  // namespace rookwatchd::scripting
