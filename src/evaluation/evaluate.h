// Result evaluation: one aggregation bucket or one search hit becomes a result record
// with its status rc and message rc_text, its state is recorded (which queues an alert
// for a first sighting or a change of rc) and the record is queued for metrics.
//
// Called on worker threads with the worker's own tracker. Failures with a path of their
// own are logged as warnings naming the rule by its `name` and evaluation goes on; a
// rule field that is missing throws RuleFieldError, store failures pass through.
#pragma once

#include <optional>
#include <string_view>

#include "common/value.h"
#include "evaluation/track_state.h"
#include "rules/rule_schema.h"
#include "runtime/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// The rule's message `which` (messages.<name>) filled from `record`; a template that does
// not fill stays as it is, with a warning naming the rule and the field. A rule without
// the message gives `fallback` filled the same way, or throws RuleFieldError without one.
Value rule_message(Config& config, const Value& rule, RuleFieldName which, const Value& record,
                   const char* fallback = nullptr);

// Each result is made in two steps, so that a worker can make every record of a response
// before it reads their states in one batch: *_result_record builds the record (nothing
// here touches the state store) and settle_*_result records its state, sending alerts and
// then the record for metrics to `sink`. process_*_result_item does both, to the
// daemon's queues.

// Bucket result: rc 2 above `critical`, else 1 above `warning`, else 0 (strict numeric
// tests, critical first; with `direction` "below", rc 2 below `critical`, else 1 below
// `warning`); rc_text the matching message, the normal one filled first.
// A measure or threshold that is not a number gives no result: a warning names the rule
// and host, and the object's stored state is left as it was.
void process_aggregation_result_item(Config& config, StateTracker& tracker, const WorkItem& item,
                                     const Value& hostname, const Value& objectname,
                                     const Value& count, double et);
// The bucket's record, or nothing (after the warning) when it gives no result. Its host
// and object are cut to kNameMax bytes, each cut noted in `cuts` (logged alone when null).
std::optional<Value> aggregation_result_record(Config& config, const WorkItem& item,
                                               const Value& hostname, const Value& objectname,
                                               const Value& count, double et,
                                               NameCuts* cuts = nullptr);
void settle_aggregation_result(Config& config, StateTracker& tracker, ResultSink& sink,
                               const WorkItem& item, Value record);
// The same, given the record's object id.
void settle_aggregation_result(Config& config, StateTracker& tracker, ResultSink& sink,
                               const WorkItem& item, Value record, std::string_view objid);

// Hit result: rc 1, measure 1, the source document merged over the record, named groups
// of the rule's regular expression, the warning message and object templates filled,
// scriptlets run; state recorded unless a scriptlet asked to skip it.
void process_query_result_item(Config& config, StateTracker& tracker, const WorkItem& item,
                               const Value& hostname, const Value& objectname, const Value& record,
                               double et);
// The hit's record up to its templates: everything before the scriptlets. Its host and
// object (and the document's copies of them) are cut to kNameMax bytes, as for a bucket.
Value query_result_record(Config& config, const WorkItem& item, const Value& hostname,
                          const Value& objectname, const Value& source, double et,
                          NameCuts* cuts = nullptr);
// Runs the scriptlets, records the state unless they asked to skip it, then the metric.
void settle_query_result(Config& config, StateTracker& tracker, ResultSink& sink,
                         const WorkItem& item, Value record);

// True when the item's rule is a query rule with scriptlets (only query hits run them)
// and this process runs none: Config::interpreter is null, as in a daemon with
// tuning.scriptlets false. The worker then evaluates none of the rule's hits and counts
// the run as failed, so that the rule is visibly blind (expiry keeps its objects, the
// heartbeat counts the failure) instead of alerting on hits evaluated without the
// scriptlets that decide their rc. The first refusal of each rule key in the process
// logs one warning naming the rule; later ones log nothing. Any thread.
bool scriptlets_refused(Config& config, const WorkItem& item);

}  // namespace rookwatchd
