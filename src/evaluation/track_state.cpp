#include "evaluation/track_state.h"

#include <utility>

#include "common/numbers.h"
#include "common/py_text.h"
#include "common/utf8.h"

namespace rookwatchd {
namespace {

const Value& field_or_null(const Value& record, const char* name) {
  static const Value kNull;
  const auto it = record.find(name);
  return it == record.end() ? kNull : *it;
}

}  // namespace

RedisStoreOptions state_record_store(RedisStoreOptions options) {
  options.max_value_bytes = kStateRecordMax;
  return options;
}

void append_name(std::string& out, const Value& name) {
  const std::size_t begin = out.size();
  if (name.is_string()) {
    const std::string& text = name.get_ref<const std::string&>();
    out.append(text, 0, utf8_cut_size(text, kNameMax));
    return;
  }
  append_py_str(out, name);
  const std::string_view added = std::string_view(out).substr(begin);
  out.resize(begin + utf8_cut_size(added, kNameMax));
}

std::string name_text(const Value& name) {
  std::string text;
  append_name(text, name);
  return text;
}

std::size_t cut_name(Value& name) {
  if (name.is_string()) {
    const std::string& text = name.get_ref<const std::string&>();
    if (text.size() <= kNameMax) return 0;
    const std::size_t length = text.size();
    // A fresh text: the long one's memory goes with it.
    name = std::string(text, 0, utf8_cut_size(text, kNameMax));
    return length;
  }
  if (!name.is_array() && !name.is_object()) return 0;
  std::string text;
  append_py_str(text, name);
  if (text.size() <= kNameMax) return 0;
  const std::size_t length = text.size();
  text.resize(utf8_cut_size(text, kNameMax));
  text.shrink_to_fit();
  dispose(name);
  name = std::move(text);
  return length;
}

std::string object_id(const WorkItem& item, const Value& record) {
  // Built in one string: room for text host and object names of up to 32 bytes each.
  std::string objid;
  objid.reserve(item.name.size() + 66);
  objid += item.name;
  objid += ':';
  append_name(objid, field_or_null(record, "alert_hostname"));
  objid += ':';
  append_name(objid, field_or_null(record, "alert_object"));
  return objid;
}

namespace {

constexpr RepeatKind kNameCut{spdlog::level::warn, "host or object cut at 1,024 bytes",
                              "hosts or objects cut at 1,024 bytes"};

}  // namespace

void NameCuts::note(Config& config, const WorkItem& item, const char* what, std::size_t length) {
  if (!limit_.note(kNameCut)) return;
  config.logger->warn("Rule {}: {} of {} bytes cut at {} bytes", item.name, what,
                      count_text(length), count_text(kNameMax));
}

void NameCuts::end_run(Config& config, const WorkItem& item) {
  for (const RepeatSummary& s : limit_.take_summaries()) {
    config.logger->log(s.level, "{} in this run of rule {}", s.line, item.name);
  }
  limit_.reset();
}

void cut_record_names(Config& config, const WorkItem& item, Value& record, NameCuts* cuts) {
  if (!record.is_object()) return;
  NameCuts alone;
  NameCuts& noted = cuts != nullptr ? *cuts : alone;
  for (const auto& [what, field] : {std::pair<const char*, const char*>{"host", "alert_hostname"},
                                    {"object", "alert_object"}}) {
    const auto it = record.find(field);
    if (it == record.end()) continue;
    if (const std::size_t length = cut_name(*it)) noted.note(config, item, what, length);
  }
  if (cuts == nullptr) alone.end_run(config, item);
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
