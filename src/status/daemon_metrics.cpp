/*
 * Gathers the daemon's metrics in one registry and judges from them whether work still moves
 * forward. Passes, runs, results and spool changes are reported through member calls, which update
 * metrics and a few time stamps. health_inputs() copies these into a plain struct, and
 * health_problems() judges that struct without reading a clock. In several of the times 0 means
 * "not yet" or "not now". The maps of failing and truncated rules have a mutex each and are read
 * by callbacks registered in the constructor.
 */
#include "status/daemon_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/clock.h"
#include "common/numbers.h"

namespace rookwatchd::status {
namespace {

// Passes and searches both take from milliseconds to the search timeout's minutes.
const std::vector<double>& duration_bounds() {
  // Upper bounds in seconds, rising. The static is built on first use and serves both duration
  // histograms; a pass of 0.3 seconds lies between the bounds 0.25 and 0.5.
  static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                             1,     2.5,  5,     10,   30,  60,   120};
  return bounds;
}

constexpr const char* kRunsHelp = "Rule runs by how they ended (ok, error, timeout, failed).";
constexpr const char* kAlertsHelp =
    "Alerts by outcome: sent to the receiver, spooled to the outbox at the stop, dropped, "
    "resent (written again after a connection ended before the receiver was proven to read "
    "them).";

}  // namespace

const char* health_reason_name(HealthReason reason) {
  // Without a default case a compiler can warn when an enumerator has no name here; the return
  // after the switch covers values outside the enum.
  switch (reason) {
    case HealthReason::kNoPass: return "no_pass";
    case HealthReason::kCheckStoreDown: return "check_store_down";
    case HealthReason::kStateStoreDown: return "state_store_down";
    case HealthReason::kRunsStalled: return "runs_stalled";
    case HealthReason::kAlertLoopStalled: return "alert_loop_stalled";
    case HealthReason::kAlertsUndelivered: return "alerts_undelivered";
  }
  return "unknown";
}

// The checks are independent, so one call can report several problems, in the order of the code.
// Limits are strict: with a check interval of 30 the window is 60 seconds, and an age of exactly
// 60 is still no problem.
std::vector<HealthProblem> health_problems(const HealthInputs& in) {
  const double window = 2 * in.check_interval;
  std::vector<HealthProblem> found;
  const auto beyond = fmt::format("more than two check intervals, {:.0f} seconds", window);
  // Before the first finished pass the age counts from the start, which gives a new daemon a full
  // window to get its first pass done.
  if (in.last_pass_end == 0) {
    if (in.now - in.started > window) {
      found.push_back(
          {HealthReason::kNoPass,
           fmt::format("no pass has read the check store since the start {:.0f} seconds ago",
                       in.now - in.started)});
    }
  } else if (in.now - in.last_pass_end > window) {
    found.push_back({HealthReason::kNoPass,
                     fmt::format("the last pass that read the check store finished {:.0f} "
                                 "seconds ago ({})",
                                 in.now - in.last_pass_end, beyond)});
  }
  const auto store_down = [&](HealthReason reason, const char* store,
                              const OutcomeTimes::Snapshot& outcomes) {
    // A failing_since of 0 means the store is not in a run of failures, and must be told apart
    // before the subtraction, where it would look like a very old one.
    if (outcomes.failing_since == 0 || in.now - outcomes.failing_since <= window) return;
    found.push_back({reason, fmt::format("{} down: every command failed for {:.0f} seconds ({})",
                                         store, in.now - outcomes.failing_since, beyond)});
  };
  store_down(HealthReason::kCheckStoreDown, "check store", in.check_store);
  store_down(HealthReason::kStateStoreDown, "state store", in.state_store);
  if (in.enabled_rules > 0) {
    // Counts from the latest of the three times. With now 1000, the last run ended at 700 and
    // rules due again since 980, the age is 20 and not 300, so a spell without enabled rules is
    // not taken for a stall.
    const double since = in.now - std::max({in.last_run_end, in.started, in.runs_due_since});
    if (since > window) {
      found.push_back(
          {HealthReason::kRunsStalled,
           fmt::format("rule runs stalled: no rule run has ended for {:.0f} seconds with {:.0f} "
                       "enabled {} to run ({})",
                       since, in.enabled_rules, in.enabled_rules == 1 ? "rule" : "rules", beyond)});
    }
  }
  if (in.alert_queue_length > 0) {
    const double since = in.now - std::max(in.last_alert_handled, in.started);
    // The larger limit applies, so a short check interval cannot push the bound below
    // kAlertStallSecs.
    const double bound = std::max(kAlertStallSecs, window);
    if (since > bound) {
      found.push_back(
          {HealthReason::kAlertLoopStalled,
           fmt::format("alert loop stalled: {:.0f} alerts queued and none taken for {:.0f} seconds",
                       in.alert_queue_length, since)});
    }
  }
  if (in.alert_spool_length > 0) {
    // The spool's length and its start time are stored in separate steps, so a length above zero
    // can be seen while the time is still 0. The daemon's start stands in then.
    const double waiting = in.alert_spool_since > 0 ? in.alert_spool_since : in.started;
    // A delivery restarts the wait even while alerts remain: waiting since 700 with the last one
    // delivered at 980 makes 20 seconds at 1000, so a spool that drains slowly is not reported.
    const double since = in.now - std::max(waiting, in.last_alert_delivered);
    if (since > window) {
      found.push_back(
          {HealthReason::kAlertsUndelivered,
           fmt::format("alerts undelivered: {:.0f} {} waiting in the spool and none delivered for "
                       "{:.0f} seconds ({})",
                       in.alert_spool_length, in.alert_spool_length == 1 ? "alert" : "alerts",
                       since, beyond)});
    }
  }
  return found;
}

