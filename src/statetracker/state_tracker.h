// StateTracker: remembers, per object id, the last state the daemon saw and when.
//
// Each object id has one StateRecord in the backend store, read and written whole:
//   {"id", "track_start", "last_change", "last_touched", "state", "data"}
// (times are wall-clock seconds since the epoch with fractions), and a seventh entry
// "sm" only for the objects of rules that use the alert state machine (pending runs,
// flapping, absence: evaluation/alert_machine.h); records without it read as before. The tracker
// keeps no copy of any record: every operation reads the store afresh, so several trackers over the
// same Redis share one truth (the last write wins; nothing is atomic across operations).
//
// Owned and used by one thread. Failures:
//   NotTrackedError "That object id is not being tracked" — current_state,
//     current_duration, last_touched_duration, get_data, set_data, update, remove on an
//     id the store does not hold (also when the record vanished between the existence
//     test and the read);
//   AlreadyTrackedError "That object id is already being tracked" — add on a held id;
//   UnreadableStateError "unreadable state record <id>: <cause>" — a read of a record
//     that does not decode or is not a mapping with the six entries (times as numbers);
//     exists() still answers true for it, so a caller can remove it and start afresh;
//   store failures pass through unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/function_ref.h"
#include "common/value.h"
#include "stores/key_value_store.h"

namespace rookwatchd {

// The name an object's history of changes is kept under (evaluation/evidence.h):
// "history:<objid>", outside the rule-key names every object listing reads. remove()
// removes it with the record.
inline std::string history_name(std::string_view objid) {
  std::string name = "history:";
  name += objid;
  return name;
}

class NotTrackedError : public Error {
 public:
  NotTrackedError() : Error("That object id is not being tracked") {}
};

class AlreadyTrackedError : public Error {
 public:
  AlreadyTrackedError() : Error("That object id is already being tracked") {}
};

class UnreadableStateError : public Error {
 public:
  using Error::Error;
};

class StateTracker {
 public:
  using Clock = std::function<double()>;

  // Without a backend the records live in an in-memory DictionaryStore and vanish with
  // the tracker. `clock` gives wall-clock seconds (the real clock when empty).
  explicit StateTracker(std::unique_ptr<KeyValueStore> state_backend = nullptr, Clock clock = {});

  bool exists(std::string_view objid);
  Value current_state(std::string_view objid);
  double current_duration(std::string_view objid);
  double last_touched_duration(std::string_view objid);
  Value get_data(std::string_view objid);
  // Replaces data; times and state stay.
  void set_data(std::string_view objid, const Value& data);
  // A new record with all three times now; data null when not given.
  void add(std::string_view objid, const Value& state);
  void add(std::string_view objid, const Value& state, const Value& data);
  // Advances last_touched. When `state` differs from the stored one: renews last_change
  // and state, and data when given (null given counts), and answers true.
  bool update(std::string_view objid, const Value& state);
  bool update(std::string_view objid, const Value& state, const Value& data);
  // Removes the record and the object's history.
  void remove(std::string_view objid);

  // The alert state machine's writes. write_machine: state and "sm" set (the entry added
  // when missing), data replaced when given, last_change renewed when the state differs,
  // last_touched renewed when `touched` (a result touched the object; absence marks it
  // without touching). True when the state differs. add_machine: a new record as add()
  // makes it, with "sm" as its seventh entry.
  bool write_machine(std::string_view objid, const Value& state, const Value* data, const Value& sm,
                     bool touched);
  void add_machine(std::string_view objid, const Value& state, const Value& data, const Value& sm);
  // The record as read_many would give it (the six entries judged), throwing what it
  // holds: NotTrackedError, UnreadableStateError.
  Value record(std::string_view objid) { return read(objid); }

  // The records of many ids in one batch of the store (KeyValueStore::get_many): each
  // answer holds the record read() would give for its id, or the error it would throw
  // (NotTrackedError, UnreadableStateError, a reply error). A connection failure fails
  // the whole batch.
  std::vector<BatchAnswer> read_many(const std::vector<std::string>& objids);
  // last_touched_duration for a record read_many gave.
  double last_touched_duration_of(const Value& record) const;

  KeyValueStore& impl() { return *impl_; }
  const Clock& clock() const { return clock_; }

 private:
  Value read(std::string_view objid);
  // The record as read() judges it, changed in place by `change` (given its track_start,
  // last_change, last_touched, state and data) and written back: one read and one write
  // of the store.
  using Change = FunctionRef<void(Value&, Value&, Value&, Value&, Value&)>;
  void change_record(std::string_view objid, Change change);
  // The record, judged as read() judges it, changed in place by `change` and written back.
  void modify_judged(std::string_view objid, FunctionRef<void(Value&)> change);
  void add_record(std::string_view objid, const Value& state, const Value* data);
  bool update_record(std::string_view objid, const Value& state, const Value* data);
  double now() const;

  std::unique_ptr<KeyValueStore> impl_;
  Clock clock_;
};

}  // namespace rookwatchd
