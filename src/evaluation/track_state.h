// record_track_state: applies a worker's (or scriptlet's) StateTracker to one result
// record and queues an alert when the object is seen for the first time or its rc
// changed. Runs on the calling worker thread; store failures and tracker errors reach
// the caller, and no alert is queued for that record.
//
// ResultSink: where evaluation puts the alerts and metrics it makes. QueueSink puts them
// on the daemon's queues at once; a worker that writes a response's state in one batch
// holds them until the batch is written.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/repeat_limit.h"
#include "common/value.h"
#include "evaluation/alert_machine.h"
#include "runtime/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// Hosts and objects are kept to kNameMax bytes, so that object ids, the state records
// and alerts that hold them stay small whatever a bucket key or document field holds.
inline constexpr std::size_t kNameMax = 1024;
// The most a state record may take encoded; a larger one is not stored (its object's
// result fails with the store's error).
inline constexpr std::size_t kStateRecordMax = std::size_t{1} << 20;

// The state store's settings for a StateTracker: `options` with kStateRecordMax.
RedisStoreOptions state_record_store(RedisStoreOptions options);

// "<rule key>:<alert_hostname>:<alert_object>", nothing escaped. Host and object values
// that are not text enter as the text a template gives them with no format; each part is
// cut as cut_name() cuts.
std::string object_id(const WorkItem& item, const Value& record);

// Cuts a host or object longer than kNameMax bytes: a text at a character boundary; a
// list or mapping whose text (as object_id renders it) is longer becomes that text, cut.
// Other values stay as they are. Answers the length it had when it was cut, else 0.
std::size_t cut_name(Value& name);
// The text of a host or object as object_id enters it: rendered, cut to kNameMax bytes.
void append_name(std::string& out, const Value& name);
std::string name_text(const Value& name);

// The warnings of the names one run of a rule cut: the first RepeatLimit::kShownDefault
// in full, "Rule <key>: host of 20,971,520 bytes cut at 1,024 bytes", the others as one
// count at the end of the run. Owned by the worker thread that runs the rule.
class NameCuts {
 public:
  // `what` is "host" or "object".
  void note(Config& config, const WorkItem& item, const char* what, std::size_t length);
  // Logs the count of the cuts not shown, and starts afresh for the next run.
  void end_run(Config& config, const WorkItem& item);

 private:
  RepeatLimit limit_;
};

// cut_name() on the record's alert_hostname and alert_object, each cut noted in `cuts`
// (or logged in full when null).
void cut_record_names(Config& config, const WorkItem& item, Value& record, NameCuts* cuts);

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

// Calls `observer` with each decision the alert state machine takes on this thread, and
// with a first sighting or change of the plain path (for test-rule, replay and test-rules,
// which show them); an empty one stops it.
using DecisionObserver = std::function<void(std::string_view objid, const Decision& decision)>;
// The observer it replaces comes back, so that one may be chained and put back.
DecisionObserver observe_decisions(DecisionObserver observer);

// The alert state machine's members of the item's rule, read once per definition and
// thread (a cache of one); throws RuleFieldError as machine_rules does.
const MachineRules& machine_rules_of(const WorkItem& item);

// With a rule that uses the alert state machine (machine_rules_of(qi).any()), the result
// goes through it first (alert_machine.h): the stored rc and whether the receiver hears
// of it are the machine's, and the record sent carries that rc and its message.
void record_track_state(Config& config, StateTracker& tracker, const WorkItem& qi,
                        const Value& record);
// The same, with the alert going to `sink`.
void record_track_state(Config& config, StateTracker& tracker, ResultSink& sink, const WorkItem& qi,
                        const Value& record);
// The same for a caller that made the record's object id already.
void record_track_state(Config& config, StateTracker& tracker, ResultSink& sink, const WorkItem& qi,
                        const Value& record, std::string_view objid);

}  // namespace rookwatchd
