// The alert state machine: what a rule's opt-in members make of each result before its
// state is stored and alerted (pending raises, recovery thresholds and runs, flapping,
// absence). A rule without any of them never reaches it: its results are stored and
// alerted as they come. The states, member by member, are drawn in docs/alert-states.md.
//
// Pure functions and plain data; safe on any thread. machine_rules throws RuleFieldError
// naming a member of the wrong kind or out of range.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace rookwatchd {

enum class Direction { kAbove, kBelow };

struct FlappingRule {
  int window = 20;    // results judged
  double high = 0.5;  // a share of changes above it starts flapping
  double low = 0.25;  // below it, flapping ends
};

struct MachineRules {
  Direction direction = Direction::kAbove;
  int pending = 1;     // consecutive results a raise needs
  int recovering = 1;  // consecutive results a lowering needs
  std::optional<double> warning_recover;
  std::optional<double> critical_recover;
  std::optional<FlappingRule> flapping;
  std::optional<double> absent_after;  // seconds of silence
  int absent_rc = 2;
  double forget_after = 24 * 3600.0;  // seconds of silence, with absent_after only

  // Whether the rule uses the machine, so that its objects' records carry "sm".
  bool any() const {
    return pending > 1 || recovering > 1 || warning_recover || critical_recover || flapping ||
           absent_after;
  }
};

// The members of `rule` as the machine reads them (defaults for absent ones).
MachineRules machine_rules(const Value& rule);

// A duration of the searchtime grammar ("5m", "-2h", "90s", "1d") in seconds, its sign
// dropped; nullopt when it does not read as one.
std::optional<double> duration_seconds(const Value& text);

// What the machine keeps of an object between results: the record's "sm" entry.
struct MachineState {
  std::vector<int> runs;        // effective rc of the latest results, newest last
  std::vector<int> changes;     // 1 where a result's effective rc differed from the one before
  std::optional<int> previous;  // the latest result's effective rc
  bool flapping = false;
  bool absent = false;
  // Tracked while its first raise is pending: the receiver has not heard of it yet.
  bool unannounced = false;
  std::optional<int> pending_rc;  // the raise waiting for its runs, when one waits

  static MachineState from(const Value& sm);  // tolerant: what does not read is left out
  Value to_value() const;
};

enum class Why { kNone, kFirst, kChange, kFlappingStart, kFlappingEnd, kReturn };

// How a record's reason reads: "first sighting", "change", "flapping", "flapping ended",
// "back from silence" ("change" for kNone).
const char* why_name(Why why);

struct Decision {
  int rc = 0;          // the rc to store
  bool alert = false;  // whether the receiver hears of it
  Why why = Why::kNone;
  std::string note;  // "pending 2 of 3", "held by recovery threshold 8", "flapping 0.55"
};

// Judges one result of rc `rc` (0, 1 or 2) and measure `measure` for an object stored
// at `stored_rc` (none: a first sighting), updating `state`.
Decision decide(const MachineRules& rules, MachineState& state, std::optional<int> stored_rc,
                int rc, std::optional<double> measure);

// The share of changes among the last `window` results, weighted from 0.8 (oldest) to
// 1.2 (newest); results an object has not had yet count as no change.
double flapping_share(const std::vector<int>& changes, int window);

// "pending", "flapping", "absent" or "" for a stored "sm" entry: how the status views
// show an object.
std::string machine_condition(const Value& sm);

}  // namespace rookwatchd
