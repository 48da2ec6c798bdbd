/*
 * Two maps keyed by rule key share one mutex: the last run of each rule for readers, and the runs
 * still to be written. finished() fills both, take_unwritten() empties the second, and
 * keep_unwritten() returns what a writer could not store.
 */
#include "status/run_log.h"

#include <algorithm>
#include <mutex>

#include "common/logging.h"

namespace rookwatchd::status {

const char* outcome_name(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kOk: return "ok";
    case RunOutcome::kError: return "error";
    case RunOutcome::kTimeout: return "timeout";
    case RunOutcome::kFailed: return "failed";
  }
  return "failed";
}

void RunLog::finished(RuleRun run) {
  if (run.cause.size() > kRunCauseMax) run.cause = clipped(run.cause, kRunCauseMax);
  const MutexLock lock(mu_);
  unwritten_.insert_or_assign(run.rule_key, run);
  // A copy, so that the stored run keeps its own rule_key when both are moved in.
  std::string key = run.rule_key;
  runs_.insert_or_assign(std::move(key), std::move(run));
}

std::vector<RuleRun> RunLog::take_unwritten() {
  std::unordered_map<std::string, RuleRun> taken;
  {
    const MutexLock lock(mu_);
    // The swap keeps the lock short: the runs are moved out after its release.
    taken.swap(unwritten_);
  }
  std::vector<RuleRun> runs;
  runs.reserve(taken.size());
  for (auto& [key, run] : taken) runs.push_back(std::move(run));
  return runs;
}

void RunLog::keep_unwritten(std::vector<RuleRun>&& runs) {
  const MutexLock lock(mu_);
  for (RuleRun& run : runs) {
    std::string key = run.rule_key;
    // try_emplace leaves an entry already there alone, so the newer run wins.
    unwritten_.try_emplace(std::move(key), std::move(run));
  }
}

void RunLog::forget(const std::vector<std::string>& rule_keys) {
  const MutexLock lock(mu_);
  for (const std::string& key : rule_keys) {
    runs_.erase(key);
    unwritten_.erase(key);
  }
}

std::vector<RuleRun> RunLog::last_runs() const {
  std::vector<RuleRun> runs;
  {
    const MutexLock lock(mu_);
    runs.reserve(runs_.size());
    for (const auto& [key, run] : runs_) runs.push_back(run);
  }
  // The map has no order; the copy is sorted after the lock is released.
  std::sort(runs.begin(), runs.end(),
            [](const RuleRun& a, const RuleRun& b) { return a.rule_key < b.rule_key; });
  return runs;
}

}  // namespace rookwatchd::status
