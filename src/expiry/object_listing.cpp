/*
 * Turns stored state records into display rows and adds links to them. Listing and single look-up
 * both read through StateTracker::read_many and build rows with tracked_object, whose exceptions
 * decide the outcome: not tracked means no row, a lost connection goes to the caller, anything
 * else becomes a row from unreadable_object. add_object_links runs afterwards on finished rows,
 * since it needs their rule_key, record and last_touched.
 */
#include "expiry/object_listing.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>

#include "common/errors.h"
#include "common/py_text.h"
#include "evaluation/alert_machine.h"
#include "expiry/expiry_loop.h"
#include "runtime/rule_errors.h"
#include "storedrules/stored_rule.h"

namespace rookwatchd {
namespace {

// Names per pipelined read: a round trip for every thousand objects.
constexpr std::size_t kReadBatch = 1000;

// A missing field gives empty text, so an incomplete stored result still makes a row.
std::string text_field(const Value& data, const char* name) {
  if (!data.is_object()) return "";
  const auto it = data.find(name);
  return it == data.end() ? std::string() : render_default(*it);
}

status::TrackedObject unreadable_object(const std::string& objid, const std::string& cause) {
  status::TrackedObject o;
  o.objid = objid;
  o.rule_key = rule_key_of_object(objid, Value());
  // Without a stored result the key is the id less its last two parts: "logquery:disk:web1:sda"
  // gives "logquery:disk" and the object "web1:sda". When the key is the whole id, substr would
  // start past the end and throw, so the id itself is shown.
  o.object = objid.size() > o.rule_key.size() ? objid.substr(o.rule_key.size() + 1) : objid;
  o.severity = status::Severity::kError;
  o.unreadable = cause;
  return o;
}

}  // namespace

status::TrackedObject tracked_object(const std::string& objid, const Value& record) {
  status::TrackedObject o;
  o.objid = objid;
  // at() throws when an entry is missing; callers rely on that to make the ERROR row.
  const Value& data = record.at("data");
  o.rule_key = rule_key_of_object(objid, data);
  o.host = text_field(data, "alert_hostname");
  o.object = text_field(data, "alert_object");
  o.rc_text = text_field(data, "rc_text");
  o.severity = status::severity_of(record.at("state"));
  o.track_start = record.at("track_start").get<double>();
  o.last_change = record.at("last_change").get<double>();
  o.last_touched = record.at("last_touched").get<double>();
  if (const auto sm = record.find("sm"); sm != record.end()) o.condition = machine_condition(*sm);
  o.record = record;
  return o;
}

std::optional<status::TrackedObject> read_tracked_object(StateTracker& tracker,
                                                         const std::string& objid) {
  if (objid.rfind(kRuleKeyPrefix, 0) != 0 && objid != kSearchServiceObjectId) return std::nullopt;
  std::vector<BatchAnswer> answers = tracker.read_many({objid});
  try {
    return tracked_object(objid, answers.at(0).value());
  } catch (const NotTrackedError&) {
    return std::nullopt;
  } catch (const StoreConnectionError&) {
    // Rethrown so that an outage is not shown as one unreadable object.
    throw;
  } catch (const std::exception& e) {
    return unreadable_object(objid, e.what());
  }
}

std::vector<status::TrackedObject> list_tracked_objects(StateTracker& tracker,
                                                        const std::string& rule_key) {
  std::vector<std::string> objids =
      tracker.impl().keys(rule_key.empty() ? std::string(kRuleKeyPrefix) : rule_key);
  // The search service's one outage object is no rule's; it is read when it is there.
  if (rule_key.empty()) objids.emplace_back(kSearchServiceObjectId);
  // unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(objids.begin(), objids.end());
  objids.erase(std::unique(objids.begin(), objids.end()), objids.end());
  std::vector<status::TrackedObject> objects;
  objects.reserve(objids.size());
  // 2500 ids are read as 1000, 1000 and 500; the min keeps the last batch inside the list.
  for (std::size_t begin = 0; begin < objids.size(); begin += kReadBatch) {
    const std::vector<std::string> batch(
        objids.begin() + static_cast<std::ptrdiff_t>(begin),
        objids.begin() + static_cast<std::ptrdiff_t>(std::min(objids.size(), begin + kReadBatch)));
    std::vector<BatchAnswer> answers = tracker.read_many(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string& objid = batch[i];
      try {
        // Answers pair with ids by position, and each is opened in its own try, so one bad record
        // costs only its own row.
        objects.push_back(tracked_object(objid, answers[i].value()));
      } catch (const NotTrackedError&) {
        // Removed since the listing (expired, or tracked afresh).
      } catch (const StoreConnectionError&) {
        throw;
      } catch (const std::exception& e) {
        // UnreadableStateError, a store's refusal (WRONGTYPE), a time of the wrong kind.
        objects.push_back(unreadable_object(objid, e.what()));
      }
    }
  }
  if (!rule_key.empty()) {
    std::erase_if(objects, [&](const status::TrackedObject& o) { return o.rule_key != rule_key; });
  }
  status::sort_worst_first(objects);
  return objects;
}

void add_object_links(std::vector<status::TrackedObject>& objects, KeyValueStore& check_store,
                      SearchLinks& links, const Logger& logger) {
  if (!links.enabled()) return;
  std::map<std::string, StoredRule> rules;
  for (status::TrackedObject& o : objects) {
    if (!o.unreadable.empty() || !o.record.is_object()) continue;
    // Each rule is read once per call, however many objects share it; a failed read is kept too
    // and not repeated.
    auto it = rules.find(o.rule_key);
    if (it == rules.end()) {
      it = rules.emplace(o.rule_key, read_stored_rule(check_store, o.rule_key)).first;
    }
    if (it->second.problem != StoredRule::Problem::kNone) continue;
    const auto data = o.record.find("data");
    if (data == o.record.end()) continue;
    // last_touched is in seconds since the epoch with a fraction, so it is cast to the clock's
    // whole ticks.
    const auto at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(o.last_touched)));
    if (auto link = links.link_at(o.rule_key, it->second.rule, *data, at, logger)) {
      o.link = std::move(*link);
    }
  }
}

}  // namespace rookwatchd
