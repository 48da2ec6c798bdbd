// RunLog: the last run of every rule since start-up, for the status page and the runs
// hash in the state store: when it started, how it ended, why it failed, how long it
// took and how many results it made.
//
// One per process, inside Config (Config::run_log). Workers note each run as it ends;
// the status server's threads read a copy; the main thread takes the runs that ended
// since it last wrote them to the runs hash (scheduling/runs_hash.h). Every member is
// safe to call from any thread; nothing throws but allocation. One small entry per rule
// key that ran (and at most one more waiting to be written); a rule removed from the
// check store keeps its entry until forget() names it.
#pragma once

#include <cstddef>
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
  // Why a run that did not end ok failed, as the worker logged it; finished() cuts one
  // longer than kRunCauseMax bytes there, marked "… (N bytes)". Empty when it ended ok.
  std::string cause;
};

// The longest cause kept whole (logging.h's clipped cuts a longer one).
inline constexpr std::size_t kRunCauseMax = 512;

// "ok", "error", "timeout", "failed": the outcome label of rookwatchd_rule_runs_total.
const char* outcome_name(RunOutcome outcome);

class RunLog {
 public:
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Worker: a run ended; it replaces the rule's earlier entry, and waits to be written.
  void finished(RuleRun run);
  // Every rule's last run, sorted by rule key.
  std::vector<RuleRun> last_runs() const;

  // The runs that ended since the last call (each rule's last one), in no order; they
  // no longer wait.
  std::vector<RuleRun> take_unwritten();
  // Runs take_unwritten gave that could not be written: they wait again, unless a
  // newer run of the same rule has ended meanwhile.
  void keep_unwritten(std::vector<RuleRun>&& runs);
  // The rules left the check store: their entries go, written or not.
  void forget(const std::vector<std::string>& rule_keys);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, RuleRun> runs_ RW_GUARDED_BY(mu_);
  std::unordered_map<std::string, RuleRun> unwritten_ RW_GUARDED_BY(mu_);
};

}  // namespace rookwatchd::status
