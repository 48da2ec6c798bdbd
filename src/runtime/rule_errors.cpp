/*
 * Turns the failure of a rule run into what is reported about it: a cause on one line, a reason
 * name, and a record under the daemon's own object name. A search answer with an error status goes
 * through status_cause, which digs the most telling text out of the body and hands it to
 * failure_cause_text to flatten and shorten. The error record and the cleared record take their
 * host and object from the same key in the same way, so both name one object. Nothing here keeps
 * state between calls.
 */
#include "runtime/rule_errors.h"

#include "common/limited_decode.h"
#include "common/logging.h"
#include "rules/rule.h"
#include "rules/rule_keys.h"

namespace rookwatchd {
namespace {

// The pointer refers into `object`, so it holds only while that value lives unchanged. Null stands
// for a non-object, an absent member and a member that is not a string alike.
const std::string* text_member(const Value& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Only the exact text "on_change" selects kOnChange; a missing section, a wrong type or another
// word falls back to kEveryRun.
ErrorAlerts error_alerts_mode(const Value& daemon_config) {
  if (!daemon_config.is_object()) return ErrorAlerts::kEveryRun;
  const auto alerting = daemon_config.find("alerting");
  if (alerting == daemon_config.end() || !alerting->is_object()) return ErrorAlerts::kEveryRun;
  const std::string* mode = text_member(*alerting, "error_alerts");
  return mode != nullptr && *mode == "on_change" ? ErrorAlerts::kOnChange : ErrorAlerts::kEveryRun;
}

const char* failure_reason_name(FailureReason reason) {
  switch (reason) {
    case FailureReason::kTimeout: return "timeout";
    case FailureReason::kStatus: return "status";
    case FailureReason::kTransport: return "transport";
    case FailureReason::kShape: return "shape";
    case FailureReason::kRule: return "rule";
  }
  return "rule";
}

bool RunFailure::service_level() const {
  switch (reason) {
    case FailureReason::kTimeout:
    case FailureReason::kTransport: return true;
    // A 503 counts against the service, while a 404 or 429 counts against the request.
    case FailureReason::kStatus: return rc >= 500 && rc <= 599;
    case FailureReason::kShape:
    case FailureReason::kRule: return false;
  }
  return false;
}

std::string RunFailure::service_cause() const {
  switch (reason) {
    case FailureReason::kStatus: return "answered " + std::to_string(rc);
    case FailureReason::kTransport: {
      // libcurl's text ends with the system's word for it: "... : Connection refused".
      const std::size_t colon = cause.rfind(": ");
      // With no ": " in the text, the whole cause is returned.
      return colon == std::string::npos ? cause : cause.substr(colon + 2);
    }
    default: return cause;
  }
}

std::string failure_cause_text(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (line.size() <= kFailureCauseMax) return line;
  // `line[end]` is the first byte dropped. If it continues a character, the cut would split that
  // character, so `end` moves back to its lead byte and the character goes whole. The limit
  // excludes the three dots added after.
  std::size_t end = kFailureCauseMax;
  // Back to the start of a UTF-8 character.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
  line += "...";
  return line;
}

// For a 503 whose first root cause has type "x" and reason "y", the result is "search answered 503
// x: y". A JSON object without a usable "error" adds nothing to the status.
std::string status_cause(long status, std::string_view body) {
  std::string cause = "search answered " + std::to_string(status);
  Value decoded;
  try {
    decoded = decode_json_limited(body);
  } catch (const std::exception&) {
    // Not the service's own error object (a proxy's page): its first line says most.
  }
  const Value* error = nullptr;
  if (decoded.is_object()) {
    const auto it = decoded.find("error");
    if (it != decoded.end()) error = &*it;
  }
  if (error != nullptr && error->is_object()) {
    // The first root cause names what the search tripped on; the top level often only
    // says "all shards failed".
    const Value* what = error;
    if (const auto roots = error->find("root_cause"); roots != error->end() && roots->is_array() &&
                                                      !roots->empty() &&
                                                      roots->front().is_object()) {
      what = &roots->front();
    }
    if (const std::string* type = text_member(*what, "type")) cause += " " + *type;
    if (const std::string* reason = text_member(*what, "reason")) cause += ": " + *reason;
  } else if (error != nullptr && error->is_string()) {
    cause += ": " + error->get<std::string>();
  } else if (!decoded.is_object()) {
    // Also reached by valid JSON that is not an object. Without a newline, the whole body is taken
    // and shortened below.
    const std::string_view first = body.substr(0, body.find('\n'));
    if (!first.empty()) cause += ": " + std::string(first);
  }
  return failure_cause_text(cause);
}

std::string error_object_name(std::string_view rule_key) {
  const std::string start = std::string(kRuleKeyPrefix) + ":";
  // The strict `>` leaves a key that is nothing but the prefix whole, so the name never becomes
  // empty through stripping.
  if (rule_key.size() > start.size() && rule_key.substr(0, start.size()) == start) {
    rule_key.remove_prefix(start.size());
  }
  return std::string(rule_key);
}

// The full key stays in front, so keys that differ only by the prefix share an object name but not
// an id.
std::string error_object_id(std::string_view rule_key) {
  return std::string(rule_key) + ":" + kDaemonObjectName + ":" + error_object_name(rule_key);
}

bool is_error_object(std::string_view objid, std::string_view rule_key) {
  return objid == error_object_id(rule_key);
}

Value rule_error_record(std::string_view rule_key, const RunFailure& failure, double elapsed) {
  Value record = Value::object();
  record["alert_hostname"] = kDaemonObjectName;
  record["alert_object"] = error_object_name(rule_key);
  record["rc"] = failure.rc;
  record["rc_text"] = std::string(rule_key) + ": " + failure.cause;
  record["elapsed_time"] = elapsed;
  record["reason"] = failure_reason_name(failure.reason);
  return record;
}

Value rule_error_cleared_record(std::string_view rule_key, std::string_view text) {
  Value record = Value::object();
  record["alert_hostname"] = kDaemonObjectName;
  record["alert_object"] = error_object_name(rule_key);
  record["rc"] = 0;
  record["rc_text"] = std::string(rule_key) + ": " + std::string(text);
  record["elapsed_time"] = 0;
  return record;
}

}  // namespace rookwatchd
