#include "statetracker/state_tracker.h"

#include "common/clock.h"
#include "stores/store_dictionary.h"

namespace rookwatchd {

StateTracker::StateTracker(std::unique_ptr<KeyValueStore> state_backend, Clock clock)
    : impl_(state_backend ? std::move(state_backend) : std::make_unique<DictionaryStore>()),
      clock_(std::move(clock)) {}

double StateTracker::now() const { return clock_ ? clock_() : wall_seconds(); }

namespace {

// One of the record's times; a missing one reads as 0 (long ago).
double time_of(const Value& record, std::string_view objid, const char* name) {
  const auto it = record.find(name);
  if (it == record.end()) return 0.0;
  if (!it->is_number()) {
    throw Error("state record '" + std::string(objid) + "': " + name + " is not a number");
  }
  return it->get<double>();
}

}  // namespace

Value StateTracker::read(std::string_view objid) {
  if (!impl_->exists(objid)) throw NotTrackedError();
  Value record;
  try {
    record = impl_->get(objid);
  } catch (const NotFoundError&) {
    throw NotTrackedError();
  }
  // Another thread may have removed the record since the existence test.
  if (!record.is_object()) throw NotTrackedError();
  return record;
}

bool StateTracker::exists(std::string_view objid) { return impl_->exists(objid) != 0; }

Value StateTracker::current_state(std::string_view objid) { return read(objid).value("state", Value()); }

double StateTracker::current_duration(std::string_view objid) {
  return now() - time_of(read(objid), objid, "last_change");
}

double StateTracker::last_touched_duration(std::string_view objid) {
  return now() - time_of(read(objid), objid, "last_touched");
}

Value StateTracker::get_data(std::string_view objid) { return read(objid).value("data", Value()); }

void StateTracker::set_data(std::string_view objid, const Value& data) {
  Value record = read(objid);
  record["data"] = data;
  impl_->set(objid, record);
}

void StateTracker::add(std::string_view objid, const Value& state, const std::optional<Value>& data) {
  if (impl_->exists(objid)) throw AlreadyTrackedError();
  const double t = now();
  Value record = Value::object();
  record["id"] = std::string(objid);
  record["track_start"] = t;
  record["last_change"] = t;
  record["last_touched"] = t;
  record["state"] = state;
  record["data"] = data ? *data : Value();
  impl_->set(objid, record);
}

bool StateTracker::update(std::string_view objid, const Value& state,
                          const std::optional<Value>& data) {
  Value record = read(objid);
  const double t = now();
  record["last_touched"] = t;
  const bool changed = record["state"] != state;
  if (changed) {
    record["last_change"] = t;
    record["state"] = state;
    if (data) record["data"] = *data;
  }
  impl_->set(objid, record);
  return changed;
}

void StateTracker::remove(std::string_view objid) {
  if (!impl_->exists(objid)) throw NotTrackedError();
  impl_->del(objid);
}

}  // namespace rookwatchd
