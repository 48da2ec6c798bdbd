// RuleRuns: what the daemon has learnt since start-up about each rule's searches, so
// that expiry can tell "the object went quiet" from "the search service went quiet".
// An object is only seen while its rule's search works; during a search outage every
// object goes idle, and expiring them would report the whole estate back to normal.
//
// Owned by Config (Config::rule_runs) and alive as long as it. The main thread notes
// each run it puts on work_queue and the rule keys of each expiry feed; workers note how
// each run ended; the expiry thread waits for and reads the outcome. Every member is
// safe to call from any thread; nothing throws but allocation.
//
// Runs of one rule are counted, not named (a WorkItem carries no pass number). A feed
// remembers, per rule, how many of its runs had been queued by then; the expiry thread
// waits until as many have ended. The scheduler queues a rule only when none of its runs
// is pending (queue_unless_pending), so one rule's runs never overlap; should two ever
// be pending, a newer run may end before the feed's own, and its outcome, the more
// recent news, is taken instead.
//
// One small entry per rule that ran; a feed forgets the entries of rules it no longer
// lists once none of their runs is pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"

namespace rookwatchd {

class RuleRuns {
 public:
  enum class Outcome {
    kNone,       // no run of the rule has ended since start-up
    kSucceeded,  // the last run's search answered 200 and the whole answer was walked
    kFailed,     // the last run ended any other way
  };

  // The rule keys the check store listed at one expiry feed; number counts feeds from 1.
  struct Feed {
    std::uint64_t number = 0;
    std::vector<std::string> rule_keys;
    // Whether this daemon looks for the objects of removed rules at this feed (with
    // coordination, one daemon of all does).
    bool expire_removed = true;
  };

  RuleRuns() = default;
  RuleRuns(const RuleRuns&) = delete;
  RuleRuns& operator=(const RuleRuns&) = delete;

  // Main thread: a run of `rule_key` is about to be put on work_queue.
  void queued(const std::string& rule_key);
  // Main thread: notes a run of `rule_key` as queued() does, unless an earlier run of it
  // has not ended yet (still on work_queue or in a worker); answers whether it noted one.
  // A rule is thus queued at most once at a time, however long its searches take.
  bool queue_unless_pending(const std::string& rule_key);
  // Whether a run of `rule_key` was queued and has not ended.
  bool pending(const std::string& rule_key) const;
  // Main thread: an expiry feed lists `rule_keys` (every key listed, enabled, disabled or
  // unreadable); called after the pass queued its runs and before the feed's items are
  // put on expire_queue.
  void fed(std::vector<std::string> rule_keys, bool expire_removed = true);
  // Worker: a run of `rule_key` ended. `failed_objects`: the object ids of results that
  // failed in a run that succeeded (its answer was walked); expiry keeps them as they are.
  void finished(const std::string& rule_key, bool succeeded,
                std::vector<std::string> failed_objects = {});
  // The failed_objects of the run of `rule_key` that ended last.
  std::vector<std::string> failed_objects(const std::string& rule_key) const;

  // Expiry thread: waits until the runs queued for `rule_key` up to its latest feed have
  // ended (as counted above), then gives the outcome of the run that ended last. Gives
  // nullopt when `stop` answers true first; `stop` is asked every `poll`, with the
  // registry locked, so it must be quick and must not call back into the registry.
  std::optional<Outcome> await_outcome(
      const std::string& rule_key, const std::function<bool()>& stop,
      std::chrono::milliseconds poll = std::chrono::milliseconds(250));

  // The outcome of the run of `rule_key` that ended last, without waiting.
  Outcome last_outcome(const std::string& rule_key) const;
  // The latest feed when its number is above `seen`.
  std::optional<Feed> feed_after(std::uint64_t seen) const;
  // Runs that ended as failed since start-up, every rule together; the scheduler's
  // heartbeat reports the growth since its last pass.
  std::uint64_t failed_total() const;

 private:
  struct Entry {
    std::uint64_t queued = 0;
    std::uint64_t finished = 0;
    std::uint64_t awaited = 0;  // `queued` at the latest feed
    Outcome last = Outcome::kNone;
    std::vector<std::string> failed_objects;
  };

  mutable Mutex mu_;
  std::condition_variable ended_;
  std::unordered_map<std::string, Entry> entries_ RW_GUARDED_BY(mu_);
  Feed feed_ RW_GUARDED_BY(mu_);
  std::uint64_t failed_total_ RW_GUARDED_BY(mu_) = 0;
};

}  // namespace rookwatchd
