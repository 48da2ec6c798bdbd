// record_track_state: applies a worker's (or scriptlet's) StateTracker to one result
// record and queues an alert when the object is seen for the first time or its rc
// changed. Runs on the calling worker thread; store failures and tracker errors reach
// the caller, and no alert is queued for that record.
//
// ResultSink: where evaluation puts the alerts and metrics it makes. QueueSink puts them
// on the daemon's queues at once; a worker that writes a response's state in one batch
// holds them until the batch is written.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/value.h"
#include "rookwatchd/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// "<rule key>:<alert_hostname>:<alert_object>", nothing escaped. Host and object values
// that are not text enter as the text a template gives them with no format.
std::string object_id(const WorkItem& item, const Value& record);

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // An alert of the state change of `objid` (object_id of its record).
  virtual void alert(ResultPair pair, std::string objid) = 0;
  virtual void metric(ResultPair pair) = 0;
};

// Config::alert_queue and Config::metric_queue.
class QueueSink final : public ResultSink {
 public:
  explicit QueueSink(Config& config) : config_(config) {}
  void alert(ResultPair pair, std::string /*objid*/) override {
    config_.alert_queue.put(std::move(pair));
  }
  void metric(ResultPair pair) override { config_.metric_queue.put(std::move(pair)); }

 private:
  Config& config_;
};

void record_track_state(Config& config, StateTracker& tracker, const WorkItem& qi,
                        const Value& record);
// The same, with the alert going to `sink`.
void record_track_state(Config& config, StateTracker& tracker, ResultSink& sink, const WorkItem& qi,
                        const Value& record);
// The same for a caller that made the record's object id already.
void record_track_state(Config& config, StateTracker& tracker, ResultSink& sink, const WorkItem& qi,
                        const Value& record, std::string_view objid);

}  // namespace rookwatchd
