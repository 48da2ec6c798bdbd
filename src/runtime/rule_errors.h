// Rule errors: how a run that got no usable answer, or whose rule is broken, is named in
// the log, the metrics and the alerts; and the records of the error objects that
// alerting.error_alerts "on_change" tracks instead of sending an error alert every run.
//
//   every_run (the default): every failed search sends its error or timeout result
//     (host and object "rookwatchd"); nothing is stored.
//   on_change: a failing rule is one tracked object, id error_object_id(<rule key>),
//     host "rookwatchd", object the rule's name part, rc_text naming the rule and the
//     cause. It is alerted when it appears and when its rc changes, and removed with an
//     rc 0 alert when the rule's search works again or the rule is disabled or removed.
//     While every search of a pass fails for the search service's reasons, one object
//     kSearchServiceObjectId stands for them all (search_service_watch.h).
//
// Plain functions and values; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/value.h"

namespace rookwatchd {

enum class ErrorAlerts { kEveryRun, kOnChange };
// alerting.error_alerts of the daemon's configuration (validate_config checked it).
ErrorAlerts error_alerts_mode(const Value& daemon_config);

// Why a run failed; the `reason` label of rookwatchd_rule_failing.
enum class FailureReason {
  kTimeout,    // no answer within elasticsearch.timeout
  kStatus,     // a status other than 200
  kTransport,  // refused, reset or empty connection, a name that does not resolve
  kShape,      // a 200 that is not JSON or lacks the structure the rule walks
  kRule,       // the rule itself: a missing field, scriptlets this daemon does not run
};
const char* failure_reason_name(FailureReason reason);

// A broken rule has no HTTP status of its own; its error object carries this rc.
inline constexpr long kRuleFailedRc = 500;
// A cause is cut to this many bytes (an alert record carries 256 of its text).
inline constexpr std::size_t kFailureCauseMax = 200;

struct RunFailure {
  FailureReason reason = FailureReason::kRule;
  long rc = kRuleFailedRc;
  std::string cause;  // one line, without the rule key, at most kFailureCauseMax bytes
  // The search service's failure rather than the rule's: no connection, no answer in
  // time, or a 5xx status. A 4xx, a 200 of the wrong shape or a broken rule is the rule's.
  bool service_level() const;
  // The cause as the search-service alert counts it: a transport failure's last part
  // ("Connection refused"), "answered 503", "no answer within 60 s".
  std::string service_cause() const;
};

// "search answered <status> <error type>: <reason>" from the service's error body (its
// first root cause when it has one), or "search answered <status>" and the body's first
// line when the body is not the service's error object.
std::string status_cause(long status, std::string_view body);
// Text cut at kFailureCauseMax bytes (on a UTF-8 boundary), line breaks made blanks.
std::string failure_cause_text(std::string_view text);

// The rule key without its "logquery:" start.
std::string error_object_name(std::string_view rule_key);
// "<rule key>:rookwatchd:<error_object_name>".
std::string error_object_id(std::string_view rule_key);
// Whether `objid` is the error object of `rule_key`.
bool is_error_object(std::string_view objid, std::string_view rule_key);

// The error object's result record: alert_hostname "rookwatchd", alert_object the rule's
// name part, rc, rc_text "<rule key>: <cause>", elapsed_time.
Value rule_error_record(std::string_view rule_key, const RunFailure& failure, double elapsed);
// Its return to normal: rc 0, rc_text "<rule key>: <text>".
Value rule_error_cleared_record(std::string_view rule_key, std::string_view text);

inline constexpr const char* kSearchWorksAgain = "search works again";
inline constexpr const char* kRuleDisabledText = "rule disabled, its search no longer runs";
inline constexpr const char* kRuleRemovedText = "rule removed from the check store";

// The one object that stands for a search service that is down.
inline constexpr const char* kSearchServiceObjectId = "rookwatchd:search-service";
inline constexpr const char* kSearchServiceObject = "search-service";
inline constexpr long kSearchServiceDownRc = 503;

}  // namespace rookwatchd
