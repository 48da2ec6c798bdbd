// ResultBatch: the results of one search response on their way through evaluation.
//
// Per response (the daemon's way): each result's record is made as the walk reaches it;
// settle() then reads the state of every object id the records name in one round trip,
// records the states in response order against that snapshot (a repeated object id
// sees the earlier results' updates, and so do record_track_state calls of scriptlets),
// writes every changed state record in one round trip, and only then puts the alerts
// and metrics out, in the order the results made them. Per result (test-rule's dry run,
// and the measure the batch is held to): add() settles each result at once, against
// the store, to the daemon's queues.
//
// Either way the outcome is the same records, alerts and log lines. Per response, a
// write that fails costs the results that wrote that object id: each gets the one error
// line of a failed result, its metric and the alerts of the failed ids stay unsent (the
// stored state may or may not have changed, as when a single write fails), and the
// batch reports failure. When the daemon starts stopping before the writes, none is
// made and no state alert is sent (one warning line); the next start sees the changes
// again.
//
// Lives for one response on the worker thread that walks it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/function_ref.h"
#include "common/value.h"
#include "evaluation/evidence.h"
#include "evaluation/track_state.h"
#include "runtime/context.h"
#include "statetracker/state_tracker.h"
#include "stores/write_back_store.h"

namespace rookwatchd {

// Logs one result's failure, "Rule <key> failed for host <host> object <object>: <cause>"
// ("(none)" for what the result lacks), and counts a store failure for the status page.
void log_result_failure(Config& config, const WorkItem& item, const Value* host,
                        const Value* object, const std::exception& e);

// Runs `evaluate` for one result, logging its failure; false when it failed.
bool evaluate_one(Config& config, const WorkItem& item, const Value* host, const Value* object,
                  FunctionRef<void()> evaluate);

// A tracker whose writes wait in a WriteBackStore over another tracker's store.
struct StagedTracker {
  explicit StagedTracker(StateTracker& direct);

  WriteBackStore* staged;  // owned by tracker
  StateTracker tracker;
};

class ResultBatch {
 public:
  enum class Kind { kBucket, kHit };

  // Per response through `staged`, or per result through `direct` when `staged` is null.
  // `host` and `object` given to add() must outlive the batch.
  ResultBatch(Config& config, const WorkItem& item, StateTracker& direct, StagedTracker* staged);

  // One result's record (nothing: no result). Per result it is settled here, and its
  // failure reaches the caller.
  // `samples`: the bucket's sample documents (rules/search_request.h add_samples), kept
  // with the evidence of its change; null when none.
  void add(Kind kind, std::optional<Value> record, const Value* host, const Value* object,
           Value samples = Value());
  // True when every result added was settled and written without failure.
  bool settle();
  // Per response: settle() keeps an evidence entry (evidence.h) of each state change it
  // alerts, `run` being the run's window, index and body; it must outlive the batch.
  // Not keeping them fails nothing: one warning names the rule and the cause.
  void keep_evidence(const EvidenceRun* run) { evidence_ = run; }
  // settle() appends the object id of each result that failed there to `out`.
  void collect_failed(std::vector<std::string>* out) { failed_out_ = out; }
  // Room for `results` more results.
  void reserve(std::size_t results) {
    if (staged_ != nullptr) pending_.reserve(pending_.size() + results);
  }

 private:
  struct Pending {
    Kind kind;
    Value record;
    const Value* host;
    const Value* object;
    Value samples;
  };

  // `objid`: the record's object id, when the caller made it.
  void settle_one(StateTracker& tracker, ResultSink& sink, Kind kind, Value record,
                  const std::string* objid = nullptr);

  Config& config_;
  const WorkItem& item_;
  StateTracker& direct_;
  StagedTracker* staged_;
  std::vector<Pending> pending_;
  std::vector<std::string>* failed_out_ = nullptr;
  const EvidenceRun* evidence_ = nullptr;
};

}  // namespace rookwatchd
