// DaemonMetrics: the daemon's named series on one MetricsRegistry, and what GET /health
// decides from them.
//
// One per process, inside Config (Config::metrics), built before any thread starts and
// alive until the process ends; every member is safe to update from any thread (see
// metrics.h). The series that read the daemon's queues are added by Config itself.
// Nothing throws but allocation.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "common/value.h"
#include "status/metrics.h"

namespace rookwatchd::status {

// The project version the build was configured with (CMakeLists.txt).
inline constexpr const char* kBuildVersion = ROOKWATCHD_VERSION;

// How a rule run ended, for rookwatchd_rule_runs_total{outcome}.
enum class RunOutcome {
  kOk,       // the search answered 200 and every result of it was evaluated
  kError,    // the search failed: a status other than 200, a transport failure, an
             // answer that is not JSON or not of the rule's shape
  kTimeout,  // the search did not answer within its timeout
  kFailed,   // the search answered, but the rule or a result of it failed to evaluate
};

// What /health decides from; times are unix seconds.
struct HealthInputs {
  double now = 0;
  double started = 0;
  double last_pass_end = 0;  // 0 before the first pass that read the check store
  double check_interval = 0;
  double alert_queue_length = 0;
  double last_alert_handled = 0;  // 0 before the first alert the loop took
};

// An alert queue that has waited this long (or two periods when longer) without the
// alert loop taking anything reads as a stalled alert loop: longer than the client's
// connect and send timeouts together, so a slow receiver alone does not trip it.
inline constexpr double kAlertStallSecs = 120;

// Empty when healthy; otherwise the reason, one line of text.
std::optional<std::string> health_problem(const HealthInputs& in);

class DaemonMetrics {
 public:
  DaemonMetrics();
  DaemonMetrics(const DaemonMetrics&) = delete;
  DaemonMetrics& operator=(const DaemonMetrics&) = delete;

  MetricsRegistry registry;

  // Main thread: a pass that listed and read the check store ended at `end` (unix
  // seconds) after `seconds`.
  void pass_finished(double end, double seconds, long long queued, long long fed);
  void rule_run(RunOutcome outcome);
  // Metrics thread: one result, counted by its rc ("none" when it has no whole rc).
  void result(const Value& record);
  // Alert thread: the loop took an alert off its queue at `now` (unix seconds).
  void alert_taken(double now) { last_alert_handled_.store(now); }

  // Worker: how the last run of `rule_key` failed ("timeout", "status", "transport",
  // "shape", "rule"), or empty when it did not; rookwatchd_rule_failing{rule, reason}
  // has one series per failing rule. Main thread: keep_failing_only forgets the rules
  // that are not in `rule_keys` (removed, disabled, or run by another daemon).
  void set_rule_failing(const std::string& rule_key, const std::string& reason);
  void keep_failing_only(const std::vector<std::string>& rule_keys);
  // Rules whose last run failed, with the reason, sorted by key.
  std::vector<std::pair<std::string, std::string>> failing_rules() const;

  HealthInputs health_inputs(double now, double check_interval, double alert_queue_length) const;
  // How long the last pass that read the check store took (0 before the first).
  double last_pass_seconds() const { return last_pass_seconds_.load(); }
  // Main thread: how the rules are shared with other daemons, for the status page; empty
  // without coordination.
  void set_coordination(std::string summary) {
    MutexLock lock(coordination_mu_);
    coordination_ = std::move(summary);
  }
  std::string coordination() const {
    MutexLock lock(coordination_mu_);
    return coordination_;
  }

  const double started;
  Counter& passes;
  Histogram& pass_duration;
  Gauge& rules_queued;
  Gauge& rules_fed;
  Gauge& last_pass_timestamp;
  Histogram& search_duration;
  Counter& alerts_sent;
  Counter& alerts_spooled;
  Counter& alerts_dropped;
  Gauge& alert_spool_length;
  Counter& state_store_failures;
  Counter& check_store_failures;
  Counter& scriptlet_errors;
  Counter& runs_not_queued;
  // 1 while the searches of the last pass that searched found the service, 0 when every
  // one of them failed for the service's own reasons (no connection, no answer, 5xx).
  Gauge& search_service_up;

 private:
  Counter& runs_ok_;
  Counter& runs_error_;
  Counter& runs_timeout_;
  Counter& runs_failed_;
  std::atomic<double> last_pass_end_{0};
  std::atomic<double> last_pass_seconds_{0};
  mutable Mutex coordination_mu_;
  std::string coordination_ RW_GUARDED_BY(coordination_mu_);
  std::atomic<double> last_alert_handled_{0};
  mutable Mutex failing_mu_;
  std::map<std::string, std::string> failing_ RW_GUARDED_BY(failing_mu_);
};

}  // namespace rookwatchd::status
