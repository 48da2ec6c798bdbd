// Rule scriptlets: Python 3 snippets a query rule runs on each hit result, in list
// order, which may change any field of the record and the skip-state-tracking flag.
//
// One embedded CPython interpreter serves the whole process and is never finalised. It
// is initialised once, on the main thread before any worker starts, without Python's
// own signal handlers (the daemon takes SIGINT itself, and even a scriptlet's `import
// signal` installs none); afterwards the GIL is free and each call of run_scriptlets
// takes it for the hit's scriptlets, letting it go while record_track_state waits on
// the store. Workers call run_scriptlets in parallel; the GIL lets one of them into the
// interpreter at a time, and each run has its own namespace and record. Compiled code
// is cached by source text, so a rule's scriptlet is compiled once, not once per hit.
//
// What a scriptlet sees — one dict serves as its globals and its locals, so functions
// and classes it defines can use the names it set at top level:
//   record               the hit's result record as a dict (text -> str, integer -> int,
//                        fraction -> float, bool, null -> None, list -> list,
//                        mapping -> dict in the record's order). All scriptlets of a
//                        hit share this one dict; only changes made to it count, so
//                        rebinding the name (`record = {}`) changes nothing.
//   skip_state_tracking  the flag as the previous scriptlet left it (false at first).
//                        Assigning to it sets the flag; state tracking then runs only
//                        while it equals false (false or 0).
//   record_track_state   record_track_state([mapping]) records the state of `mapping`
//                        (default: the `record` dict as it is at the call) for this
//                        hit's rule with the worker's tracker, which may queue an alert.
//                        A store or tracker failure raises RuntimeError inside the
//                        scriptlet. Valid only while the hit's scriptlets run.
//   __builtins__         the interpreter's built-ins; nothing else is predefined.
// Nothing of a namespace outlives its scriptlet except the record and the flag.
//
// What comes back into the record: str, int, float, bool, None, list and dict as their
// record counterparts (dict order kept); a tuple becomes a list; a dict key that is not
// str becomes str(key); an int outside the 64-bit range and any other object (a set,
// an instance) becomes the text str(obj) ("<unprintable T object>" when str() fails);
// so does a container found inside itself. Text with lone surrogates comes back with
// them written as \udXXX escapes. Values nested deeper than 511 levels, the record
// itself the first, are refused, so that the state record holding the record stays
// within the 512 levels stored data is read with (kMaxNestingDepth): the hit's
// run_scriptlets throws ScriptletError "<rule>: scriptlets left a value nested deeper
// than 511 levels" (in the record or the flag), and record_track_state raises ValueError
// "record_track_state(): nested deeper than 511 levels" inside the scriptlet.
//
// Failures of a scriptlet are logged as warnings naming the rule and the item, and the
// next item runs; the record keeps what the failed scriptlet changed before the error,
// the flag keeps its value from before it:
//   SyntaxError (compiling or running) "<rule>: syntax error in scriptlet <item>: <str(e)>"
//   ValueError                         "<rule>: value error in scriptlet <item>: <str(e)>"
//   any other exception                "<rule>: error in scriptlet <item>: <Type>: <str(e)>"
// A missing item name reads "None". Rule fields that do not fit throw RuleFieldError:
// `scriptlets` not a list, an item without `enabled`, an enabled item without a text
// `scriptlet`; the items before it have run.
#pragma once

#include "common/errors.h"
#include "common/value.h"
#include "rookwatchd/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// The interpreter itself failed (out of memory while building a namespace or converting
// the record), or the scriptlets left a record nested too deep to take back; a
// scriptlet's own exceptions are never this, they are logged.
class ScriptletError : public Error {
 public:
  using Error::Error;
};

// Starts the interpreter and releases the GIL. Call on the main thread before any
// worker starts; later calls do nothing. run_scriptlets calls it itself (thread-safe)
// when nobody did, which is what tests rely on. When the host program embedded the
// interpreter already, it is used as it is.
void init_scriptlet_interpreter();

// Checks the shape of the rule's `scriptlets` list, which every hit of the rule meets:
// RuleFieldError "rule field 'scriptlets' must be a list", "rule field
// 'scriptlets.enabled' is missing", "rule field 'scriptlets.scriptlet' is missing" or
// "... must be text" (the last two for enabled items only).
void check_scriptlets(const Value& rule);

// Runs the enabled scriptlets of `item.config["scriptlets"]` on `record`, in list order.
// `skip_state_tracking` starts false for every hit and comes back as the last completed
// scriptlet left it. Items whose `enabled` does not equal true (true, 1, 1.0) are
// skipped without entering the interpreter.
void run_scriptlets(Config& config, StateTracker& tracker, const WorkItem& item, Value& record,
                    Value& skip_state_tracking);

}  // namespace rookwatchd
