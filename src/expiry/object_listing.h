// The tracked objects of the state store as the status command and the status page show
// them: every object the expiry would list ("logquery:*" names; leases, the member list
// and the outbox live beside them and are left out), read in pipelined batches
// (StateTracker::read_many), made into rows (status/tracked_objects.h) and sorted worst
// first. Read only: nothing is written or removed, an unreadable record included.
//
// Runs on the calling thread with the caller's tracker. A record that does not decode,
// lacks its entries or is refused by the store (a key of another Redis type) becomes an
// ERROR row saying so; a record removed between the listing and the read is left out.
// A store that cannot be reached throws what the store throws (StoreConnectionError).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/value.h"
#include "runtime/search_links.h"
#include "statetracker/state_tracker.h"
#include "status/tracked_objects.h"
#include "stores/key_value_store.h"

namespace rookwatchd {

// The row of one object id: the record as read_many gave it.
status::TrackedObject tracked_object(const std::string& objid, const Value& record);

// The row of the one object `objid` names, as the listing would give it (an unreadable
// record as its ERROR row); nothing when no such object is tracked or the id is not one
// the listing shows (a lease, a history, the outbox).
std::optional<status::TrackedObject> read_tracked_object(StateTracker& tracker,
                                                         const std::string& objid);

// Every object, or with a `rule_key` only that rule's (objects of a rule "logquery:a:b"
// do not count as objects of "logquery:a").
std::vector<status::TrackedObject> list_tracked_objects(StateTracker& tracker,
                                                        const std::string& rule_key = "");

// Gives each readable object the documents link of `links` (none when it has no
// template): its rule read from `check_store`, the window the rule's search has when it
// ends at the object's last_touched. An object whose rule is gone or does not read gets
// none; StoreConnectionError propagates.
void add_object_links(std::vector<status::TrackedObject>& objects, KeyValueStore& check_store,
                      SearchLinks& links, const Logger& logger);

}  // namespace rookwatchd
