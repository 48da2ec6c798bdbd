// Evidence: one entry per state change of an object (first sighting, change, absence,
// flapping), kept in the state store beside its record as the object's history
// (KeyValueStore::append_history under history_name, the newest
// tuning.history_per_object of them), so that an operator can see why it fired: when,
// the rc and text, the search window and index, the search body (stored once per
// distinct body under body_name, for kBodySeconds), the measure and the threshold it
// crossed (or the hit of a query rule), and the rule's version. Written only when a state
// changed; nothing on a pass where nothing changes. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>

#include "common/value.h"
#include "rules/search_request.h"
#include "statetracker/state_tracker.h"
#include "stores/key_value_store.h"

namespace rookwatchd {

// What an entry records of the run that made the change.
struct EvidenceRun {
  SearchWindow window;
  std::string index;
  std::string body;
};

inline constexpr std::size_t kDefaultHistoryPerObject = 50;
inline constexpr long long kBodySeconds = 30LL * 24 * 3600;
inline constexpr std::size_t kEvidenceHitMax = 4096;

// tuning.history_per_object of the daemon configuration (0: no evidence kept).
std::size_t history_per_object(const Value& daemon_config);

// The name a search body is kept under: "body:<hash of the body>".
std::string body_name(std::string_view body);
// A short hash of the rule's stored definition.
std::string rule_version(const Value& rule);

// "measure 143 > critical 100", "measure 5 <= warning 10" (with direction "below" the
// comparisons turn), "hit" for a query rule's result.
std::string threshold_crossed(const Value& rule, const Value& record);

// The entry for a change of `record` (the record sent), `why` what made it ("first
// sighting", "change", "absence", ...), at `now`; `run` the run that made it (none for a
// change made by the expiry pass).
HashFields evidence_fields(const Value& rule, const Value& record, const std::string& why,
                           double now, const EvidenceRun* run);

}  // namespace rookwatchd