// No value means healthy, which callers can tell from a text. Two problems "a" and "b" become "a;
// b".
std::optional<std::string> health_text(const std::vector<HealthProblem>& problems) {
  if (problems.empty()) return std::nullopt;
  std::string text;
  for (const HealthProblem& p : problems) {
    if (!text.empty()) text += "; ";
    text += p.text;
  }
  return text;
}

std::optional<std::string> health_problem(const HealthInputs& in) {
  return health_text(health_problems(in));
}

// The metrics are obtained from `registry`, which has to be declared ahead of them in the class,
// since members are initialised in declaration order and not in the order written here. Counters
// sharing a name and help text differ by their "outcome" label.
DaemonMetrics::DaemonMetrics()
    : started(wall_seconds()),
      passes(registry.counter("rookwatchd_passes_total", "Scheduler passes that ended.")),
      pass_duration(registry.histogram("rookwatchd_pass_duration_seconds",
                                       "Time a scheduler pass took.", duration_bounds())),
      rules_queued(
          registry.gauge("rookwatchd_pass_rules_queued", "Rules the last pass queued to run.")),
      rules_fed(registry.gauge("rookwatchd_pass_rules_fed_to_expiry",
                               "Rules the last pass fed to expiry.")),
      rules_enabled(registry.gauge(
          "rookwatchd_pass_rules_enabled",
          "Enabled rules the last pass found to run (with coordination: those this daemon "
          "held).")),
      last_pass_timestamp(registry.gauge(
          "rookwatchd_last_pass_timestamp_seconds",
          "Unix time the last pass that read the check store finished; 0 before the first.")),
      search_duration(registry.histogram("rookwatchd_search_duration_seconds",
                                         "Time a search took to answer.", duration_bounds())),
      alerts_sent(registry.counter("rookwatchd_alerts_total", kAlertsHelp, {{"outcome", "sent"}})),
      alerts_spooled(
          registry.counter("rookwatchd_alerts_total", kAlertsHelp, {{"outcome", "spooled"}})),
      alerts_dropped(
          registry.counter("rookwatchd_alerts_total", kAlertsHelp, {{"outcome", "dropped"}})),
      alerts_resent(
          registry.counter("rookwatchd_alerts_total", kAlertsHelp, {{"outcome", "resent"}})),
      alert_spool_length(registry.gauge("rookwatchd_alert_spool_length",
                                        "Alerts waiting in the alert client's spool.")),
      state_store_failures(registry.counter("rookwatchd_state_store_failures_total",
                                            "State store operations that failed.")),
      check_store_failures(registry.counter("rookwatchd_check_store_failures_total",
                                            "Passes that failed reading the check store.")),
      scriptlet_errors(registry.counter("rookwatchd_scriptlet_errors_total",
                                        "Errors raised by rule scriptlets.")),
      runs_not_queued(registry.counter(
          "rookwatchd_rule_runs_not_queued_total",
          "Rule runs a pass did not queue because the rule's earlier run had not ended.")),
      search_service_up(registry.gauge(
          "rookwatchd_search_service_up",
          "1 while the last pass's searches reached the search service, 0 when all failed "
          "for the service's reasons.")),
      check_store_outcomes(std::make_shared<OutcomeTimes>()),
      state_store_outcomes(std::make_shared<OutcomeTimes>()),
      runs_ok_(registry.counter("rookwatchd_rule_runs_total", kRunsHelp, {{"outcome", "ok"}})),
      runs_error_(
          registry.counter("rookwatchd_rule_runs_total", kRunsHelp, {{"outcome", "error"}})),
      runs_timeout_(
          registry.counter("rookwatchd_rule_runs_total", kRunsHelp, {{"outcome", "timeout"}})),
      runs_failed_(
          registry.counter("rookwatchd_rule_runs_total", kRunsHelp, {{"outcome", "failed"}})) {
  // Set before a pass has judged the service, because 0 would claim that all searches had failed.
  search_service_up.set(1);
  // The callback captures this, so the object has to stay at its address and outlive any call of
  // it. It works on the copy from failing_rules(), so failing_mu_ is already free while the series
  // are built.
  registry.gauge_family_function(
      "rookwatchd_rule_failing",
      "1 for each rule whose last run failed, with the reason (timeout, status, transport, "
      "shape, rule); no series for a rule that works.",
      [this] {
        MetricsRegistry::SeriesValues out;
        for (const auto& [rule, reason] : failing_rules()) {
          out.push_back({{{"rule", rule}, {"reason", reason}}, 1});
        }
        return out;
      });
  registry.counter_family_function(
      "rookwatchd_query_hits_truncated_total",
      "Runs of each query rule that saw fewer hits than its search matched (raise its size).",
      [this] {
        MetricsRegistry::SeriesValues out;
        // Held while the series are built, because this callback walks the map itself and not a
        // copy.
        MutexLock lock(truncated_mu_);
        for (const auto& [rule, runs] : truncated_) out.push_back({{{"rule", rule}}, runs});
        return out;
      });
  registry
      .gauge("rookwatchd_build_info", "Always 1; the version is a label.",
             {{"version", kBuildVersion}})
      .set(1);
}

