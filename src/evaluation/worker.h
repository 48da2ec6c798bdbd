// The rule worker: runs one WorkItem as one search and turns the response into
// results. worker_thread (below) owns a RuleRunner for its whole life.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elasticsearchclient/elasticsearch_client.h"
#include "evaluation/evidence.h"
#include "evaluation/result_batch.h"
#include "runtime/context.h"
#include "runtime/rule_errors.h"
#include "runtime/search_service_watch.h"
#include "scheduling/coordination.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// The rc of the error result for a search that got no usable answer: refused, reset or
// empty connection, a name that does not resolve, or a 200 that is not JSON or lacks
// the expected structure. It is the gateway's "bad answer from upstream" status.
inline constexpr int kSearchFailedResultRc = 502;

// A response body in a log line is cut to this many bytes (logging.h's clipped).
inline constexpr std::size_t kResponseLogMax = std::size_t{4} * 1024;

// What a 200 answer must hold before it is walked, as a reason when it does not:
//   aggregate rule: a JSON object with an "aggregations" mapping that holds the rule's
//     top aggregation (aggrs.aname) as a mapping with a list "buckets";
//   query rule: a JSON object with a "hits" mapping that holds a list "hits";
//   any other type: anything (its answer is not walked).
// An empty list of buckets or hits is a healthy answer. What lies inside a bucket or a
// hit (a key, a sub-aggregation, a _source) is the walk's business: a fault there is one
// object's, not the answer's. Throws RuleFieldError when the rule lacks aggrs.aname.
std::optional<std::string> response_shape_problem(const Value& rule, const Value& response);

class RuleRunner {
 public:
  // When a response's state records are read and written (result_batch.h).
  enum class StateWrites { kPerResponse, kPerResult };

  // Opens the worker's own state store, tracker and search client from `config`.
  explicit RuleRunner(Config& config);
  // A given tracker and client (tests, test-rule).
  RuleRunner(Config& config, std::unique_ptr<StateTracker> tracker,
             std::unique_ptr<ElasticsearchApiClient> client,
             StateWrites writes = StateWrites::kPerResponse);

  // Runs one item: buckets and hits go through result evaluation, the states of one
  // response's results read and written in one batch each (result_batch.h), its alerts
  // and metrics queued once they are written. A search without a usable answer becomes
  // one error or timeout result (or, with alerting.error_alerts "on_change", the rule's
  // error object, rule_errors.h); a failure while evaluating one bucket or hit costs only
  // that result; every other failure is logged once, "Rule <key> failed: <cause>", and
  // what was already queued stands. The run goes to Config::run_log and its outcome to
  // Config::rule_runs (what counts as failed for expiry); with coordination a late run
  // checks its lease first and may be given up. Every log line, result and outcome:
  // worker.md beside this header.
  void run(const WorkItem& item);

  // Evaluates a 200 answer that response_shape_problem found sound, as run() does after
  // the search: true when every bucket or hit was evaluated without failure. `elapsed`
  // is the search's time, each result's elapsed_time.
  bool evaluate_response(const WorkItem& item, const Value& response, double elapsed);

  StateTracker& tracker() { return *tracker_; }
  // The time a run's search window ends at (before searchdelay); the system clock when
  // empty. Replays set the time of each step.
  void set_window_clock(std::function<TimePoint()> clock) { window_clock_ = std::move(clock); }
  // What evaluate_response, called without a run, keeps as the evidence of its changes
  // (run() keeps its own search's); benchmarks measure the evidence writes with it.
  void keep_evidence(EvidenceRun run) {
    evidence_ = std::move(run);
    evidence_given_ = true;
  }

 private:
  // True when the answer was walked to its end.
  bool run_search(const WorkItem& item);
  // Whether the run may go on as far as its lease tells (see run()); logs the warning
  // when it may not.
  bool lease_still_ours(const WorkItem& item, bool search_ended);
  // The end of a run given up for its lease.
  void give_up(const WorkItem& item);
  void search_failed(const WorkItem& item, const std::string& cause, double elapsed);
  // The run failed as `failure`: the error result `result` goes to the metrics, and to
  // the receiver in every_run mode.
  void failed(const WorkItem& item, RunFailure failure, const Value& result);
  // What the run's end means for its error object and the search verdict.
  void settle_failure_state(const WorkItem& item, bool walked, double elapsed);
  void track_rule_error(const WorkItem& item, const RunFailure& failure, double elapsed);
  void clear_rule_error(const WorkItem& item, const char* why);
  void apply_verdict(SearchServiceWatch::Verdict verdict);
  // Notes the object id of a result that failed, when its host and object are known.
  void note_failed_object(const WorkItem& item, const Value* host, const Value* object);
  // True when every bucket or hit was evaluated without failure.
  bool walk_aggregations(const WorkItem& item, const Value& response, double elapsed);
  bool walk_hits(const WorkItem& item, const Value& response, double elapsed);
  void note_run(const WorkItem& item, double started,
                std::chrono::steady_clock::time_point clock_start, status::RunOutcome outcome);

  Config& config_;
  // How the run in hand ended, for the metrics; a path that fails the search sets it.
  status::RunOutcome outcome_ = status::RunOutcome::kFailed;
  // Why the run in hand failed, for Config::run_log; a path that fails the run sets it.
  std::string cause_;
  // Results made from the answer in hand; none until an answer is walked.
  std::optional<long long> results_;
  // How the run in hand failed; none while it has not.
  std::optional<RunFailure> failure_;
  // The run reached the search service.
  bool searched_ = false;
  double search_elapsed_ = 0;
  std::function<TimePoint()> window_clock_;
  // What the run in hand's changes record as their evidence (its window, index, body).
  EvidenceRun evidence_;
  bool evidence_given_ = false;
  // The window the run in hand searches; none before it is known.
  std::optional<SearchWindow> window_;
  // Object ids of the results of the run in hand that failed.
  std::vector<std::string> failed_objects_;
  // The hosts and objects the run in hand cut.
  NameCuts name_cuts_;
  std::string timestamp_field_;
  std::unique_ptr<StateTracker> tracker_;
  // Over tracker_'s store; null when states are written per result.
  std::unique_ptr<StagedTracker> staged_;
  std::unique_ptr<ElasticsearchApiClient> client_;
  const ErrorAlerts error_alerts_;
  const std::string service_address_;  // scheme://host:port, for the search-service alert
  const double search_timeout_;
  // With coordination: the look at the run leases.
  std::unique_ptr<LeaseCheck> lease_check_;
  // The run in hand was given up for its lease.
  bool given_up_ = false;
};

// A service thread's body (runtime/loop.h gives the loop convention); lets no
// exception escape.
// Runs the rules queued on work_queue.
void worker_thread(Config& config);

}  // namespace rookwatchd
