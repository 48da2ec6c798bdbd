// Expiry: tracked objects that no result has touched for more than STATE_EXPIRE_SECS
// are removed, and a return-to-normal record (the stored result with rc 0 and a new
// rc_text) goes to the alert and then the metric queue. Runs on the expiry thread only.
//
// Two kinds of pass:
//   - expire_rule, for each rule of a feed: its objects, with the rule's normal message;
//     held back while the rule's search is failing (see there);
//   - expire_removed_rules, once per feed: objects that no listed rule covers, whose
//     rule was removed from the check store, with "Rule <key> was removed".
// Every expired object gives one info line "Expiring objid <id> last_touched=<s>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/repeat_limit.h"
#include "runtime/context.h"
#include "statetracker/state_tracker.h"

namespace rookwatchd {

// The objects of the state store as one listing found them (one KEYS per Redis node for
// the whole feed, where a KEYS per rule would scan the whole database once per rule),
// filed under every rule key of the feed that covers them: the rule key followed by ":"
// begins the object id. The expiry thread makes one per feed. Not thread-safe.
class FeedListing {
 public:
  // Lists every object; throws what the store's listing throws.
  FeedListing(StateTracker& tracker, const std::vector<std::string>& rule_keys);

  // The listed ids of `rule_key`'s pass, without those removed since the listing; given
  // once per listing, and nullopt for a key the feed did not list or already took (its
  // pass then lists on its own).
  std::optional<std::vector<std::string>> take(const std::string& rule_key);
  // Whether the listing holds objects of `rule_key` that no pass removed, taken or not.
  bool has_objects(const std::string& rule_key) const;
  // The listed ids that no rule key of the feed covers: objects of removed rules.
  std::vector<std::string> uncovered() const;
  // An object a pass removed: later passes of this listing leave it out.
  void removed(const std::string& objid) { removed_.insert(objid); }

 private:
  std::vector<std::string> objids_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_rule_;
  std::unordered_set<std::string> not_taken_;  // the feed's rule keys not yet taken
  std::vector<std::uint32_t> uncovered_;
  std::unordered_set<std::string> removed_;
};

// One rule's pass over its objects (listed by the rule key followed by ":", so the pass
// for logquery:a also covers the objects of logquery:a:b), taken from `listing` when it
// has them. An enabled rule's pass first waits for the rule's run of the same scheduler
// pass and is postponed, every object left as it is, when that search failed; a
// disabled rule expires at once. A failure on one object is logged naming it and the
// pass goes on; a store connection failure ends the pass for this rule with one error
// line. With `repeats`, lines that repeat for every rule or object of a feed are shown
// for the first few of each kind and counted after. The log lines and the waits in
// full: expiry_loop.md beside this header.
void expire_rule(Config& config, StateTracker& tracker, const WorkItem& item, long tid,
                 FeedListing* listing = nullptr, RepeatLimit* repeats = nullptr);

// The rule key of a stored object: its id without the ":<host>:<object>" that the stored
// result's alert_hostname and alert_object give (rule names may hold ":" themselves).
// When the stored result does not end the id that way (no result, or one the daemon did
// not write), the id without its last two ":"-parts, or the whole id when it has fewer.
std::string rule_key_of_object(const std::string& objid, const Value& data);

// The objects of removed rules: one listing of every object in the state store, and for
// each object id that no key of `rule_keys` (the feed's listing of the check store)
// followed by ":" begins, and that is idle for more than STATE_EXPIRE_SECS: the stored
// result with rc 0 and rc_text "Rule <key> was removed" (key by rule_key_of_object) is
// queued with the item {key, null}, and the object is removed. Failures are handled as
// in expire_rule; a failing listing ends the pass with one error line.
void expire_removed_rules(Config& config, StateTracker& tracker,
                          const std::vector<std::string>& rule_keys, long tid);

// A service thread's body (runtime/loop.h gives the loop convention); lets no
// exception escape.
// Expires tracked objects of the rules fed on expire_queue.
void expiration_thread(Config& config);

}  // namespace rookwatchd
