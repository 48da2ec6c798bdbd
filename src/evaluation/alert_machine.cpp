/*
 * Judges each new result of an object against what is kept of the earlier ones, and settles the rc
 * to store and whether to alert. machine_rules turns a rule's members into checked settings,
 * MachineState::from and to_value carry an object's memory from and to its stored form, and decide
 * combines the two. The stages of decide run in a fixed order, each building on the one before:
 * recovery thresholds, fresh start after silence, histories, run counts, reason for the alert,
 * flapping. The caller owns the state, which decide changes in place.
 */
#include "evaluation/alert_machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "common/numbers.h"
#include "rules/rule.h"
#include "rules/search_request.h"

namespace rookwatchd {
namespace {

// A whole-number member of at least `least` (at most `most`), or `fallback` when absent.
int whole_member(const Value* value, const char* name, int least, int most, int fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  const auto whole = whole_number(*value);
  if (!whole || *whole < least || *whole > most) {
    throw RuleFieldError("rule field '" + std::string(name) + "' must be a whole number from " +
                         std::to_string(least) + " to " + std::to_string(most));
  }
  return static_cast<int>(*whole);
}

std::optional<double> number_member(const Value* value, const char* name) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number()) {
    throw RuleFieldError("rule field '" + std::string(name) + "' must be a number");
  }
  return value->get<double>();
}

std::optional<double> duration_member(const Value* value, const char* name) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::optional<double> seconds = duration_seconds(*value);
  // Zero is refused, but a minus sign is not: duration_seconds has dropped it, so "-5m" reads as
  // 300.
  if (!seconds || *seconds <= 0) {
    throw RuleFieldError("rule field '" + std::string(name) +
                         "' must be a duration such as \"5m\" (a whole number and s, m, h, d "
                         "or w)");
  }
  return seconds;
}

std::string share_text(double share) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", share);
  return buf;
}

std::string number_text(double v) {
  // A whole number keeps all its digits; %g rounds to six significant ones and would show 1234567
  // as 1.23457e+06.
  if (const auto whole = whole_number(Value(v))) return std::to_string(*whole);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Trailing results of `runs` for which `holds` is true.
template <typename Holds>
int trailing(const std::vector<int>& runs, Holds holds) {
  // Counts back from the newest result and stops at the first that fails, so for 1, 0, 2, 2 and
  // "above 0" the answer is 2, not 3.
  int n = 0;
  for (auto it = runs.rbegin(); it != runs.rend() && holds(*it); ++it) ++n;
  return n;
}

void keep_last(std::vector<int>& v, std::size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
}

}  // namespace