void DaemonMetrics::pass_finished(double end, double seconds, long long queued, long long fed,
                                  long long enabled) {
  // Runs are due from the first pass that finds a rule to run: before it, no run could
  // have ended.
  if (enabled > 0 && rules_enabled.value() == 0) runs_due_since_.store(end);
  rules_enabled.set(static_cast<double>(enabled));
  rules_queued.set(static_cast<double>(queued));
  rules_fed.set(static_cast<double>(fed));
  pass_duration.observe(seconds);
  last_pass_timestamp.set(end);
  last_pass_seconds_.store(seconds);
  last_pass_end_.store(end);
}

void DaemonMetrics::rule_run(RunOutcome outcome) {
  // Stored for each outcome, failures included: a run that timed out still shows that runs come to
  // an end, which is what the stall check asks.
  last_run_end_.store(wall_seconds());
  switch (outcome) {
    case RunOutcome::kOk: runs_ok_.inc(); break;
    case RunOutcome::kError: runs_error_.inc(); break;
    case RunOutcome::kTimeout: runs_timeout_.inc(); break;
    case RunOutcome::kFailed: runs_failed_.inc(); break;
  }
}

void DaemonMetrics::result(const Value& record) {
  // A record that is not an object, or has no "rc", gives a null value here instead of an
  // exception.
  const Value rc = record.is_object() ? record.value("rc", Value()) : Value();
  const auto whole = whole_number(rc);
  // The series is looked up per call because its label is known only now; each distinct whole rc
  // gets its own, and results without one share "none".
  registry
      .counter("rookwatchd_results_total", "Results by their rc.",
               {{"rc", whole ? std::to_string(*whole) : std::string("none")}})
      .inc();
}

