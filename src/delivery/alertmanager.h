// The Alertmanager output: every alert the alert loop sends to the receiver also goes to
// an Alertmanager (API v2, POST <url>/api/v2/alerts, a JSON list), where operators get
// silences, grouping, inhibition and e-mail/chat/pager receivers. Opt-in: only a
// configuration with an `alertmanager` section starts the thread.
//
// The design in full: delivery/alertmanager.md beside this header.
//
// Alertmanager keeps alerts in memory and a single POST can be lost (a refusal, an
// outage past the queue's bound, a restarted Alertmanager), so the thread sends again,
// every alertmanager.resend_interval: the warning and critical alerts still firing, with
// a fresh endsAt, and for kAlertmanagerResolvedResend the resolutions of the alerts it saw
// fire (AlertmanagerResends). Both are in memory: a restarted daemon re-sends only what it
// has seen fire or resolve since its start.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/repeat_limit.h"
#include "common/value.h"
#include "http/http.h"
#include "runtime/context.h"

namespace rookwatchd {

// Alerts that reach the thread this soon after the first of a batch go in its POST.
inline constexpr std::chrono::milliseconds kAlertmanagerBatchWindow{200};
// The most alerts one POST carries (lists are never split); a longer backlog goes in
// several.
inline constexpr std::size_t kAlertmanagerMaxBatch = 500;
// How long a firing alert stays active in Alertmanager without news from the daemon.
// The daemon sends an alert once per state change and never re-sends it, so an alert
// without an end would resolve after Alertmanager's resolve_timeout (5 minutes by
// default) while the object is still in trouble; it ends when the object's rc 0 alert
// arrives.
inline constexpr std::chrono::hours kAlertmanagerFiringHorizon{24 * 7};

// How often, by default, the Alertmanager thread sends the warning and critical alerts
// still firing again, with a fresh endsAt, and the recent resolutions
// (alertmanager.resend_interval): Alertmanager keeps alerts in memory only, so a
// restarted Alertmanager has them back within this time.
inline constexpr std::chrono::seconds kAlertmanagerResendInterval{60};
// How long a resolution is sent again at every resend: a resolution lost to a refusal,
// an outage or a restarted Alertmanager still arrives within this time.
inline constexpr std::chrono::minutes kAlertmanagerResolvedResend{15};
// The most POSTs that look for the refused alerts of one refused batch (after the POST
// that was refused). Halving finds one refused alert among 500 in 18; the alerts not
// told apart when they are spent are dropped with the refused ones.
inline constexpr std::size_t kAlertmanagerSplitPosts = 64;

// The severity label of a non-zero rc: warning (1), critical (2), error (any other).
const char* alertmanager_severity(long long rc);

// Time as RFC 3339 in UTC with milliseconds: "2026-12-16T15:57:11.000Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

// The Alertmanager alerts for one alert of the receiver (after alert_event's rc_text
// fix-up; `rc` as it gave it). Labels alertname (the rule's `name`, else the record's
// rule_name, else the rule key), rule (the key), host, object (as text, like the
// receiver's event) and severity; annotation summary (rc_text); startsAt `result_time`.
// A non-zero rc fires its severity's alert and resolves the other two severities of the
// object (a warning turned critical must not stay active beside it); rc 0 resolves all
// three (endsAt `now`). A warning or critical alert fires until `result_time` + the
// horizon; an error alert has no endsAt. With a documents link (links.search_ui), each
// alert also has it as generatorURL and as the annotation search.
Value alertmanager_alerts(const ResultPair& pair, long long rc,
                          std::chrono::system_clock::time_point result_time,
                          std::chrono::system_clock::time_point now,
                          const std::optional<std::string>& link = std::nullopt);

struct AlertmanagerOptions {
  std::string url;  // the base URL, without the API path
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds resend_interval{kAlertmanagerResendInterval};
  std::size_t spool_max = 0;
  // How often a run of drops past the ones logged one by one is summed up.
  std::chrono::milliseconds drop_summary_every{60000};
  Logger logger;
};

// Whether an alert of alertmanager_alerts is one that fires: an error alert has no
// endsAt, a warning or critical one ends a week after its result; a resolution ends at
// its sending, so half the horizon tells them apart whatever the clock did meanwhile.
bool alertmanager_fires(const Value& alert, std::chrono::system_clock::time_point now);

// The options the daemon configuration gives (validate_config checked them).
AlertmanagerOptions alertmanager_options(const Value& document, Logger logger);

// Posts alerts and keeps the undelivered ones. Used by one thread; no lock. Throws
// nothing: every failure is logged.
class AlertmanagerClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AlertmanagerClient(AlertmanagerOptions options);

