// SearchWindows: where each rule's last successful search window ended and how many of
// its runs failed since, so that the first run to succeed after failures can search
// from there (the rule's catch_up, rules/search_request.h) and what was indexed during
// an outage is counted once, neither missed nor counted twice.
//
// Kept in memory only, in DaemonRecords (so a reload keeps it): after a restart no rule
// has a last window, and its first window is the ordinary one. With coordination a
// rule's runs may move to another daemon and back; a run given up for its lease forgets
// the rule's window, but a rule that moved while its runs failed here may, on coming
// back, search part of what the other daemon searched meanwhile again (at most its
// catch_up). A rule that leaves the check store keeps its small entry; when it comes back
// under the same key, its catch_up still bounds how far back a window reaches.
//
// Owned by Config (Config::search_windows); workers call it. Every member is safe to call
// from any thread; nothing throws but allocation (and window(), which throws what
// search_window throws for a bad rule).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/logging.h"
#include "common/thread_annotations.h"
#include "common/value.h"
#include "rules/search_request.h"

namespace rookwatchd {

class SearchWindows {
 public:
  SearchWindows() = default;
  SearchWindows(const SearchWindows&) = delete;
  SearchWindows& operator=(const SearchWindows&) = delete;

  // The window of a run of `rule_key` (its definition `rule`) at `now`: search_window's,
  // given where the last successful window ended when runs failed since.
  SearchWindow window(const std::string& rule_key, const Value& rule, TimePoint now) const;
  // A run of `rule_key` ended: its search over `searched` succeeded, or (nullopt) the run
  // failed. A successful window that caught up is logged once, at info level: "Rule <key>
  // catches up: window from <from> to <to> after <n> failed run(s)" (the failed attempts
  // at it log nothing of the kind).
  void ended(const std::string& rule_key, const std::optional<SearchWindow>& searched,
             const Logger& logger);
  // The rule's windows are no longer known to be this daemon's: its next window is the
  // ordinary one.
  void forget(const std::string& rule_key);

 private:
  struct Entry {
    std::optional<TimePoint> last_end;  // of the last successful window
    std::uint64_t failed = 0;           // runs that failed since
  };

  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ RW_GUARDED_BY(mu_);
};

}  // namespace rookwatchd
