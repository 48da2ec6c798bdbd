// Result evaluation: one aggregation bucket or one search hit becomes a result record
// with its status rc and message rc_text, its state is recorded (which queues an alert
// for a first sighting or a change of rc) and the record is queued for metrics.
//
// Called on worker threads with the worker's own tracker. Failures with a path of their
// own are logged as warnings naming the rule by its `name` and evaluation goes on; a
// rule field that is missing throws RuleFieldError, store failures pass through.
#pragma once

#include "common/value.h"
#include "rookwatchd/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// Bucket result: rc 2 above `critical`, else 1 above `warning`, else 0 (strict numeric
// tests, critical first); rc_text the matching message, the normal one filled first.
// A measure or threshold that is not a number gives no result: a warning names the rule
// and host, and the object's stored state is left as it was.
void process_aggregation_result_item(Config& config, StateTracker& tracker, const WorkItem& item,
                                     const Value& hostname, const Value& objectname,
                                     const Value& count, double et);

// Hit result: rc 1, measure 1, the source document merged over the record, named groups
// of the rule's regular expression, the warning message and object templates filled,
// scriptlets run; state recorded unless a scriptlet asked to skip it.
void process_query_result_item(Config& config, StateTracker& tracker, const WorkItem& item,
                               const Value& hostname, const Value& objectname, const Value& record,
                               double et);

// True when the item's rule is a query rule with scriptlets (only query hits run them)
// and this process runs none: Config::interpreter is null, as in a daemon with
// tuning.scriptlets false. The worker then evaluates none of the rule's hits and counts
// the run as failed, so that the rule is visibly blind (expiry keeps its objects, the
// heartbeat counts the failure) instead of alerting on hits evaluated without the
// scriptlets that decide their rc. The first refusal of each rule key in the process
// logs one warning naming the rule; later ones log nothing. Any thread.
bool scriptlets_refused(Config& config, const WorkItem& item);

}  // namespace rookwatchd
