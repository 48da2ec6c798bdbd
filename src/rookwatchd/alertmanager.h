// The Alertmanager output: every alert the alert loop sends to the receiver also goes to
// an Alertmanager (API v2, POST <url>/api/v2/alerts, a JSON list), where operators get
// silences, grouping, inhibition and e-mail/chat/pager receivers. Opt-in: only a
// configuration with an `alertmanager` section starts the thread.
//
// The alert thread turns each alert into its Alertmanager alerts (alertmanager_alerts)
// and puts them on Config::alertmanager_queue; a put never blocks, so a slow or dead
// Alertmanager never holds up the receiver. The Alertmanager thread takes what is
// queued (what arrives within kAlertmanagerBatchWindow goes in the same POST) and posts
// it through an AlertmanagerClient, which keeps what could not be delivered in memory
// and tries again with back-off, 1 s doubling up to 60 s, oldest first. At most
// alerting.spool_max alerts of the receiver wait; past that the oldest is dropped with
// an ERROR line, for the first 10 drops of a run (until a POST is taken again) and then
// counted: "... and 1,234 more alerts dropped from the full Alertmanager queue; 1,244
// dropped since the last delivery", every 60 s while the run lasts and at its end. What is still
// undelivered when the daemon stops is lost, with an ERROR line counting it: the receiver's outbox
// is the record that must survive a restart, and the object's next state change brings Alertmanager
// up to date.
//
// Every message that names the URL leaves out its user information; the password is
// never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "common/http.h"
#include "common/logging.h"
#include "common/repeat_limit.h"
#include "common/value.h"
#include "rookwatchd/context.h"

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

// How often the Alertmanager thread sends the warning and critical alerts still firing
// again, with a fresh endsAt: Alertmanager keeps alerts in memory only, so a restarted
// Alertmanager has them back within this time.
inline constexpr std::chrono::seconds kAlertmanagerResendInterval{60};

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
// horizon; an error alert has no endsAt.
Value alertmanager_alerts(const ResultPair& pair, long long rc,
                          std::chrono::system_clock::time_point result_time,
                          std::chrono::system_clock::time_point now);

struct AlertmanagerOptions {
  std::string url;  // the base URL, without the API path
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::chrono::milliseconds timeout{10000};
  std::size_t spool_max = 0;
  // How often a run of drops past the ones logged one by one is summed up.
  std::chrono::milliseconds drop_summary_every{60000};
  Logger logger;
};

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
  // `limit`. A refused batch (status 400: Alertmanager will never take it) is dropped
  // with an ERROR line; any other failure keeps it for the next attempt.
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
  const std::string& endpoint() const { return endpoint_; }

 private:
  bool post_batch(Clock::time_point limit);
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
  RepeatRun drop_run_;  // from the first drop to the next POST taken
  HttpClient http_;
};

// The thread body, alertmanager_thread, is declared in threads.h with the others; it
// posts what the alert thread queues until that has ended, and run_daemon starts it
// only when the configuration has an `alertmanager` section.

}  // namespace rookwatchd
