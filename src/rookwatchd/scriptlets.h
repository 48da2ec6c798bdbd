// Rule scriptlets: snippets a query rule runs on each hit result, in list order, which
// may change any field of the record and the skip-state-tracking flag.
#pragma once

#include "common/value.h"
#include "rookwatchd/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// Runs the rule's enabled scriptlets on `record`. `skip_state_tracking` starts false
// for every hit; state tracking runs afterwards only while it equals false.
void run_scriptlets(Config& config, StateTracker& tracker, const WorkItem& item, Value& record,
                    Value& skip_state_tracking);

}  // namespace rookwatchd
