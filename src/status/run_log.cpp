#include "status/run_log.h"

#include <algorithm>
#include <mutex>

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
  const MutexLock lock(mu_);
  std::string key = run.rule_key;
  runs_.insert_or_assign(std::move(key), std::move(run));
}

std::vector<RuleRun> RunLog::last_runs() const {
  std::vector<RuleRun> runs;
  {
    const MutexLock lock(mu_);
    runs.reserve(runs_.size());
    for (const auto& [key, run] : runs_) runs.push_back(run);
  }
  std::sort(runs.begin(), runs.end(),
            [](const RuleRun& a, const RuleRun& b) { return a.rule_key < b.rule_key; });
  return runs;
}

}  // namespace rookwatchd::status
