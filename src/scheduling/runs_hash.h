// The runs hash: each rule's last run, kept in the state store as the one hash
// `<state_store.prefix>:runs` so that it outlives the process and every daemon sharing the
// stores sees every other's. Field: the rule key; value: JSON text (run_entry_text), e.g.
//
//   logquery:api-errors -> {"outcome": "error", "time": 1798904073.38, "seconds": 0.021,
//                           "cause": "search answered 404: {\"error\": ...}", "name": "API errors"}
//
// The main thread has it written once per pass (BackgroundRunsHashWriter over
// RunsHashWriter: one HSET of every run that
// ended since its last write, and one HDEL of the rules it saw leave the check store, in
// one round trip); the rules command and the status page read it (read_recorded_runs).
//
// An entry of a rule that was removed while no daemon ran stays until that key is a
// rule again and leaves again; readers that know the check store's keys show only those.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/context.h"
#include "status/run_log.h"
#include "stores/key_value_store.h"

namespace rookwatchd {

// The hash's name under the state store's prefix.
inline constexpr const char* kRunsHashName = "runs";

// The entry of one run, as one line of JSON: "outcome" ("ok", "error", "timeout",
// "failed"), "time" (unix seconds the run started), "seconds" (how long it took), then,
// when there is one, "results" (the results its answer gave), "cause" (why it failed)
// and "name" (the rule's name).
std::string run_entry_text(const status::RuleRun& run);
// The run an entry describes; throws Error naming what is wrong with the text (not
// JSON, not an object, an outcome or time missing or of the wrong kind).
status::RuleRun run_of_entry(const std::string& rule_key, std::string_view text);

struct RecordedRuns {
  std::vector<status::RuleRun> runs;                            // sorted by rule key
  std::vector<std::pair<std::string, std::string>> unreadable;  // rule key, what is wrong
};

// The whole hash in one read (HGETALL). Throws what the store throws: a store that
// cannot be reached, and StoreReplyError for a key of another type.
RecordedRuns read_recorded_runs(KeyValueStore& state_store);

// Each rule's later run of the two lists (by start time; the recorded one on a tie),
// sorted by rule key: the hash has every daemon's runs, the process's own log the runs
// that ended since its last write.
std::vector<status::RuleRun> latest_runs(std::vector<status::RuleRun> recorded,
                                         const std::vector<status::RuleRun>& in_process);

// Writes Config::run_log's runs to the hash, once per pass. Main thread only.
class RunsHashWriter {
 public:
  // Opens a state-store connection of its own (over Config::state_store) at the first
  // write.
  explicit RunsHashWriter(Config& config);
  // Over the given store (tests).
  RunsHashWriter(Config& config, std::unique_ptr<KeyValueStore> store);
  ~RunsHashWriter();
  RunsHashWriter(const RunsHashWriter&) = delete;
  RunsHashWriter& operator=(const RunsHashWriter&) = delete;

  // After a pass: sets the entries of the runs that ended since the last write and
  // removes those of the rules that left the check store, in one round trip; nothing
  // when there is neither. `listed` is the pass's whole listing of rule keys, or null
  // when the pass could not list them (nothing is then taken for removed). A rule left
  // when the last listing named it and this one does not; a run of a rule no longer
  // listed is not written. A failed write keeps its runs and removals for the next pass
  // and counts as a state-store failure; the first failure of an episode is one WARNING
  // ("Cannot write the runs hash <key>, retrying at every pass: <cause>"), the first
  // write that works again an INFO line. Nothing is thrown but allocation.
  void write(const std::vector<std::string>* listed);

 private:
  KeyValueStore& store();
  std::string hash_key() const;  // "<state prefix>:runs", for log lines

  Config& config_;
  std::unique_ptr<KeyValueStore> store_;
  std::unordered_set<std::string> known_;    // the keys of the last whole listing
  std::unordered_set<std::string> removed_;  // removals not yet written
  bool failing_ = false;
};

// A RunsHashWriter on a thread of its own, so that a state store that hangs (a frozen
// server holds a command for its 10 s time-out) holds up the runs hash, never the passes.
// The main thread offers each pass's listing; the thread writes whatever ended since its
// last write, with the union of the listings offered meanwhile (a key is taken for
// removed only once a listing lacks it). The destructor asks the thread to end once it
// has written what was offered, and waits up to a second for it; one still inside a
// store command is left to finish on its own (it owns what it uses), so a hung store
// never holds up a stop.
class BackgroundRunsHashWriter {
 public:
  explicit BackgroundRunsHashWriter(Config& config);
  ~BackgroundRunsHashWriter();
  BackgroundRunsHashWriter(const BackgroundRunsHashWriter&) = delete;
  BackgroundRunsHashWriter& operator=(const BackgroundRunsHashWriter&) = delete;

  // Main thread: after a pass; `listed` as RunsHashWriter::write takes it. Never waits
  // for the store.
  void offer(const std::vector<std::string>* listed);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace rookwatchd
