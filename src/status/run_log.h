// RunLog: the last run of every rule since start-up, for the status page: when it
// started, how it ended, how long it took and how many results it made.
//
// One per process, inside Config (Config::run_log). Workers note each run as it ends;
// the status server's threads read a copy. Every member is safe to call from any thread;
// nothing throws but allocation. One small entry per rule key that ran; a rule removed
// from the check store keeps its last entry until the daemon restarts.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
#include "status/daemon_metrics.h"

namespace rookwatchd::status {

struct RuleRun {
  std::string rule_key;
  std::string rule_name;  // the rule's `name` as text, "" without one
  double started = 0;     // unix seconds
  double seconds = 0;     // the whole run, search and evaluation
  RunOutcome outcome = RunOutcome::kFailed;
  // Results the answer gave (buckets or hits made into results); none when no answer
  // was walked (the search failed or the rule did before).
  std::optional<long long> results;
};

// "ok", "error", "timeout", "failed": the outcome label of rookwatchd_rule_runs_total.
const char* outcome_name(RunOutcome outcome);

class RunLog {
 public:
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Worker: a run ended; it replaces the rule's earlier entry.
  void finished(RuleRun run);
  // Every rule's last run, sorted by rule key.
  std::vector<RuleRun> last_runs() const;

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, RuleRun> runs_ RW_GUARDED_BY(mu_);
};

}  // namespace rookwatchd::status
