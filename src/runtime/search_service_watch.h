// SearchServiceWatch: decides, pass by pass, whether the search service is down.
//
// The design in full: runtime/search_service_watch.md beside this header.
//
// Owned by Config (Config::search_watch). The main thread notes each run it queues and
// the end of each pass; workers note each run's end. Whoever completes a pass gets its
// verdict: a worker applies it itself; the main thread, when the pass's runs all ended
// before the pass did, puts a verdict job on work_queue for a worker (take_ready).
// Runs of pass 0 (tests, test-rule) are not counted. Every member is safe to call from
// any thread; nothing throws but allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "runtime/rule_errors.h"
#include "runtime/work_item.h"

namespace rookwatchd {

class SearchServiceWatch {
 public:
  enum class RunEnd {
    kNotSearched,    // the run failed before it searched
    kServiceFailed,  // the search failed for the service's reasons
    kAnswered,       // the service answered (200, or a status of the rule's own)
  };

  // A service-level failure waiting for its pass's verdict.
  struct Deferred {
    WorkItem item;
    RunFailure failure;
    double elapsed = 0;
  };

  struct Verdict {
    std::uint64_t pass = 0;
    std::size_t searched = 0;        // runs that searched
    std::size_t service_failed = 0;  // of them, failed for the service's reasons
    std::string cause;               // the commonest service cause, "" when none
    std::vector<Deferred> deferred;
    bool decided() const { return searched > 0; }
    bool down() const { return searched > 0 && service_failed == searched; }
  };

  // Main thread: the number of a new pass (1 for the first).
  std::uint64_t begin_pass();
  // Main thread: a run of `pass` is about to be queued.
  void queued(std::uint64_t pass);
  // Main thread: `pass` queued all its runs. True when every one had already ended: its
  // verdict then waits for take_ready.
  bool closed(std::uint64_t pass);
  // Worker: a run of `rule_key` in `pass` ended; `deferred` when its failure waits for
  // the verdict. Gives the verdict when this run completed a closed pass.
  std::optional<Verdict> ended(std::uint64_t pass, const std::string& rule_key, RunEnd end,
                               const RunFailure* failure, std::optional<Deferred> deferred);
  // Worker: the verdict of a pass that closed() reported complete.
  std::optional<Verdict> take_ready(std::uint64_t pass);

  // Whether a verdict for `pass` may still be applied: no verdict of a later pass was.
  // Marks it applied. The caller applies verdicts one at a time (apply_mutex).
  bool newest(std::uint64_t pass);
  Mutex& apply_mutex() { return apply_mu_; }
  // Applying a verdict that is not down, for one of its deferred failures: true when the
  // rule's run before failed for the service's reasons too (its failure is its own now);
  // otherwise the failure is held, and false. A run of the rule that did not fail so
  // ends the hold, and so does a down verdict (clear_held).
  bool hold_or_track(const std::string& rule_key);
  void clear_held();

 private:
  struct PassRuns {
    std::size_t queued = 0;
    std::size_t ended = 0;
    bool closed = false;
    Verdict verdict;
    std::map<std::string, std::size_t> causes;
  };

  static Verdict finish(std::uint64_t pass, PassRuns& runs);

  Mutex mu_;
  std::map<std::uint64_t, PassRuns> passes_ RW_GUARDED_BY(mu_);
  std::map<std::uint64_t, Verdict> ready_ RW_GUARDED_BY(mu_);
  std::uint64_t applied_ RW_GUARDED_BY(mu_) = 0;
  std::uint64_t last_pass_ RW_GUARDED_BY(mu_) = 0;
  std::set<std::string> held_ RW_GUARDED_BY(mu_);
  Mutex apply_mu_;
};

}  // namespace rookwatchd
