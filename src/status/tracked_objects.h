// TrackedObject: one object of the state store as the status command and the status page
// show it, with its severity, and the order both show objects in.
//
// The rows are made by the daemon's side (expiry/object_listing.h), which reads the
// store; this header only holds values and pure functions over them. Thread-safe,
// nothing throws but allocation.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "common/value.h"

namespace rookwatchd::status {

// From the stored rc: 0 OK, 1 WARNING, 2 CRITICAL; any other value (a failed search's
// 502 or 504, a fraction, text, null) ERROR. Declared worst first.
enum class Severity { kCritical = 0, kError = 1, kWarning = 2, kOk = 3 };
inline constexpr std::size_t kSeverityCount = 4;

Severity severity_of(const Value& rc);
// "OK", "WARNING", "CRITICAL", "ERROR".
const char* severity_name(Severity severity);

// (NOLINT: clang-tidy 14 misreads the implicit members.)
struct TrackedObject {   // NOLINT(bugprone-exception-escape)
  std::string objid;     // the store name: "<rule key>:<host>:<object>"
  std::string rule_key;  // rule_key_of_object
  std::string host;      // the stored result's alert_hostname as text ("" without one)
  std::string object;    // its alert_object
  std::string rc_text;   // its rc_text
  Severity severity = Severity::kError;
  // The stored record as it was read: id, track_start, last_change, last_touched, state
  // (the rc), data. Null when it did not decode.
  Value record;
  double track_start = 0;
  double last_change = 0;
  double last_touched = 0;
  // Why the record could not be read ("" when it could); such an object is an ERROR.
  std::string unreadable;
  // What the alert state machine holds it in: "pending" (a raise waiting for its runs),
  // "flapping", "absent", or "" (also for rules that do not use the machine).
  std::string condition;
  // The documents link (links.search_ui) filled for it; "" without one.
  std::string link;
};

// Worst first, then the longest in that state (oldest last change), then by id.
// Unreadable records count as ERROR and, having no times, come first among those.
void sort_worst_first(std::vector<TrackedObject>& objects);

// Objects by severity, indexed by Severity.
std::array<std::size_t, kSeverityCount> count_by_severity(
    const std::vector<TrackedObject>& objects);

// The object as one JSON object, for scripts and other tools: "rule" and "severity" (and
// "condition" when it has one), then
// the stored record's entries as they are (times as numbers); for an unreadable record
// "id", "rule", "severity" and "unreadable" (the cause). A documents link ends it as
// "link".
Value object_json(const TrackedObject& object);

}  // namespace rookwatchd::status

namespace rookwatchd::status {

// "2026-12-15 20:21:27 +0100": the unix time in the local time zone, with its offset;
// without `seconds` "2026-12-15 20:21 +0100".
std::string local_time_text(double unix_seconds, bool seconds = true);
// An age, two units at most, cut down to whole units: "45s", "12m5s", "2h13m", "3d4h";
// "0s" for anything below one second (a clock ahead of the record's included).
std::string age_text(double seconds);

}  // namespace rookwatchd::status
