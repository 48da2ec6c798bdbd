// record_track_state: applies a worker's (or scriptlet's) StateTracker to one result
// record and queues an alert when the object is seen for the first time or its rc
// changed. Runs on the calling worker thread; store failures and tracker errors reach
// the caller, and no alert is queued for that record.
#pragma once

#include <string>

#include "common/value.h"
#include "rookwatchd/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// "<rule key>:<alert_hostname>:<alert_object>", nothing escaped. Host and object values
// that are not text enter as the text a template gives them with no format.
std::string object_id(const WorkItem& item, const Value& record);

void record_track_state(Config& config, StateTracker& tracker, const WorkItem& qi,
                        const Value& record);

}  // namespace rookwatchd
