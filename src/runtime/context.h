// Config: the one shared context of the daemon's threads. Built before any thread starts
// (at start-up, and again for a reloaded configuration once the threads of the last one
// have stopped), handed by reference to every thread, and alive until they have all
// ended. After start-up only `flags`, `rule_runs`, `run_log`, `search_watch`,
// `search_windows` and `metrics` change; the queues, `rule_runs` and `search_windows` are
// safe for many producers and consumers; everything else is read-only. All but `flags`
// live in DaemonRecords, which outlives a reload, so counters, runs, the rules' last
// windows and the search service's state carry over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking_queue.h"
#include "common/logging.h"
#include "common/value.h"
#include "runtime/constants.h"
#include "runtime/rule_runs.h"
#include "runtime/search_links.h"
#include "runtime/search_service_watch.h"
#include "runtime/search_windows.h"
#include "runtime/work_item.h"
#include "status/daemon_metrics.h"
#include "status/run_log.h"
#include "stores/redis_settings.h"

namespace rookwatchd {
namespace scripting {
class Interpreter;
}

// A result on its way to the alert or metrics loop, with the item whose rule made it.
// A pair put on both queues is copied, never shared.
struct ResultPair {
  WorkItem item;
  Value result;
};

// What one scheduler pass did: the heartbeat line's numbers, for the metrics thread.
struct PassSummary {
  std::size_t rules_queued = 0;
  std::size_t fed_to_expiry = 0;
  std::uint64_t runs_failed = 0;  // since the pass before
  std::size_t work_queue = 0;
  std::size_t alert_queue = 0;
  std::size_t metric_queue = 0;
  std::size_t expire_queue = 0;
  double seconds = 0;
};

// What a reload carries over from one Config to the next: the process's counters, each
// rule's runs, last run and last successful window, and whether the search service
// answers.
struct DaemonRecords {
  RuleRuns rule_runs;
  status::DaemonMetrics metrics;
  status::RunLog run_log;
  SearchServiceWatch search_watch;
  SearchWindows search_windows;
};

// The optional named settings Config is built from; a setting not given leaves its
// field at the initial value. (NOLINT: clang-tidy 14 misreads the implicit members.)
struct ConfigSettings {  // NOLINT(bugprone-exception-escape)
  std::optional<int> work_threads;
  std::optional<double> check_interval;        // seconds; CHECK_INTERVAL_DEFAULT
  std::optional<double> expiry_feed_interval;  // seconds; kExpiryFeedInterval
  Logger logger;
  std::optional<RedisStoreOptions> check_store;
  std::optional<RedisStoreOptions> state_store;
  Value daemon_config;
  scripting::Interpreter* interpreter = nullptr;  // runs rule scriptlets; outlives Config
  DaemonRecords* records = nullptr;  // outlives Config; null: Config keeps records of its own
};

class Config {
  // First, as the reference members below are bound to it.
  std::unique_ptr<DaemonRecords> own_records_;
  DaemonRecords& records_;

 public:
  explicit Config(ConfigSettings settings);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  BlockingQueue<WorkItem> work_queue;
  BlockingQueue<ResultPair> alert_queue;
  BlockingQueue<ResultPair> metric_queue;
  BlockingQueue<WorkItem> expire_queue;
  // Pass summaries for the metrics thread; fed only when results go to InfluxDB.
  BlockingQueue<PassSummary> pass_queue;
  // Alert lists for the Alertmanager thread (alertmanager.h); fed only when configured.
  BlockingQueue<Value> alertmanager_queue;
  std::atomic<int> flags{0};
  // How each rule's searches went since start-up (scheduler, workers, expiry thread).
  RuleRuns& rule_runs;
  // What the status endpoint shows; every thread counts into it.
  status::DaemonMetrics& metrics;
  // Each rule's last run, for the status page; workers note runs as they end.
  status::RunLog& run_log;
  // Whether the search service answers, pass by pass (scheduler, workers).
  SearchServiceWatch& search_watch;
  // Where each rule's last successful window ended, for catch_up (workers).
  SearchWindows& search_windows;

  const int work_threads;
  // The scheduler's period and the least time between two expiry feeds, in seconds.
  const double check_interval;
  const double expiry_feed_interval;
  const Logger logger;
  const std::optional<RedisStoreOptions> check_store;
  const std::optional<RedisStoreOptions> state_store;
  const Value daemon_config;
  // Null where no scriptlet runs: a hit of a rule with scriptlets then fails its rule.
  scripting::Interpreter* const interpreter;
  // The documents link of the `links` section (none without one).
  SearchLinks links;

  bool exit_requested() const { return (flags.load() & CONFIG_FLAG_EXIT) != 0; }
  // Both wake every idle consumer, so a stop does not wait out a take's time-out.
  void request_exit() {
    flags.fetch_or(CONFIG_FLAG_EXIT);
    wake_consumers();
  }
  bool drain_requested() const { return (flags.load() & kConfigFlagDrain) != 0; }
  void request_drain() {
    flags.fetch_or(kConfigFlagDrain);
    wake_consumers();
  }
  bool alerts_done() const { return (flags.load() & kConfigFlagAlertsDone) != 0; }
  void set_alerts_done() { flags.fetch_or(kConfigFlagAlertsDone); }
  // What /health reports at `now` (unix seconds); empty when healthy. Any thread.
  std::vector<status::HealthProblem> health_problems(double now);

  // The configuration asks for every result and pass to be written to InfluxDB.
  bool write_results() const {
    return daemon_config.is_object() && daemon_config.contains("metrics") &&
           daemon_config.at("metrics").value("write_results", false);
  }
  // The configuration asks for the Alertmanager output.
  bool alertmanager_enabled() const {
    return daemon_config.is_object() && daemon_config.contains("alertmanager");
  }

  // When an orderly stop must be over (steady clock): time_point::max() until the stop
  // begins. Loops that deliver at shutdown bound their waits by it.
  std::chrono::steady_clock::time_point stop_deadline() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(stop_deadline_.load()));
  }
  void set_stop_deadline(std::chrono::steady_clock::time_point deadline) {
    stop_deadline_.store(deadline.time_since_epoch().count());
  }

 private:
  void wake_consumers() {
    work_queue.wake();
    alert_queue.wake();
    metric_queue.wake();
    expire_queue.wake();
    pass_queue.wake();
    alertmanager_queue.wake();
  }

  std::atomic<std::chrono::steady_clock::rep> stop_deadline_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

}  // namespace rookwatchd
