#include "rookwatchd/scriptlets.h"

namespace rookwatchd {

// The embedded interpreter is not part of the daemon yet: scriptlets are not run, and
// the record and the flag stay as they are.
void run_scriptlets(Config&, StateTracker&, const WorkItem&, Value&, Value&) {}

}  // namespace rookwatchd
