/*
 * Turns a stored rc into a severity, then orders, counts and serializes tracked objects by it, and
 * formats times and ages as text. The functions keep no state between calls; the numeric order of
 * Severity ties them together, since sorting compares it and counting indexes by it.
 */
#include "status/tracked_objects.h"

#include <algorithm>
#include <ctime>
#include <tuple>

#include "common/numbers.h"

namespace rookwatchd::status {

Severity severity_of(const Value& rc) {
  const auto whole = whole_number(rc);
  if (!whole) return Severity::kError;
  switch (*whole) {
    case 0: return Severity::kOk;
    case 1: return Severity::kWarning;
    case 2: return Severity::kCritical;
    default: return Severity::kError;
  }
}

const char* severity_name(Severity severity) {
  switch (severity) {
    case Severity::kOk: return "OK";
    case Severity::kWarning: return "WARNING";
    case Severity::kCritical: return "CRITICAL";
    case Severity::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // when a new one is not handled.
  return "ERROR";
}

void sort_worst_first(std::vector<TrackedObject>& objects) {
  std::stable_sort(objects.begin(), objects.end(),
                   [](const TrackedObject& a, const TrackedObject& b) {
                     // A smaller enumerator is worse, so plain ascending order works: of two
                     // CRITICAL objects last changed at 100 and 200, the one from 100 comes first.
                     return std::tie(a.severity, a.last_change, a.objid) <
                            std::tie(b.severity, b.last_change, b.objid);
                   });
}

std::array<std::size_t, kSeverityCount> count_by_severity(
    const std::vector<TrackedObject>& objects) {
  std::array<std::size_t, kSeverityCount> counts{};
  // The enumerators must stay within 0 to kSeverityCount - 1, or this writes outside the array.
  for (const TrackedObject& o : objects) ++counts[static_cast<std::size_t>(o.severity)];
  return counts;
}

Value object_json(const TrackedObject& object) {
  Value out = Value::object();
  // Returning here keeps the loop over the record's items to real objects.
  if (!object.unreadable.empty() || !object.record.is_object()) {
    out["id"] = object.objid;
    out["rule"] = object.rule_key;
    out["severity"] = severity_name(object.severity);
    out["unreadable"] = object.unreadable;
    return out;
  }
  out["rule"] = object.rule_key;
  out["severity"] = severity_name(object.severity);
  if (!object.condition.empty()) out["condition"] = object.condition;
  for (const auto& [key, value] : object.record.items()) out[key] = value;
  if (!object.link.empty()) out["link"] = object.link;
  return out;
}

}  // namespace rookwatchd::status

namespace rookwatchd::status {

std::string local_time_text(double unix_seconds, bool seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // Fails when the year does not fit in a tm.
  if (localtime_r(&t, &local) == nullptr) return "?";
  char text[64];
  const std::size_t n = std::strftime(
      text, sizeof text, seconds ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M %z", &local);
  return std::string(text, n);
}

std::string age_text(double seconds) {
  // Negated so that NaN, which fails every comparison, also gives "0s".
  if (!(seconds >= 1)) return "0s";
  // The cap keeps huge or infinite ages within long long, where the cast is defined.
  const auto s = static_cast<long long>(std::min(seconds, 1e15));
  const long long days = s / 86400;
  const long long hours = s % 86400 / 3600;
  const long long minutes = s % 3600 / 60;
  const long long secs = s % 60;
  const auto two = [](long long a, const char* ua, long long b, const char* ub) {
    std::string out = std::to_string(a) + ua;
    // A zero second unit is dropped: 86700 s is 1 day, 0 hours and 5 minutes, and gives "1d".
    if (b != 0) out += std::to_string(b) + ub;
    return out;
  };
  if (days > 0) return two(days, "d", hours, "h");
  if (hours > 0) return two(hours, "h", minutes, "m");
  if (minutes > 0) return two(minutes, "m", secs, "s");
  return std::to_string(secs) + "s";
}

}  // namespace rookwatchd::status