void DaemonMetrics::alert_spool(double now, std::size_t spooled, bool delivered) {
  alert_spool_length.set(static_cast<double>(spooled));
  if (delivered) last_alert_delivered_.store(now);
  // The time marks when the spool last went from empty to filled, not the latest report. With 2
  // alerts at 100 and 5 at 130 it stays 100; an empty spool at 150 clears it, and the next alert
  // starts a new wait.
  if (spooled == 0) {
    alert_spool_since_.store(0);
  } else if (alert_spool_since_.load() == 0) {
    alert_spool_since_.store(now);
  }
}

// The fields are read one after another and not under a common lock, so a report arriving
// meanwhile can show in some and not in others. The enabled rules and the spool length come from
// the gauges themselves, so whatever sets those gauges also steers the health answer.
HealthInputs DaemonMetrics::health_inputs(double now, double check_interval,
                                          double alert_queue_length) const {
  HealthInputs in;
  in.now = now;
  in.started = started;
  in.last_pass_end = last_pass_end_.load();
  in.check_interval = check_interval;
  in.alert_queue_length = alert_queue_length;
  in.last_alert_handled = last_alert_handled_.load();
  in.enabled_rules = rules_enabled.value();
  in.runs_due_since = runs_due_since_.load();
  in.last_run_end = last_run_end_.load();
  in.check_store = check_store_outcomes->snapshot();
  in.state_store = state_store_outcomes->snapshot();
  in.alert_spool_length = alert_spool_length.value();
  in.alert_spool_since = alert_spool_since_.load();
  in.last_alert_delivered = last_alert_delivered_.load();
  return in;
}

}  // namespace rookwatchd::status

namespace rookwatchd::status {

void DaemonMetrics::set_rule_failing(const std::string& rule_key, const std::string& reason) {
  MutexLock lock(failing_mu_);
  // An empty reason means the rule works again; erasing a rule that is not in the map does
  // nothing. Another reason overwrites the earlier one, so a rule has one entry at most.
  if (reason.empty()) {
    failing_.erase(rule_key);
  } else {
    failing_[rule_key] = reason;
  }
}

void DaemonMetrics::query_hits_truncated(const std::string& rule_key) {
  MutexLock lock(truncated_mu_);
  // A rule's first call creates its entry at zero and then counts it as 1.
  truncated_[rule_key] += 1;
}

// Drops rules that are not in the given list, which would otherwise go on being reported as
// failing with no run left to clear them. An empty list clears the map. The set is built before
// the lock is taken, to keep the locked part short.
void DaemonMetrics::keep_failing_only(const std::vector<std::string>& rule_keys) {
  const std::set<std::string> keep(rule_keys.begin(), rule_keys.end());
  MutexLock lock(failing_mu_);
  std::erase_if(failing_, [&](const auto& entry) { return keep.count(entry.first) == 0; });
}

std::vector<std::pair<std::string, std::string>> DaemonMetrics::failing_rules() const {
  MutexLock lock(failing_mu_);
  // The copy is made before the lock is released, so callers can walk the result without the
  // mutex.
  return {failing_.begin(), failing_.end()};
}

}  // namespace rookwatchd::status