  // Appends a list of alerts (those of one alert of the receiver) to those waiting.
  void add(const Value& alerts);
  // Posts what waits, oldest first, when no back-off holds it; a request never runs past
  // `limit`. A refused batch (status 400: Alertmanager will never take it) is halved to
  // deliver what Alertmanager takes and drop, with an ERROR line each, the alerts it
  // refuses alone; any other failure keeps what is undelivered for the next attempt.
  void run_due(Clock::time_point limit = Clock::time_point::max());
  // When the next attempt is due; empty when nothing waits.
  std::optional<Clock::time_point> next_due() const;
  // Makes the next attempt due now (the stop's last tries).
  void retry_now() { due_ = Clock::now(); }
  // Writes the count of the current run of drops, if any, and ends it (at the stop).
  void end_drop_run();
  // Lists waiting.
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t dropped() const { return dropped_; }
  // Alertmanager alerts dropped as refused (alone, or not told apart in time).
  std::size_t refused() const { return refused_; }
  // POSTs sent, whatever their answer.
  std::size_t posts() const { return posts_; }
  const std::string& endpoint() const { return endpoint_; }
  std::chrono::milliseconds resend_interval() const { return options_.resend_interval; }

 private:
  struct Answer {
    enum class Kind { kTaken, kRefused, kFailed } kind;
    std::string text;  // Alertmanager's answer when refused, else the cause
  };
  bool post_batch(Clock::time_point limit);
  Answer post(const Value& alerts, Clock::time_point limit);
  bool split(std::size_t lists, const Value& batch, std::vector<std::size_t> owners,
             const std::string& answer, Clock::time_point limit);
  void delivered();
  void failed(const std::string& cause);
  void trim();
  void sum_up_drops(bool run_ended);

  AlertmanagerOptions options_;
  std::string post_url_;
  std::string endpoint_;  // printable
  HttpHeaders headers_;
  std::deque<Value> waiting_;  // lists, oldest first
  Clock::time_point due_ = Clock::time_point::min();
  std::chrono::seconds backoff_{0};
  bool failing_ = false;
  std::size_t dropped_ = 0;
  std::size_t refused_ = 0;
  std::size_t posts_ = 0;
  RepeatRun drop_run_;  // from the first drop to the next POST taken
  HttpClient http_;
};

// What the Alertmanager thread sends again at every resend: per object (rule, host and
// object labels), its warning or critical alert while it fires, and for
// kAlertmanagerResolvedResend after it was queued each resolution of an alert this
// daemon saw fire (a severity replaced by another, or an rc 0). Resolutions of
// severities that never fired are not kept: every list resolves the other severities.
// A severity that fires again forgets its resolution. Times are given, so tests can
// move them. Used by one thread; no lock.
class AlertmanagerResends {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes one list of alertmanager_alerts as queued at `now` (`wall` on the system
  // clock).
  void note(const Value& alerts, Clock::time_point now, std::chrono::system_clock::time_point wall);
  // The lists to send again, one per object: its firing warning or critical alert with
  // endsAt `wall` + the horizon, then its resolutions younger than
  // kAlertmanagerResolvedResend, as first sent. Older resolutions are forgotten.
  std::vector<Value> due(Clock::time_point now, std::chrono::system_clock::time_point wall);
  // Firing alerts to send again; resolutions kept.
  std::size_t firing() const;
  std::size_t resolved() const;

 private:
  struct Resolution {
    Value alert;
    Clock::time_point at;
  };
  std::map<std::string, Value> firing_;  // by object: the alert that fires, any severity
  std::map<std::string, std::map<std::string, Resolution>> resolved_;  // by object, severity
};

// The thread body, alertmanager_thread (below),
// posts what the alert thread queues until that has ended, and run_daemon starts it
// only when the configuration has an `alertmanager` section.

// A service thread's body (runtime/loop.h gives the loop convention); lets no
// exception escape.
// Posts the alert lists on alertmanager_queue to Alertmanager.
void alertmanager_thread(Config& config);

}  // namespace rookwatchd
