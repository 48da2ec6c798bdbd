// DaemonMetrics: the daemon's named series on one MetricsRegistry, and what GET /health
// decides from them.
//
// One per process, inside Config (Config::metrics), built before any thread starts and
// alive until the process ends; every member is safe to update from any thread (see
// metrics.h). The series that read the daemon's queues are added by Config itself.
// Nothing throws but allocation.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/outcome_times.h"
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

// Why /health answers 503, in the order /health names them; each is also the gauge
// rookwatchd_health_problem{reason="<health_reason_name>"}.
enum class HealthReason {
  kNoPass,             // no pass has read the whole check store for two check intervals
  kCheckStoreDown,     // every check-store command failed for two check intervals
  kStateStoreDown,     // every state-store command failed for two check intervals
  kRunsStalled,        // enabled rules, and no rule run ended for two check intervals
  kAlertLoopStalled,   // alerts queued and none taken off the queue for kAlertStallSecs
  kAlertsUndelivered,  // alerts spooled and none delivered for two check intervals
};
inline constexpr HealthReason kHealthReasons[] = {
    HealthReason::kNoPass,      HealthReason::kCheckStoreDown,   HealthReason::kStateStoreDown,
    HealthReason::kRunsStalled, HealthReason::kAlertLoopStalled, HealthReason::kAlertsUndelivered};
// The reason's label value: no_pass, check_store_down, state_store_down, runs_stalled,
// alert_loop_stalled, alerts_undelivered.
const char* health_reason_name(HealthReason reason);

// What /health decides from; times are unix seconds, 0 for "never".
struct HealthInputs {
  double now = 0;
  double started = 0;
  double last_pass_end = 0;  // 0 before the first pass that read the check store
  double check_interval = 0;
  double alert_queue_length = 0;
  double last_alert_handled = 0;  // 0 before the first alert the loop took
  // Enabled rules this daemon runs, as the last pass that read the check store found them
  // (with coordination, those whose run it held), and since when there have been some:
  // the end of the pass that found them after one that found none (0 when none).
  double enabled_rules = 0;
  double runs_due_since = 0;
  double last_run_end = 0;  // when a worker last ended a rule run, however it ended
  OutcomeTimes::Snapshot check_store{};
  OutcomeTimes::Snapshot state_store{};
  // The alert client's spool: its length, since when it has held alerts (0 when empty)
  // and when the alert loop last saw an alert delivered.
  double alert_spool_length = 0;
  double alert_spool_since = 0;
  double last_alert_delivered = 0;
};

// An alert queue that has waited this long (or two periods when longer) without the
// alert loop taking anything reads as a stalled alert loop: longer than the client's
// connect and send timeouts together, so a slow receiver alone does not trip it.
inline constexpr double kAlertStallSecs = 120;

struct HealthProblem {
  HealthReason reason;
  std::string text;  // one line
};

// Every problem that holds, in the order of HealthReason; empty when healthy. Each
// window is open at its end: exactly two check intervals is still healthy.
std::vector<HealthProblem> health_problems(const HealthInputs& in);
// Empty when there is no problem; otherwise every problem's text, joined by "; " on one
// line: what /health answers with its 503.
std::optional<std::string> health_text(const std::vector<HealthProblem>& problems);
// health_text(health_problems(in)).
std::optional<std::string> health_problem(const HealthInputs& in);

class DaemonMetrics {
 public:
  DaemonMetrics();
  DaemonMetrics(const DaemonMetrics&) = delete;
  DaemonMetrics& operator=(const DaemonMetrics&) = delete;

  MetricsRegistry registry;

  // Main thread: a pass that listed and read the check store ended at `end` (unix
  // seconds) after `seconds`, having found `enabled` enabled rules to run.
  void pass_finished(double end, double seconds, long long queued, long long fed,
                     long long enabled);
  // Workers: a rule run ended now.
  void rule_run(RunOutcome outcome);
  // Metrics thread: one result, counted by its rc ("none" when it has no whole rc).
  void result(const Value& record);
  // Alert thread: the loop took an alert off its queue at `now` (unix seconds).
  void alert_taken(double now) { last_alert_handled_.store(now); }
  // Alert thread: the client's spool holds `spooled` alerts at `now`; `delivered` when
  // the loop saw alerts delivered since it last said.
  void alert_spool(double now, std::size_t spooled, bool delivered);

  // Worker: how the last run of `rule_key` failed ("timeout", "status", "transport",
  // "shape", "rule"), or empty when it did not; rookwatchd_rule_failing{rule, reason}
  // has one series per failing rule. Main thread: keep_failing_only forgets the rules
  // that are not in `rule_keys` (removed, disabled, or run by another daemon).
  void set_rule_failing(const std::string& rule_key, const std::string& reason);
  void keep_failing_only(const std::vector<std::string>& rule_keys);
  // Worker: a query rule's run saw fewer hits than the search matched;
  // rookwatchd_query_hits_truncated_total{rule} counts such runs.
  void query_hits_truncated(const std::string& rule_key);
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
  Gauge& rules_enabled;
  Gauge& last_pass_timestamp;
  Histogram& search_duration;
  Counter& alerts_sent;
  Counter& alerts_spooled;
  Counter& alerts_dropped;
  Counter& alerts_resent;
  Gauge& alert_spool_length;
  Counter& state_store_failures;
  Counter& check_store_failures;
  Counter& scriptlet_errors;
  Counter& runs_not_queued;
  // 1 while the searches of the last pass that searched found the service, 0 when every
  // one of them failed for the service's own reasons (no connection, no answer, 5xx).
  Gauge& search_service_up;
  // Every connection to the stores notes its outcomes here (Config hands them to the
  // stores' settings).
  const std::shared_ptr<OutcomeTimes> check_store_outcomes;
  const std::shared_ptr<OutcomeTimes> state_store_outcomes;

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
  mutable Mutex truncated_mu_;
  std::map<std::string, double> truncated_ RW_GUARDED_BY(truncated_mu_);
  mutable Mutex failing_mu_;
  std::map<std::string, std::string> failing_ RW_GUARDED_BY(failing_mu_);
  std::atomic<double> runs_due_since_{0};
  std::atomic<double> last_run_end_{0};
  std::atomic<double> alert_spool_since_{0};
  std::atomic<double> last_alert_delivered_{0};
};

}  // namespace rookwatchd::status
