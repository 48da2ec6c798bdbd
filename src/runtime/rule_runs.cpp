#include "runtime/rule_runs.h"

#include <unordered_set>
#include <utility>

namespace rookwatchd {

void RuleRuns::queued(const std::string& rule_key) {
  MutexLock lock(mu_);
  ++entries_[rule_key].queued;
}

bool RuleRuns::queue_unless_pending(const std::string& rule_key) {
  MutexLock lock(mu_);
  Entry& entry = entries_[rule_key];
  if (entry.finished < entry.queued) return false;
  ++entry.queued;
  return true;
}

bool RuleRuns::pending(const std::string& rule_key) const {
  MutexLock lock(mu_);
  const auto it = entries_.find(rule_key);
  return it != entries_.end() && it->second.finished < it->second.queued;
}

void RuleRuns::fed(std::vector<std::string> rule_keys, bool expire_removed) {
  MutexLock lock(mu_);
  const std::unordered_set<std::string> listed(rule_keys.begin(), rule_keys.end());
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    if (listed.count(it->first) != 0) {
      entry.awaited = entry.queued;
      ++it;
    } else if (entry.finished >= entry.queued) {
      // A rule that left the check store: nothing will ask for it again, and a rule
      // coming back under the same key starts afresh.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  feed_.rule_keys = std::move(rule_keys);
  feed_.expire_removed = expire_removed;
  ++feed_.number;
}

void RuleRuns::finished(const std::string& rule_key, bool succeeded,
                        std::vector<std::string> failed_objects) {
  {
    MutexLock lock(mu_);
    Entry& entry = entries_[rule_key];
    ++entry.finished;
    entry.last = succeeded ? Outcome::kSucceeded : Outcome::kFailed;
    entry.failed_objects = std::move(failed_objects);
    if (!succeeded) ++failed_total_;
  }
  ended_.notify_all();
}

std::optional<RuleRuns::Outcome> RuleRuns::await_outcome(const std::string& rule_key,
                                                         const std::function<bool()>& stop,
                                                         std::chrono::milliseconds poll) {
  MutexLock lock(mu_);
  auto it = entries_.find(rule_key);
  if (it == entries_.end()) return Outcome::kNone;
  // The target is taken once: a feed made while this one waits must not move it, or a
  // backlog of runs would keep the expiry thread waiting on ever newer ones.
  const std::uint64_t target = it->second.awaited;
  for (;;) {
    // Looked up afresh on every round: a feed may forget entries meanwhile.
    it = entries_.find(rule_key);
    if (it == entries_.end()) return Outcome::kNone;
    if (it->second.finished >= target) return it->second.last;
    if (stop()) return std::nullopt;
    ended_.wait_for(lock.native(), poll);
  }
}

RuleRuns::Outcome RuleRuns::last_outcome(const std::string& rule_key) const {
  MutexLock lock(mu_);
  const auto it = entries_.find(rule_key);
  return it == entries_.end() ? Outcome::kNone : it->second.last;
}

std::vector<std::string> RuleRuns::failed_objects(const std::string& rule_key) const {
  MutexLock lock(mu_);
  const auto it = entries_.find(rule_key);
  return it == entries_.end() ? std::vector<std::string>() : it->second.failed_objects;
}

std::optional<RuleRuns::Feed> RuleRuns::feed_after(std::uint64_t seen) const {
  MutexLock lock(mu_);
  if (feed_.number <= seen) return std::nullopt;
  return feed_;
}

std::uint64_t RuleRuns::failed_total() const {
  MutexLock lock(mu_);
  return failed_total_;
}

}  // namespace rookwatchd
