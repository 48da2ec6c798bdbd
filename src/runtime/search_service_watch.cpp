/*
 * Counts the runs of each pass and gives one verdict once the pass is closed and as many runs have
 * ended as were queued. Either condition may be met last: ended() returns the verdict to the
 * worker whose run completed the pass, while closed() parks it in ready_ for take_ready(). The
 * pass then leaves passes_. held_ outlives passes, since it links a rule's failure to its next
 * one.
 */
#include "runtime/search_service_watch.h"

#include <utility>

namespace rookwatchd {

std::uint64_t SearchServiceWatch::begin_pass() {
  MutexLock lock(mu_);
  return ++last_pass_;
}

void SearchServiceWatch::queued(std::uint64_t pass) {
  if (pass == 0) return;
  MutexLock lock(mu_);
  ++passes_[pass].queued;
}

bool SearchServiceWatch::closed(std::uint64_t pass) {
  if (pass == 0) return false;
  MutexLock lock(mu_);
  const auto it = passes_.find(pass);
  if (it == passes_.end()) return false;  // a pass that queued nothing has no verdict
  PassRuns& runs = it->second;
  runs.closed = true;
  if (runs.ended < runs.queued) return false;
  Verdict verdict = finish(pass, runs);
  passes_.erase(it);
  if (!verdict.decided()) return false;  // nothing searched: nothing to apply
  ready_.emplace(pass, std::move(verdict));
  return true;
}

std::optional<SearchServiceWatch::Verdict> SearchServiceWatch::ended(
    std::uint64_t pass, const std::string& rule_key, RunEnd end, const RunFailure* failure,
    std::optional<Deferred> deferred) {
  MutexLock lock(mu_);
  // Comes before the pass checks, so that a run of pass 0 ends the hold too.
  if (end != RunEnd::kServiceFailed) held_.erase(rule_key);
  if (pass == 0) return std::nullopt;
  const auto it = passes_.find(pass);
  if (it == passes_.end()) return std::nullopt;  // a pass this watch never heard of
  PassRuns& runs = it->second;
  ++runs.ended;
  if (end != RunEnd::kNotSearched) ++runs.verdict.searched;
  if (end == RunEnd::kServiceFailed) {
    ++runs.verdict.service_failed;
    if (failure != nullptr) ++runs.causes[failure->service_cause()];
  }
  if (deferred) runs.verdict.deferred.push_back(std::move(*deferred));
  // Equal counts prove nothing while the pass is open: with 2 queued and 2 ended, a third may
  // still come.
  if (!runs.closed || runs.ended < runs.queued) return std::nullopt;
  Verdict verdict = finish(pass, runs);
  passes_.erase(it);
  return verdict;
}

std::optional<SearchServiceWatch::Verdict> SearchServiceWatch::take_ready(std::uint64_t pass) {
  MutexLock lock(mu_);
  const auto it = ready_.find(pass);
  if (it == ready_.end()) return std::nullopt;
  Verdict verdict = std::move(it->second);
  ready_.erase(it);
  return verdict;
}

bool SearchServiceWatch::newest(std::uint64_t pass) {
  MutexLock lock(mu_);
  // After 7 was applied, 6 is refused, but 7 again is accepted.
  if (pass < applied_) return false;
  applied_ = pass;
  return true;
}

bool SearchServiceWatch::hold_or_track(const std::string& rule_key) {
  MutexLock lock(mu_);
  // The first call inserts the key and gives false; a second gives true, and the key stays held.
  return !held_.insert(rule_key).second;
}

void SearchServiceWatch::clear_held() {
  MutexLock lock(mu_);
  held_.clear();
}

SearchServiceWatch::Verdict SearchServiceWatch::finish(std::uint64_t pass, PassRuns& runs) {
  Verdict verdict = std::move(runs.verdict);
  verdict.pass = pass;
  std::size_t most = 0;
  for (const auto& [cause, count] : runs.causes) {
    // Strictly greater, so on a tie the cause that sorts first wins.
    if (count > most) {
      most = count;
      verdict.cause = cause;
    }
  }
  return verdict;
}

}  // namespace rookwatchd
