/*
 * Keeps the latest run of each rule in one hash of the state store, as JSON text under the rule
 * key, and reads it back. A write takes the unwritten runs from the run log, uses the pass's rule
 * listing to tell which keys have gone, and sends updates and removals together. When that fails,
 * the runs return to the log and the removals stay in the writer, so the next write tries both
 * again. The background writer does this on its own thread, which shares a mutex-guarded mailbox
 * with the callers that offer it work.
 */
#include "scheduling/runs_hash.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/limited_decode.h"
#include "common/thread_annotations.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

// Compares against the names outcome_name gives, the same ones run_entry_text writes. An unknown
// name throws, and read_recorded_runs then lists the entry as unreadable.
status::RunOutcome outcome_of(const std::string& name) {
  for (const status::RunOutcome outcome :
       {status::RunOutcome::kOk, status::RunOutcome::kError, status::RunOutcome::kTimeout,
        status::RunOutcome::kFailed}) {
    if (name == status::outcome_name(outcome)) return outcome;
  }
  throw Error("outcome \"" + name + "\" is none of ok, error, timeout, failed");
}

}  // namespace

// The rule key is left out because it is the hash field's name. A results count of 0 is still
// written, since the test is for presence.
std::string run_entry_text(const status::RuleRun& run) {
  Value entry = {{"outcome", status::outcome_name(run.outcome)},
                 {"time", run.started},
                 {"seconds", run.seconds}};
  if (run.results) entry["results"] = *run.results;
  if (!run.cause.empty()) entry["cause"] = run.cause;
  if (!run.rule_name.empty()) entry["name"] = run.rule_name;
  return to_json_text(entry);
}

// Only outcome and time are required; another member that is absent or of the wrong type leaves
// its field at the default.
status::RuleRun run_of_entry(const std::string& rule_key, std::string_view text) {
  Value entry;
  try {
    entry = decode_json_limited(text);
  } catch (const DecodeError& e) {
    throw Error(std::string("not JSON: ") + e.what());
  }
  if (!entry.is_object()) throw Error("not a JSON object");
  const auto member = [&](const char* name) -> const Value* {
    const auto it = entry.find(name);
    return it == entry.end() ? nullptr : &*it;
  };
  status::RuleRun run;
  run.rule_key = rule_key;
  const Value* outcome = member("outcome");
  if (outcome == nullptr || !outcome->is_string()) throw Error("no text \"outcome\"");
  run.outcome = outcome_of(outcome->get<std::string>());
  const Value* time = member("time");
  if (time == nullptr || !time->is_number()) throw Error("no number \"time\"");
  run.started = time->get<double>();
  if (const Value* seconds = member("seconds"); seconds != nullptr && seconds->is_number()) {
    run.seconds = seconds->get<double>();
  }
  if (const Value* results = member("results");
      results != nullptr && results->is_number_integer()) {
    run.results = results->get<long long>();
  }
  if (const Value* cause = member("cause"); cause != nullptr && cause->is_string()) {
    run.cause = cause->get<std::string>();
  }
  if (const Value* name = member("name"); name != nullptr && name->is_string()) {
    run.rule_name = name->get<std::string>();
  }
  return run;
}

// An entry that cannot be parsed is set aside with its reason and the rest are still read, but a
// failure of hash_fields itself reaches the caller.
RecordedRuns read_recorded_runs(KeyValueStore& state_store) {
  RecordedRuns recorded;
  for (auto& [key, text] : state_store.hash_fields(kRunsHashName)) {
    try {
      recorded.runs.push_back(run_of_entry(key, text));
    } catch (const Error& e) {
      recorded.unreadable.emplace_back(key, e.what());
    }
  }
  std::sort(
      recorded.runs.begin(), recorded.runs.end(),
      [](const status::RuleRun& a, const status::RuleRun& b) { return a.rule_key < b.rule_key; });
  std::sort(recorded.unreadable.begin(), recorded.unreadable.end());
  return recorded;
}

// Answers one run per rule key, in key order from the map. With a recorded run started at 100, one
// in process started at 160 replaces it, while one also started at 100 does not.
std::vector<status::RuleRun> latest_runs(std::vector<status::RuleRun> recorded,
                                         const std::vector<status::RuleRun>& in_process) {
  std::map<std::string, status::RuleRun> latest;
  for (status::RuleRun& run : recorded) {
    // Copied first, because the run that holds this key is moved from in the same call.
    std::string key = run.rule_key;
    latest.insert_or_assign(std::move(key), std::move(run));
  }
  for (const status::RuleRun& run : in_process) {
    const auto [it, added] = latest.try_emplace(run.rule_key, run);
    if (!added && run.started > it->second.started) it->second = run;
  }
  std::vector<status::RuleRun> runs;
  runs.reserve(latest.size());
  for (auto& [key, run] : latest) runs.push_back(std::move(run));
  return runs;
}

RunsHashWriter::RunsHashWriter(Config& config) : config_(config) {}

RunsHashWriter::RunsHashWriter(Config& config, std::unique_ptr<KeyValueStore> store)
    : config_(config), store_(std::move(store)) {}

RunsHashWriter::~RunsHashWriter() = default;

// Created at first use. With no state store configured this throws inside write()'s try block, so
// it is handled like any failed write.
KeyValueStore& RunsHashWriter::store() {
  if (!store_) {
    if (!config_.state_store) throw Error("no state store is configured");
    store_ = std::make_unique<RedisStore>(*config_.state_store);
  }
  return *store_;
}

