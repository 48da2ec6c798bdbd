#include "rookwatchd/track_state.h"

#include <utility>

#include "common/numbers.h"
#include "common/py_text.h"

namespace rookwatchd {
namespace {

const Value& field_or_null(const Value& record, const char* name) {
  static const Value kNull;
  const auto it = record.find(name);
  return it == record.end() ? kNull : *it;
}

}  // namespace

std::string object_id(const WorkItem& item, const Value& record) {
  // Built in one string: room for text host and object names of up to 32 bytes each.
  std::string objid;
  objid.reserve(item.name.size() + 66);
  objid += item.name;
  objid += ':';
  append_py_str(objid, field_or_null(record, "alert_hostname"));
  objid += ':';
  append_py_str(objid, field_or_null(record, "alert_object"));
  return objid;
}

void record_track_state(Config& config, StateTracker& tracker, const WorkItem& qi,
                        const Value& record) {
  QueueSink sink(config);
  record_track_state(config, tracker, sink, qi, record);
}

void record_track_state(Config& config, StateTracker& tracker, ResultSink& sink, const WorkItem& qi,
                        const Value& record) {
  record_track_state(config, tracker, sink, qi, record, object_id(qi, record));
}

void record_track_state(Config& config, StateTracker& tracker, ResultSink& sink, const WorkItem& qi,
                        const Value& record, std::string_view objid) {
  const Value& rc = field_or_null(record, "rc");
  // A whole number reads as one (rc=2), whether it came as 2 or as 2.0.
  const auto whole_rc = whole_number(rc);
  const std::string rc_text = whole_rc ? std::to_string(*whole_rc) : render_default(rc);
  config.logger->debug("{} state rc={}", objid, rc_text);
  // A run that outlived the stop (its worker was left behind) must not record a state
  // change whose alert nobody would send any more: left unrecorded, the next start
  // sees the change again and alerts it.
  if (config.drain_requested()) {
    config.logger->warn("{} state rc={} not recorded: the daemon is stopping", objid, rc_text);
    return;
  }
  if (tracker.exists(objid)) {
    try {
      if (tracker.update(objid, rc, record)) {
        config.logger->info("{} state changed rc={}", objid, rc_text);
        sink.alert(ResultPair{qi, record}, std::string(objid));
      }
      return;
    } catch (const UnreadableStateError& e) {
      // A record nobody can read would block its object for good: it is dropped and the
      // object tracked afresh, which alerts it as a first sighting.
      config.logger->warn("{}; tracking objid {} afresh", e.what(), objid);
      tracker.remove(objid);
    }
  }
  tracker.add(objid, rc, record);
  config.logger->info("{} state changed(1st) rc={}", objid, rc_text);
  sink.alert(ResultPair{qi, record}, std::string(objid));
}

}  // namespace rookwatchd
