/*
 * Remembers where each rule's last successful window ended and passes that point to
 * search_window() only while failures have been counted since.
 */
#include "runtime/search_windows.h"

namespace rookwatchd {

SearchWindow SearchWindows::window(const std::string& rule_key, const Value& rule,
                                   TimePoint now) const {
  std::optional<TimePoint> resume_from;
  {
    MutexLock lock(mu_);
    const auto it = entries_.find(rule_key);
    // A rule that has failed but never succeeded has no last_end, so resume_from stays empty.
    if (it != entries_.end() && it->second.failed > 0) resume_from = it->second.last_end;
  }
  return search_window(rule, now, resume_from);
}

void SearchWindows::ended(const std::string& rule_key, const std::optional<SearchWindow>& searched,
                          const Logger& logger) {
  std::uint64_t failed = 0;
  {
    MutexLock lock(mu_);
    Entry& entry = entries_[rule_key];
    // A failure leaves last_end alone: after a success ending 10:00 and two failures, window()
    // still resumes from 10:00.
    if (!searched) {
      ++entry.failed;
      return;
    }
    failed = entry.failed;
    entry.last_end = searched->to;
    entry.failed = 0;
  }
  if (searched->caught_up) {
    logger->info("Rule {} catches up: window from {} to {} after {} failed run(s)", rule_key,
                 window_time_text(searched->from), window_time_text(searched->to), failed);
  }
}

void SearchWindows::forget(const std::string& rule_key) {
  MutexLock lock(mu_);
  entries_.erase(rule_key);
}

}  // namespace rookwatchd
