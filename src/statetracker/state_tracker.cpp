/*
 * Keeps one record per object id in a key-value store. Single reads go through read(), batches
 * through read_many() and changes through modify_judged(), and all three hand the stored value to
 * judge(), so a broken record gives the same errors on each path. A new record is written after a
 * separate existence test, so the two steps are not atomic. The tracker itself holds just the
 * store and the clock.
 */
#include "statetracker/state_tracker.h"

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

#include "common/clock.h"
#include "stores/store_dictionary.h"

namespace rookwatchd {

StateTracker::StateTracker(std::unique_ptr<KeyValueStore> state_backend, Clock clock)
    : impl_(state_backend ? std::move(state_backend) : std::make_unique<DictionaryStore>()),
      clock_(std::move(clock)) {}

double StateTracker::now() const { return clock_ ? clock_() : wall_seconds(); }

namespace {

// A record's six entries, in the order their absence is told; the times are 1 to 3.
enum Entry { kId, kTrackStart, kLastChange, kLastTouched, kState, kData, kEntries };
// Indexed by Entry, so the order here has to follow the enum.
constexpr std::array<std::string_view, kEntries> kEntryNames = {
    "id", "track_start", "last_change", "last_touched", "state", "data"};

// The entries of a mapping, found in one walk of its members; null where one is missing.
template <typename V>
std::array<V*, kEntries> entries_of(V& record) {
  using Members = std::conditional_t<std::is_const_v<V>, const Value::object_t, Value::object_t>;
  // Starts as all null pointers, which is how a missing entry shows. The pointers lead into the
  // record itself: writing through them changes it, and adding a member to the record may leave
  // them dangling.
  std::array<V*, kEntries> found{};
  for (auto& [key, value] : record.template get_ref<Members&>()) {
    for (std::size_t i = 0; i < kEntries; ++i) {
      // Were a name to occur twice, the first would be kept. Other members, such as "sm", match
      // nothing and are passed over.
      if (found[i] == nullptr && key == kEntryNames[i]) {
        found[i] = &value;
        break;
      }
    }
  }
  return found;
}

// What is wrong with a decoded mapping's entries, or "" when it has the six.
template <typename V>
std::string entries_problem(const std::array<V*, kEntries>& found) {
  // Presence comes first because the loop over the times dereferences the pointers. One problem is
  // told at a time: a record lacking both "state" and "data" gives "no state".
  for (std::size_t i = 0; i < kEntries; ++i) {
    if (found[i] == nullptr) return "no " + std::string(kEntryNames[i]);
  }
  for (const std::size_t time : {kTrackStart, kLastChange, kLastTouched}) {
    if (!found[time]->is_number()) return std::string(kEntryNames[time]) + " is not a number";
  }
  return "";
}

// For the id "web1" and the cause "no state" this gives "unreadable state record web1: no state".
std::string unreadable(std::string_view objid, std::string_view cause) {
  std::string what = "unreadable state record ";
  what += objid;
  what += ": ";
  what += cause;
  return what;
}

// Throws what read() throws for a record as the store gave it; its entries when it
// throws nothing.
template <typename V>
std::array<V*, kEntries> judge(std::string_view objid, V& record) {
  // Another thread may have removed the record since the existence test.
  if (record.is_null()) throw NotTrackedError();
  if (!record.is_object()) throw UnreadableStateError(unreadable(objid, "not a mapping"));
  const std::array<V*, kEntries> found = entries_of(record);
  if (const std::string problem = entries_problem(found); !problem.empty()) {
    throw UnreadableStateError(unreadable(objid, problem));
  }
  return found;
}

}  // namespace

// An absent record can show in three ways, each ending as NotTrackedError: the existence test
// fails, get() throws NotFoundError because the record went away in between, or a null value comes
// back and judge() rejects it.
Value StateTracker::read(std::string_view objid) {
  if (!impl_->exists(objid)) throw NotTrackedError();
  Value record;
  try {
    record = impl_->get(objid);
  } catch (const NotFoundError&) {
    throw NotTrackedError();
  } catch (const SerializerError& e) {
    throw UnreadableStateError(unreadable(objid, e.what()));
  }
  // Called for its exceptions alone; the entries it returns are not needed.
  judge(objid, record);
  return record;
}

// The entry pointers can be dereferenced untested, since modify_judged() has run judge() on the
// same record before this callback gets it.
void StateTracker::change_record(std::string_view objid, Change change) {
  modify_judged(objid, [&](Value& record) {
    const std::array<Value*, kEntries> found = entries_of(record);
    change(*found[kTrackStart], *found[kLastChange], *found[kLastTouched], *found[kState],
           *found[kData]);
  });
}

void StateTracker::modify_judged(std::string_view objid, FunctionRef<void(Value&)> change) {
  if (!impl_->exists(objid)) throw NotTrackedError();
  // The read's failures are read()'s; those of the write after it pass through as they are.
  bool read = false;
  // The flag turns true once the store hands over the record. A SerializerError before that comes
  // from decoding and becomes UnreadableStateError; one after it belongs to the write and is
  // rethrown. What judge() throws is of neither caught type's making and leaves before the change
  // is applied.
  try {
    impl_->modify(objid, [&](Value& record) {
      read = true;
      judge(objid, record);
      change(record);
    });
  } catch (const NotFoundError&) {
    if (read) throw;
    throw NotTrackedError();
  } catch (const SerializerError& e) {
    if (read) throw;
    throw UnreadableStateError(unreadable(objid, e.what()));
  }
}

bool StateTracker::exists(std::string_view objid) { return impl_->exists(objid) != 0; }

Value StateTracker::current_state(std::string_view objid) {
  // The fallback is not reached: read() has already thrown for a record without this entry.
  return read(objid).value("state", Value());
}

double StateTracker::current_duration(std::string_view objid) {
  // With the clock at 1000 and last_change at 940 this is 60 seconds.
  return now() - read(objid).value("last_change", 0.0);
}

double StateTracker::last_touched_duration(std::string_view objid) {
  return now() - read(objid).value("last_touched", 0.0);
}

Value StateTracker::get_data(std::string_view objid) { return read(objid).value("data", Value()); }

void StateTracker::set_data(std::string_view objid, const Value& data) {
  change_record(
      objid, [&data](Value&, Value&, Value&, Value&, Value& stored_data) { stored_data = data; });
}

void StateTracker::add(std::string_view objid, const Value& state) {
  add_record(objid, state, nullptr);
}

void StateTracker::add(std::string_view objid, const Value& state, const Value& data) {
  add_record(objid, state, &data);
}

void StateTracker::add_record(std::string_view objid, const Value& state, const Value* data) {
  if (impl_->exists(objid)) throw AlreadyTrackedError();
  // Read once, so that the three times of a new record are exactly equal.
  const double t = now();
  Value record = Value::object();
  record.get_ref<Value::object_t&>().reserve(6);
  record["id"] = std::string(objid);
  record["track_start"] = t;
  record["last_change"] = t;
  record["last_touched"] = t;
  record["state"] = state;
  // Data that was not given and data given as null are stored alike; only update() tells them
  // apart.
  record["data"] = data ? *data : Value();
  impl_->set_moved(objid, std::move(record));
}

bool StateTracker::update(std::string_view objid, const Value& state) {
  return update_record(objid, state, nullptr);
}

bool StateTracker::update(std::string_view objid, const Value& state, const Value& data) {
  return update_record(objid, state, &data);
}

// Differs from update_record() in two ways: data is replaced even when the state stays the same,
// and last_touched moves only when `touched` is set.
bool StateTracker::write_machine(std::string_view objid, const Value& state, const Value* data,
                                 const Value& sm, bool touched) {
  bool changed = false;
  modify_judged(objid, [&](Value& record) {
    const std::array<Value*, kEntries> found = entries_of(record);
    const double t = now();
    if (touched) *found[kLastTouched] = t;
    // Compared before the stored state is overwritten, as the answer to the caller rests on the
    // old value.
    changed = *found[kState] != state;
    if (changed) {
      *found[kLastChange] = t;
      *found[kState] = state;
    }
    if (data != nullptr) {
      dispose(*found[kData]);
      *found[kData] = *data;
    }
    // Comes last because it may add a member, after which the pointers in `found` could no longer
    // be relied on.
    record["sm"] = sm;
  });
  return changed;
}

void StateTracker::add_machine(std::string_view objid, const Value& state, const Value& data,
                               const Value& sm) {
  if (impl_->exists(objid)) throw AlreadyTrackedError();
  const double t = now();
  Value record = Value::object();
  // Room for the six common entries and "sm", so that filling the record need not grow it.
  record.get_ref<Value::object_t&>().reserve(7);
  record["id"] = std::string(objid);
  record["track_start"] = t;
  record["last_change"] = t;
  record["last_touched"] = t;
  record["state"] = state;
  record["data"] = data;
  record["sm"] = sm;
  impl_->set_moved(objid, std::move(record));
}

// Data given with an unchanged state is ignored. If "ok" is stored and "ok" arrives at 500, only
// last_touched becomes 500; if "down" arrives, last_change becomes 500 as well, state and any
// given data are replaced, and the answer is true.
bool StateTracker::update_record(std::string_view objid, const Value& state, const Value* data) {
  bool changed = false;
  change_record(objid, [&](Value&, Value& last_change, Value& last_touched, Value& stored_state,
                           Value& stored_data) {
    const double t = now();
    last_touched = t;
    changed = stored_state != state;
    if (changed) {
      last_change = t;
      stored_state = state;
      if (data) {
        dispose(stored_data);
        stored_data = *data;
      }
    }
  });
  return changed;
}

std::vector<BatchAnswer> StateTracker::read_many(const std::vector<std::string>& objids) {
  std::vector<BatchAnswer> answers = impl_->get_many(objids);
  // Answers are matched to ids by position: answers[i] belongs to objids[i].
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& objid = objids[i];
    if (!answers[i].stored()) {
      answers[i] = BatchAnswer(std::make_exception_ptr(NotTrackedError()), false);
      continue;
    }
    // The same judgement as read(), on the answer instead of a read of its own.
    try {
      // An answer holding an error throws it here, so the handlers below see store errors and
      // those of judge() alike. Each one replaces only its own answer, and the rest of the batch
      // goes on.
      const Value& record = answers[i].value();
      judge(objid, record);
    } catch (const NotFoundError&) {
      answers[i] = BatchAnswer(std::make_exception_ptr(NotTrackedError()), true);
    } catch (const SerializerError& e) {
      answers[i] = BatchAnswer(
          std::make_exception_ptr(UnreadableStateError(unreadable(objid, e.what()))), true);
    } catch (const NotTrackedError&) {
      answers[i] = BatchAnswer(std::current_exception(), true);
    } catch (const UnreadableStateError&) {
      answers[i] = BatchAnswer(std::current_exception(), true);
    } catch (const StoreReplyError&) {
      // Kept in the answer as it is, as read() lets it through.
    }
  }
  return answers;
}

double StateTracker::last_touched_duration_of(const Value& record) const {
  // A record without the entry counts as touched at 0, which makes its age the whole clock
  // reading.
  return now() - record.value("last_touched", 0.0);
}

void StateTracker::remove(std::string_view objid) {
  if (!impl_->exists(objid)) throw NotTrackedError();
  // Outside the try block, so a failure here reaches the caller and the history is left as it is.
  impl_->del(objid);
  try {
    impl_->del(history_name(objid));
  } catch (const NotFoundError&) {
    // No change was ever kept for it (an in-memory store says so by throwing).
  }
}

}  // namespace rookwatchd
