// State records as the state store hands them over: MessagePack bytes decoded by the
// default serializer, then read by the state tracker (over an in-memory store) the way
// the worker and the expiry loop read them, and written back.
//
// Accepted failures: SerializerError for bytes that do not decode, and the daemon's
// typed errors (a record that is not a mapping reads as not tracked). A record that
// decodes must encode back to bytes that decode to the same value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/serializer.h"
#include "evaluation/track_state.h"
#include "fuzz_support.h"
#include "runtime/context.h"
#include "statetracker/state_tracker.h"
#include "stores/store_dictionary.h"

namespace {

using namespace rookwatchd;

constexpr const char* kObjectId = "logquery:disk-full:db01:disk-full";

// The record whose object id is kObjectId, with another rc than any stored state
// has unless the fuzzer wrote 3.
const Value& hit_record() {
  static const Value record = Value::parse(R"({
    "alert_hostname": "db01", "alert_object": "disk-full", "rc": 3, "elapsed_time": 0.25,
    "measure": 1, "rule_name": "Disk full", "warning": 0, "critical": 0,
    "rc_text": "No space left"})");
  return record;
}

template <typename F>
void tolerate_typed_errors(F&& step) {
  try {
    step();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value stored;
  try {
    stored = default_serializer()->decode(fuzz::as_text(data, size));
  } catch (const SerializerError&) {
    return 0;
  }
  fuzz::check_state_store_round_trip(stored);

  auto store = std::make_unique<DictionaryStore>("state");
  store->set(kObjectId, stored);
  StateTracker tracker(std::move(store), [] { return 1.7e9; });

  // What the expiry loop and record_track_state read.
  tolerate_typed_errors([&] { tracker.current_state(kObjectId); });
  tolerate_typed_errors([&] { tracker.current_duration(kObjectId); });
  tolerate_typed_errors([&] { tracker.last_touched_duration(kObjectId); });
  tolerate_typed_errors([&] { tracker.get_data(kObjectId); });
  // And what they write back over it.
  const WorkItem item{"logquery:disk-full", Value::object()};
  tolerate_typed_errors(
      [&] { record_track_state(fuzz::quiet_config(), tracker, item, hit_record()); });
  tolerate_typed_errors([&] { tracker.set_data(kObjectId, stored); });
  tolerate_typed_errors([&] { fuzz::check_state_store_round_trip(tracker.impl().get(kObjectId)); });
  while (fuzz::quiet_config().alert_queue.take(std::chrono::milliseconds(0))) {
  }
  return 0;
}
