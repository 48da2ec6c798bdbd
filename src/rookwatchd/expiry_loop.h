// The expiry pass over one rule: every tracked object of the rule that no result has
// touched for more than STATE_EXPIRE_SECS is removed, and a return-to-normal record
// (the stored result with rc 0 and the rule's normal message) goes to the alert and
// then the metric queue. Runs on the expiry thread only.
#pragma once

#include "rookwatchd/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// A failure on one object (gone before it was read, no usable normal message) is logged
// naming the object id and the pass goes on; a store connection failure ends the pass
// for this rule with one error line.
void expire_rule(Config& config, StateTracker& tracker, const WorkItem& item, long tid);

}  // namespace rookwatchd
