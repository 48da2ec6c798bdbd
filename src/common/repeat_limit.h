// RepeatLimit: keeps a log line that can repeat for every key or event of one pass (a
// rule key that is not JSON, a state key of another Redis type, a dropped alert) from
// burying the log. The caller logs the first `shown` occurrences of each kind in full
// (the first one always); the rest are only counted, and the summary gives one closing
// line per kind with the count of the others:
//   ... and 49,690 more keys under the rule prefix are not JSON
//
// A kind is a RepeatKind: the level of its lines and the summary's wording for one and
// for several occurrences. Kinds are told apart by their plural text and count on their
// own. What one "pass" is belongs to the owner: it calls reset() when a new one begins
// (a scheduler pass, an expiry feed, a run of alert drops). Between resets a summary may
// be taken more than once (a run of drops that goes on for minutes): each summary counts
// only what was not logged since the last one, and no further line is shown in full.
//
// RepeatKind texts are not copied: give string literals or other texts that outlive the
// limit. Counting never allocates after a kind's first occurrence.
//
// Not thread-safe: an instance belongs to the thread of the loop that owns it (the
// scheduler's pass on the main thread, a feed on the expiry thread, the alert client on
// the alert thread). Throws only on allocation failure.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rookwatchd {

struct RepeatKind {
  spdlog::level::level_enum level;
  std::string_view one;   // "key under the rule prefix is not JSON"
  std::string_view many;  // "keys under the rule prefix are not JSON"
};

// One closing line: `line` is "... and <more> more <kind>", `more` the occurrences not
// logged since the last summary, `total` every occurrence since reset().
struct RepeatSummary {
  spdlog::level::level_enum level;
  std::string line;
  std::size_t more;
  std::size_t total;
};

class RepeatLimit {
 public:
  static constexpr std::size_t kShownDefault = 10;

  // `shown` is at least 1: the first occurrence of a kind is always logged.
  explicit RepeatLimit(std::size_t shown = kShownDefault);

  // Counts one occurrence of `kind`; true when the caller is to log it in full.
  bool note(const RepeatKind& kind);

  // Occurrences of `kind` since reset().
  std::size_t count(const RepeatKind& kind) const;
  // Occurrences of `kind` not logged in full and not yet in a summary.
  std::size_t unlogged(const RepeatKind& kind) const;
  // Whether any kind has occurrences waiting for a summary.
  bool has_unlogged() const;

  // The closing lines, one for each kind with unlogged occurrences, in the order the kinds
  // first occurred; their occurrences count as logged afterwards.
  std::vector<RepeatSummary> take_summaries();
  // take_summaries(), each line written to `logger` at its kind's level.
  void log_summaries(spdlog::logger& logger);

  // Forgets every count: the next occurrence of each kind is shown in full again.
  void reset();

 private:
  struct Entry {
    RepeatKind kind;
    std::size_t total = 0;
    std::size_t unlogged = 0;
  };
  Entry* find(std::string_view many);
  const Entry* find(std::string_view many) const;

  std::size_t shown_;
  std::vector<Entry> entries_;  // few kinds: a linear search beats a map
};

// The same over a run of events that no pass bounds (alerts dropped while a receiver is
// away): the run begins with its first event and ends when the owner says so (a record
// delivered again); its counts are due every `every` while it lasts and once at its end.
// The next event after the end begins a new run, whose first events are shown again.
// Same threading as RepeatLimit.
class RepeatRun {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatRun(std::chrono::milliseconds every,
                     std::size_t shown = RepeatLimit::kShownDefault);

  // Counts one event of `kind` in the current run (beginning one if none); true when
  // the caller is to log it in full.
  bool note(const RepeatKind& kind);
  // Events of the current run, of every kind; 0 when no run is on.
  std::size_t count() const { return count_; }

  // The summaries due: with `ended` every unlogged count, and the run ends; else only
  // once `every` has passed since the run began or was last summed up.
  std::vector<RepeatSummary> due(bool ended);

 private:
  std::chrono::milliseconds every_;
  RepeatLimit limit_;
  std::size_t count_ = 0;
  Clock::time_point summed_at_{};
};

// A count with thousands separators: 49690 gives "49,690".
std::string count_text(std::size_t n);

}  // namespace rookwatchd
