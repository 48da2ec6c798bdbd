/*
 * Builds the set of callbacks the status server calls to read the daemon's state. Metrics, health,
 * clock and heartbeat come straight from Config, while objects, runs and single-object lookups
 * share one ObjectReader with its own state-store tracker. The reader creates that tracker on the
 * first request that needs it and holds its mutex across the store access, so such requests take
 * turns. An Error from the state store does not leave the reader: it becomes error text in the
 * answer, or for runs a fallback to the process's own run log.
 */
#include "rookwatchd/status_sources.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/thread_annotations.h"
#include "evaluation/evidence.h"
#include "expiry/object_listing.h"
#include "scheduling/runs_hash.h"
#include "statetracker/state_tracker.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

// The page's one state-store connection, made at the first request; it reads the
// tracked objects and the runs hash.
class ObjectReader {
 public:
  explicit ObjectReader(Config& config) : config_(config) {}

  status::ObjectsView read() {
    status::ObjectsView view;
    if (!config_.state_store) {
      view.error = "no state store is configured";
      return view;
    }
    const std::string where = "state store " + config_.state_store->host + ": ";
    const MutexLock lock(mu_);
    try {
      open();
      view.objects = list_tracked_objects(*tracker_);
    } catch (const Error& e) {
      view.error = where + e.what();
      return view;
    }
    // The objects are already in the view here, so a check-store failure costs the links alone: it
    // is logged, and view.error stays unset.
    if (config_.links.enabled() && config_.check_store) {
      try {
        // Kept for later requests. If the constructor throws, rules_ stays empty and the next
        // request tries again.
        if (!rules_) rules_ = std::make_unique<RedisStore>(*config_.check_store);
        add_object_links(view.objects, *rules_, config_.links, config_.logger);
      } catch (const Error& e) {
        config_.logger->warn("Documents links not shown: check store {}: {}",
                             config_.check_store->host, e.what());
      }
    }
    return view;
  }

  // One object and its history, newest first, with each search body still kept. A
  // history that cannot be read leaves the object shown with that said.
  status::ObjectLookup object(const std::string& objid) {
    status::ObjectLookup found;
    if (!config_.state_store) {
      found.error = "no state store is configured";
      return found;
    }
    const std::string where = "state store " + config_.state_store->host + ": ";
    // At least one entry is asked for: a configured 0 becomes 1, while 20 stays 20.
    const std::size_t count = std::max<std::size_t>(history_per_object(config_.daemon_config), 1);
    const MutexLock lock(mu_);
    try {
      open();
      std::optional<status::TrackedObject> row = read_tracked_object(*tracker_, objid);
      // Neither error nor detail is set here, which is how an unknown object differs from a store
      // that could not be read.
      if (!row) return found;
      status::ObjectDetail detail;
      detail.object = std::move(*row);
      try {
        KeyValueStore& store = tracker_->impl();
        for (HashFields& fields : store.history(history_name(objid), count)) {
          status::HistoryEntry entry;
          entry.fields = std::move(fields);
          // The entry's body field holds the key of the text, not the text itself; an entry
          // without one needs no lookup.
          if (const std::string body = entry.field("body"); !body.empty()) {
            entry.body_text = store.blob(body);
          }
          detail.history.push_back(std::move(entry));
        }
      } catch (const StoreConnectionError&) {
        // A lost connection concerns the whole lookup, not just the history, so it goes on to the
        // outer handler and is reported as a state store error.
        throw;
      } catch (const Error& e) {
        // Drops the entries read before the failure, so a partial history is not shown as if it
        // were complete.
        detail.history.clear();
        detail.history_error = e.what();
      }
      found.detail = std::move(detail);
    } catch (const Error& e) {
      found.error = where + e.what();
    }
    return found;
  }

  // Every rule's last run: the runs hash (every daemon's, kept over restarts) with this
  // process's own later runs; only the latter when the hash cannot be read.
  std::vector<status::RuleRun> runs() {
    // Taken before the store is tried, because it is the whole answer without a store and the
    // fallback when the read fails.
    std::vector<status::RuleRun> own = config_.run_log.last_runs();
    if (!config_.state_store) return own;
    const MutexLock lock(mu_);
    try {
      open();
      return latest_runs(read_recorded_runs(tracker_->impl()).runs, own);
    } catch (const Error&) {
      return own;
    }
  }

 private:
  // Needs config_.state_store to be set, which each caller checks first. A throw leaves tracker_
  // empty, so the next request tries again.
  void open() RW_REQUIRES(mu_) {
    if (!tracker_) {
      tracker_ = std::make_unique<StateTracker>(std::make_unique<RedisStore>(*config_.state_store));
    }
  }

  Config& config_;
  Mutex mu_;
  std::unique_ptr<StateTracker> tracker_ RW_GUARDED_BY(mu_);
  // The rules, for the documents links; made at the first request that needs them.
  std::unique_ptr<RedisStore> rules_ RW_GUARDED_BY(mu_);
};

}  // namespace

status::StatusSources status_sources(Config& config) {
  status::StatusSources sources;
  sources.metrics = [&config] { return config.metrics.registry.render(); };
  sources.health = [&config] {
    return status::health_text(config.health_problems(wall_seconds()));
  };
  sources.now = [] { return wall_seconds(); };
  // Shared by the three callbacks below, so they use one connection and one mutex; it lives until
  // the last of them is gone.
  auto reader = std::make_shared<ObjectReader>(config);
  sources.objects = [reader] { return reader->read(); };
  sources.runs = [reader] { return reader->runs(); };
  sources.object = [reader](const std::string& objid) { return reader->object(objid); };
  // The figures are read one after another with no common lock here, so they can belong to
  // slightly different moments.
  sources.heartbeat = [&config] {
    status::Heartbeat h;
    const status::DaemonMetrics& m = config.metrics;
    h.started = m.started;
    h.last_pass_end = m.last_pass_timestamp.value();
    h.last_pass_seconds = m.last_pass_seconds();
    h.passes = m.passes.value();
    h.rules_queued = m.rules_queued.value();
    h.fed_to_expiry = m.rules_fed.value();
    h.runs_failed = static_cast<double>(config.rule_runs.failed_total());
    h.work_queue = static_cast<double>(config.work_queue.size());
    h.alert_queue = static_cast<double>(config.alert_queue.size());
    h.metric_queue = static_cast<double>(config.metric_queue.size());
    h.expire_queue = static_cast<double>(config.expire_queue.size());
    h.alert_spool = m.alert_spool_length.value();
    // Asked for once, so that the joined text and the list describe the same problems.
    const std::vector<status::HealthProblem> problems = config.health_problems(wall_seconds());
    h.health_problem = status::health_text(problems);
    for (const status::HealthProblem& p : problems) h.health_problems.push_back(p.text);
    h.coordination = m.coordination();
    return h;
  };
  return sources;
}

}  // namespace rookwatchd
