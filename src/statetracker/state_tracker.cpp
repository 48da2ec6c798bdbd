#include "statetracker/state_tracker.h"

#include "common/clock.h"
#include "stores/store_dictionary.h"

namespace rookwatchd {

StateTracker::StateTracker(std::unique_ptr<KeyValueStore> state_backend, Clock clock)
    : impl_(state_backend ? std::move(state_backend) : std::make_unique<DictionaryStore>()),
      clock_(std::move(clock)) {}

double StateTracker::now() const { return clock_ ? clock_() : wall_seconds(); }

namespace {

constexpr const char* kTimes[] = {"track_start", "last_change", "last_touched"};

// What is wrong with a decoded record, or "" when it has the six entries.
std::string record_problem(const Value& record) {
  if (!record.is_object()) return "not a mapping";
  for (const char* entry : {"id", "track_start", "last_change", "last_touched", "state", "data"}) {
    if (!record.contains(entry)) return std::string("no ") + entry;
  }
  for (const char* time : kTimes) {
    if (!record[time].is_number()) return std::string(time) + " is not a number";
  }
  return "";
}

std::string unreadable(std::string_view objid, std::string_view cause) {
  std::string what = "unreadable state record ";
  what += objid;
  what += ": ";
  what += cause;
  return what;
}

// Throws what read() throws for a record as the store gave it.
void judge(std::string_view objid, const Value& record) {
  // Another thread may have removed the record since the existence test.
  if (record.is_null()) throw NotTrackedError();
  if (const std::string problem = record_problem(record); !problem.empty()) {
    throw UnreadableStateError(unreadable(objid, problem));
  }
}

}  // namespace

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
  judge(objid, record);
  return record;
}

void StateTracker::change_record(std::string_view objid,
                                 const std::function<void(Value&)>& change) {
  if (!impl_->exists(objid)) throw NotTrackedError();
  // The read's failures are read()'s; those of the write after it pass through as they are.
  bool read = false;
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
  return read(objid).value("state", Value());
}

double StateTracker::current_duration(std::string_view objid) {
  return now() - read(objid).value("last_change", 0.0);
}

double StateTracker::last_touched_duration(std::string_view objid) {
  return now() - read(objid).value("last_touched", 0.0);
}

Value StateTracker::get_data(std::string_view objid) { return read(objid).value("data", Value()); }

void StateTracker::set_data(std::string_view objid, const Value& data) {
  change_record(objid, [&data](Value& record) { record["data"] = data; });
}

void StateTracker::add(std::string_view objid, const Value& state) {
  add_record(objid, state, nullptr);
}

void StateTracker::add(std::string_view objid, const Value& state, const Value& data) {
  add_record(objid, state, &data);
}

void StateTracker::add_record(std::string_view objid, const Value& state, const Value* data) {
  if (impl_->exists(objid)) throw AlreadyTrackedError();
  const double t = now();
  Value record = Value::object();
  record.get_ref<Value::object_t&>().reserve(6);
  record["id"] = std::string(objid);
  record["track_start"] = t;
  record["last_change"] = t;
  record["last_touched"] = t;
  record["state"] = state;
  record["data"] = data ? *data : Value();
  impl_->set_moved(objid, std::move(record));
}

bool StateTracker::update(std::string_view objid, const Value& state) {
  return update_record(objid, state, nullptr);
}

bool StateTracker::update(std::string_view objid, const Value& state, const Value& data) {
  return update_record(objid, state, &data);
}

bool StateTracker::update_record(std::string_view objid, const Value& state, const Value* data) {
  bool changed = false;
  change_record(objid, [&](Value& record) {
    const double t = now();
    record["last_touched"] = t;
    changed = record["state"] != state;
    if (changed) {
      record["last_change"] = t;
      record["state"] = state;
      if (data) record["data"] = *data;
    }
  });
  return changed;
}

std::vector<BatchAnswer> StateTracker::read_many(const std::vector<std::string>& objids) {
  std::vector<BatchAnswer> answers = impl_->get_many(objids);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& objid = objids[i];
    if (!answers[i].stored()) {
      answers[i] = BatchAnswer(std::make_exception_ptr(NotTrackedError()), false);
      continue;
    }
    // The same judgement as read(), on the answer instead of a read of its own.
    try {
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
  return now() - record.value("last_touched", 0.0);
}

void StateTracker::remove(std::string_view objid) {
  if (!impl_->exists(objid)) throw NotTrackedError();
  impl_->del(objid);
}

}  // namespace rookwatchd
