#include "runtime/search_windows.h"

namespace rookwatchd {

SearchWindow SearchWindows::window(const std::string& rule_key, const Value& rule, TimePoint now,
                                   const Logger& logger) const {
  std::optional<TimePoint> resume_from;
  std::uint64_t failed = 0;
  {
    MutexLock lock(mu_);
    const auto it = entries_.find(rule_key);
    if (it != entries_.end() && it->second.failed > 0) {
      resume_from = it->second.last_end;
      failed = it->second.failed;
    }
  }
  const SearchWindow window = search_window(rule, now, resume_from);
  if (window.caught_up) {
    logger->info("Rule {} catches up: window from {} to {} after {} failed run(s)", rule_key,
                 window_time_text(window.from), window_time_text(window.to), failed);
  }
  return window;
}

void SearchWindows::ended(const std::string& rule_key,
                          const std::optional<SearchWindow>& searched) {
  MutexLock lock(mu_);
  Entry& entry = entries_[rule_key];
  if (searched) {
    entry.last_end = searched->to;
    entry.failed = 0;
  } else {
    ++entry.failed;
  }
}

void SearchWindows::forget(const std::string& rule_key) {
  MutexLock lock(mu_);
  entries_.erase(rule_key);
}

}  // namespace rookwatchd