std::optional<double> duration_seconds(const Value& text) {
  if (!text.is_string()) return std::nullopt;
  const std::string& s = text.get_ref<const std::string&>();
  if (s.empty() || std::string_view("smhdw").find(s.back()) == std::string_view::npos) {
    return std::nullopt;
  }
  try {
    const TimePoint zero{};
    // Measured from a fixed zero time, not the clock, so the same text gives the same length;
    // "-2h" moves it by -7200 s, which becomes 7200.
    const auto moved = relativetime_to_datetime(s, zero) - zero;
    const double seconds = std::chrono::duration<double>(moved).count();
    return seconds < 0 ? -seconds : seconds;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

MachineRules machine_rules(const Value& rule) {
  MachineRules rules;
  if (const Value* direction = find_rule_field(rule, "direction");
      direction != nullptr && !direction->is_null()) {
    if (*direction == "below") {
      rules.direction = Direction::kBelow;
    } else if (*direction != "above") {
      throw RuleFieldError("rule field 'direction' must be \"above\" or \"below\"");
    }
  }
  rules.pending = whole_member(find_rule_field(rule, "pending"), "pending", 1, 1000, 1);
  rules.recovering = whole_member(find_rule_field(rule, "recovering"), "recovering", 1, 1000, 1);
  rules.warning_recover =
      number_member(find_rule_field(rule, "warning_recover"), "warning_recover");
  rules.critical_recover =
      number_member(find_rule_field(rule, "critical_recover"), "critical_recover");
  if (const Value* flapping = find_rule_field(rule, "flapping");
      flapping != nullptr && !flapping->is_null()) {
    if (!flapping->is_object()) throw RuleFieldError("rule field 'flapping' must be an object");
    FlappingRule f;
    f.window = whole_member(find_rule_field(*flapping, "flapping.window"), "flapping.window", 2,
                            100, f.window);
    f.high = number_member(find_rule_field(*flapping, "flapping.high"), "flapping.high")
                 .value_or(f.high);
    f.low =
        number_member(find_rule_field(*flapping, "flapping.low"), "flapping.low").value_or(f.low);
    // The gap between low and high keeps the flag steady: with 0.25 and 0.5, a share of 0.4
    // neither starts nor ends flapping.
    if (f.high <= 0 || f.high > 1 || f.low < 0 || f.low >= f.high) {
      throw RuleFieldError("rule field 'flapping' needs 0 <= low < high <= 1 (low " +
                           share_text(f.low) + ", high " + share_text(f.high) + ")");
    }
    rules.flapping = f;
  }
  rules.absent_after = duration_member(find_rule_field(rule, "absent_after"), "absent_after");
  rules.absent_rc = whole_member(find_rule_field(rule, "absent_rc"), "absent_rc", 1, 2, 2);
  if (const auto forget = duration_member(find_rule_field(rule, "forget_after"), "forget_after")) {
    rules.forget_after = *forget;
  }
  return rules;
}

MachineState MachineState::from(const Value& sm) {
  MachineState state;
  // Anything but an object, null included, gives a fresh state with no history.
  if (!sm.is_object()) return state;
  const auto rcs = [&sm](const char* name, std::vector<int>& out) {
    const auto it = sm.find(name);
    if (it == sm.end() || !it->is_array()) return;
    for (const Value& v : *it) {
      if (const auto whole = whole_number(v)) out.push_back(static_cast<int>(*whole));
    }
  };
  rcs("runs", state.runs);
  rcs("changes", state.changes);
  if (const auto it = sm.find("previous"); it != sm.end()) {
    if (const auto whole = whole_number(*it)) state.previous = static_cast<int>(*whole);
  }
  const auto flag = [&sm](const char* name) {
    const auto it = sm.find(name);
    return it != sm.end() && it->is_boolean() && it->get<bool>();
  };
  state.flapping = flag("flapping");
  state.absent = flag("absent");
  state.unannounced = flag("unannounced");
  if (const auto it = sm.find("pending_rc"); it != sm.end()) {
    if (const auto whole = whole_number(*it)) state.pending_rc = static_cast<int>(*whole);
  }
  return state;
}

Value MachineState::to_value() const {
  Value sm = Value::object();
  sm["runs"] = runs;
  sm["changes"] = changes;
  sm["previous"] = previous ? Value(*previous) : Value();
  sm["flapping"] = flapping;
  sm["absent"] = absent;
  sm["unannounced"] = unannounced;
  sm["pending_rc"] = pending_rc ? Value(*pending_rc) : Value();
  return sm;
}

double flapping_share(const std::vector<int>& changes, int window) {
  // A window of 1 would make the divisor window - 1 below zero.
  if (window < 2) return 0;
  double weighted = 0;
  double total = 0;
  // Index 0 is the oldest of the window; the latest change is its newest entry.
  const auto n = static_cast<std::ptrdiff_t>(changes.size());
  for (int i = 0; i < window; ++i) {
    // A window of 5 has the weights 0.8, 0.9, 1.0, 1.1 and 1.2, in total 5. Changes of 1, 0, 1
    // fill its newest three slots, so the share is (1.0 + 1.2) / 5 = 0.44.
    const double weight = 0.8 + 0.4 * i / (window - 1);
    total += weight;
    const std::ptrdiff_t from_end = window - 1 - i;  // 0: the newest
    if (from_end < n && changes[static_cast<std::size_t>(n - 1 - from_end)] != 0) {
      weighted += weight;
    }
  }
  return weighted / total;
}

Decision decide(const MachineRules& rules, MachineState& state, std::optional<int> stored_rc,
                int rc, std::optional<double> measure) {
  Decision d;
  int effective = rc;
  const int base = stored_rc.value_or(0);
  // Recovery thresholds hold a stored rc until the measure is back past them.
  if (stored_rc && measure && effective < base) {
    const bool above = rules.direction == Direction::kAbove;
    // A measure equal to the threshold counts as back: with direction above and a threshold of 8,
    // 9 holds the rc and 8 lets it go.
    const auto not_back = [&](double threshold) {
      return above ? *measure > threshold : *measure < threshold;
    };
    // A fall from 2 that gets past the critical threshold can still stop at 1: stored 2, rc 0,
    // measure 75, critical_recover 85 and warning_recover 70 give 1.
    if (base == 2 && rules.critical_recover && not_back(*rules.critical_recover)) {
      effective = 2;
      d.note = "held by recovery threshold " + number_text(*rules.critical_recover);
    } else if (base >= 1 && effective < 1 && rules.warning_recover &&
               not_back(*rules.warning_recover)) {
      effective = 1;
      d.note = "held by recovery threshold " + number_text(*rules.warning_recover);
    }
  }

  const bool returning = state.absent;
  if (returning) {
    // Back from silence: the judgement starts afresh.
    state.absent = false;
    // Results from before the gap must not complete a run or count as changes. The flapping flag
    // is not reset here; if the rule has flapping, the last stage judges it on the emptied
    // history.
    state.runs.clear();
    state.changes.clear();
    state.previous.reset();
  }

  if (rules.flapping) {
    // The comparison has to come before previous is overwritten. A first result has nothing to
    // differ from and adds no entry.
    if (state.previous) state.changes.push_back(effective != *state.previous ? 1 : 0);
    keep_last(state.changes, static_cast<std::size_t>(rules.flapping->window));
  }
  state.previous = effective;

  // One history serves raises and recoveries alike, so it keeps as many results as the longer of
  // the two counts needs.
  const int kept = std::max(rules.pending, rules.recovering);
  if (kept > 1) {
    state.runs.push_back(effective);
    keep_last(state.runs, static_cast<std::size_t>(kept));
  } else {
    state.runs.clear();
  }

  int target = base;
  // Cleared on each result and set again below while a raise still waits, so a raise that falls
  // away does not linger.
  state.pending_rc.reset();
  if (effective > base) {
    if (rules.pending <= 1) {
      target = effective;
    } else {
      const int run = trailing(state.runs, [base](int r) { return r > base; });
      if (run >= rules.pending) {
        // The raise goes to the lowest rc of the run, the level each of its results reached:
        // pending 3 at stored 0 with 2, 1, 2 gives 1.
        target = *std::min_element(state.runs.end() - rules.pending, state.runs.end());
      } else {
        state.pending_rc = effective;
        d.note = "pending " + std::to_string(run) + " of " + std::to_string(rules.pending);
      }
    }
  } else if (effective < base) {
    if (rules.recovering <= 1) {
      target = effective;
    } else {
      const int run = trailing(state.runs, [base](int r) { return r < base; });
      if (run >= rules.recovering) {
        // The mirror of a raise: the fall goes to the worst rc of the run, so recovering 2 at
        // stored 2 with 1, 0 gives 1.
        target = *std::max_element(state.runs.end() - rules.recovering, state.runs.end());
      } else {
        d.note = "recovering " + std::to_string(run) + " of " + std::to_string(rules.recovering);
      }
    }
  }
  d.rc = target;

  if (!stored_rc) {
    // A first sighting whose raise is still pending is kept at rc 0, unannounced.
    state.unannounced = target == 0 && state.pending_rc.has_value();
    d.alert = !state.unannounced;
    d.why = d.alert ? Why::kFirst : Why::kNone;
  } else if (state.unannounced) {
    // The object stays unannounced while its rc stays put, even if the pending raise has gone. The
    // raise that completes is then reported as a first sighting, not as a change.
    if (target != base) {
      state.unannounced = false;
      d.alert = true;
      d.why = Why::kFirst;
    }
  } else if (returning) {
    // Alerted even when the rc equals the stored one, since the silence itself has ended.
    d.alert = true;
    d.why = Why::kReturn;
  } else if (target != base) {
    d.alert = true;
    d.why = Why::kChange;
  }

  // Comes last because it overrides the reason found above: ongoing flapping mutes the alert,
  // while d.rc is still the rc judged. Unannounced objects are passed over, so flapping cannot
  // announce them early.
  if (rules.flapping && !state.unannounced) {
    const double share = flapping_share(state.changes, rules.flapping->window);
    if (!state.flapping && share > rules.flapping->high) {
      state.flapping = true;
      d.alert = true;
      d.why = Why::kFlappingStart;
      d.note = "flapping " + share_text(share);
    } else if (state.flapping && share < rules.flapping->low) {
      // Its true state, once, even when it equals the last one sent.
      state.flapping = false;
      d.alert = true;
      d.why = Why::kFlappingEnd;
    } else if (state.flapping) {
      d.alert = false;
      d.why = Why::kNone;
      d.note = "flapping " + share_text(share);
    }
  }
  return d;
}

const char* why_name(Why why) {
  switch (why) {
    case Why::kFirst: return "first sighting";
    case Why::kFlappingStart: return "flapping";
    case Why::kFlappingEnd: return "flapping ended";
    case Why::kReturn: return "back from silence";
    case Why::kChange:
    case Why::kNone: break;
  }
  return "change";
}

std::string machine_condition(const Value& sm) {
  if (!sm.is_object()) return "";
  const MachineState state = MachineState::from(sm);
  // Several of these can hold at once and the first in this order is shown, so an absent object
  // reads "absent" even if it was flapping.
  if (state.absent) return "absent";
  if (state.flapping) return "flapping";
  if (state.pending_rc) return "pending";
  return "";
}

}  // namespace rookwatchd