// Works without opening the store, since the failure warning needs the name even when store_ was
// never created.
std::string RunsHashWriter::hash_key() const {
  const std::string prefix =
      store_ ? store_->prefix() : (config_.state_store ? config_.state_store->prefix : "");
  return prefix + KeyValueStore::kSeparator + kRunsHashName;
}

// A null listing means the rules could not be listed: no key is then judged gone, and removals
// still waiting from earlier are sent.
void RunsHashWriter::write(const std::vector<std::string>* listed) {
  std::vector<status::RuleRun> runs = config_.run_log.take_unwritten();
  if (listed != nullptr) {
    std::unordered_set<std::string> now(listed->begin(), listed->end());
    // With a, b known and a, c listed now, b is marked for removal.
    for (const std::string& key : known_) {
      if (now.count(key) == 0) removed_.insert(key);
    }
    // The key of a run is one a listing named when the run was queued: a run of a key
    // this listing lacks outlived its rule.
    std::vector<status::RuleRun> kept;
    kept.reserve(runs.size());
    for (status::RuleRun& run : runs) {
      if (now.count(run.rule_key) != 0) {
        kept.push_back(std::move(run));
      } else {
        removed_.insert(run.rule_key);
      }
    }
    runs = std::move(kept);
    // A key that is back is a rule again.
    for (auto it = removed_.begin(); it != removed_.end();) {
      it = now.count(*it) != 0 ? removed_.erase(it) : std::next(it);
    }
    // Replaced before the store is reached; a failed write loses no removal, as removed_ keeps it.
    known_ = std::move(now);
  }
  if (runs.empty() && removed_.empty()) return;
  HashFields fields;
  fields.reserve(runs.size());
  for (const status::RuleRun& run : runs) fields.emplace_back(run.rule_key, run_entry_text(run));
  const std::vector<std::string> removed(removed_.begin(), removed_.end());
  try {
    store().update_hash(kRunsHashName, fields, removed);
  } catch (const Error& e) {
    config_.metrics.state_store_failures.inc();
    config_.run_log.keep_unwritten(std::move(runs));
    // Warns once per streak of failures; failing_ also makes the next success log the recovery.
    if (!failing_) {
      config_.logger->warn("Cannot write the runs hash {}, retrying at every pass: {}", hash_key(),
                           e.what());
    }
    failing_ = true;
    return;
  }
  // Only after the store took the update: clearing removed_ sooner would lose the removals on a
  // failure.
  config_.run_log.forget(removed);
  removed_.clear();
  if (failing_) {
    config_.logger->info("The runs hash {} is written again", hash_key());
  }
  failing_ = false;
}

// Held by the owner and the thread through shared_ptr, so it outlives a destructor that stopped
// waiting.
struct BackgroundRunsHashWriter::Shared {
  explicit Shared(Config& config) : writer(config) {}

  Mutex mu;
  std::condition_variable wake;
  std::condition_variable ended;
  bool work RW_GUARDED_BY(mu) = false;
  bool stop RW_GUARDED_BY(mu) = false;
  bool done RW_GUARDED_BY(mu) = false;
  // The union of the listings offered since the thread last took them; none when no
  // offered pass could list the rules.
  std::optional<std::unordered_set<std::string>> listed RW_GUARDED_BY(mu);
  RunsHashWriter writer;  // the thread's alone
};

BackgroundRunsHashWriter::BackgroundRunsHashWriter(Config& config)
    : shared_(std::make_shared<Shared>(config)) {
  std::thread([shared = shared_] {
    for (;;) {
      // Taken under the lock but written after its release, so a slow store does not block
      // offer().
      std::optional<std::unordered_set<std::string>> listed;
      {
        MutexLock lock(shared->mu);
        shared->wake.wait(lock.native(),
                          [&]() RW_REQUIRES(shared->mu) { return shared->work || shared->stop; });
        // What was offered before the stop is still written (the last pass's runs).
        if (!shared->work) {
          shared->done = true;
          shared->ended.notify_all();
          return;
        }
        shared->work = false;
        listed = std::move(shared->listed);
        // A moved-from optional still holds a value. Without the reset, a later offer of null
        // would pass for a listing, perhaps an empty one, and known rules would be removed.
        shared->listed.reset();
      }
      if (listed) {
        const std::vector<std::string> keys(listed->begin(), listed->end());
        shared->writer.write(&keys);
      } else {
        shared->writer.write(nullptr);
      }
    }
  }).detach();
}

// Waits at most one second for the thread to finish its pending write, so an unresponsive store
// cannot hold up the stop for longer.
BackgroundRunsHashWriter::~BackgroundRunsHashWriter() {
  MutexLock lock(shared_->mu);
  shared_->stop = true;
  shared_->wake.notify_all();
  shared_->ended.wait_for(lock.native(), std::chrono::seconds(1),
                          [&]() RW_REQUIRES(shared_->mu) { return shared_->done; });
}

// Offers made while the thread is busy merge into one write. After a, b and then b, c the thread
// sees a, b, c, so a is removed only by a later write whose listing lacks it.
void BackgroundRunsHashWriter::offer(const std::vector<std::string>* listed) {
  MutexLock lock(shared_->mu);
  shared_->work = true;
  if (listed != nullptr) {
    // Created even for an empty listing, which says there are no rules, unlike no listing at all.
    if (!shared_->listed) shared_->listed.emplace();
    shared_->listed->insert(listed->begin(), listed->end());
  }
  shared_->wake.notify_all();
}

}  // namespace rookwatchd
