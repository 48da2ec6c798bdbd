#include "rookwatchd/expiry_loop.h"

#include <string>
#include <vector>

#include "common/logging.h"
#include "rookwatchd/format_template.h"
#include "rookwatchd/loop.h"
#include "rookwatchd/rule.h"
#include "rookwatchd/thread_entry.h"
#include "rookwatchd/threads.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

// The stored result with rc 0 and the rule's normal message filled from it (after rc
// became 0, before the new message is stored). As on the bucket path, a template that
// does not fill stays as it is and a message that is not text is taken as it is; a rule
// without a normal message gives an empty rc_text. Each is logged, and the object
// expires all the same: an object that can never expire would stay alerting forever.
Value expiry_record(Config& config, const Value& rule, const std::string& objid, Value record) {
  if (!record.is_object()) throw Error("the stored result is not a mapping");
  record["rc"] = 0;
  const Value* messages = rule.is_object() && rule.contains("messages") ? &rule["messages"]
                                                                        : nullptr;
  const Value* normal = messages != nullptr && messages->is_object() && messages->contains("normal")
                            ? &(*messages)["normal"]
                            : nullptr;
  if (normal == nullptr) {
    config.logger->warn("{}: no normal message field; objid {} expires with an empty rc_text",
                        rule_display_name(rule), objid);
    record["rc_text"] = "";
    return record;
  }
  if (!normal->is_string()) {
    record["rc_text"] = *normal;
    return record;
  }
  try {
    record["rc_text"] = format_template(normal->get_ref<const std::string&>(), record);
  } catch (const TemplateError&) {
    config.logger->warn("{}: invalid format string in normal message field",
                        rule_display_name(rule));
    record["rc_text"] = *normal;
  }
  return record;
}

}  // namespace

void expire_rule(Config& config, StateTracker& tracker, const WorkItem& item, long tid) {
  if (item.name.empty() || item.config.is_null()) return;
  config.logger->info("[tid={}] Performing expiry for rule {}", tid, item.name);
  std::vector<std::string> objids;
  try {
    objids = tracker.impl().keys(item.name);
  } catch (const Error& e) {
    config.logger->error("Expiry for rule {} failed: {}", item.name, e.what());
    return;
  }
  for (const std::string& objid : objids) {
    try {
      const double idle = tracker.last_touched_duration(objid);
      if (idle <= STATE_EXPIRE_SECS) continue;
      Value record = expiry_record(config, item.config, objid, tracker.get_data(objid));
      config.logger->info("Expiring objid {} last_touched={}", objid, static_cast<long long>(idle));
      tracker.remove(objid);
      config.alert_queue.put(ResultPair{item, record});
      config.metric_queue.put(ResultPair{item, std::move(record)});
    } catch (const StoreConnectionError& e) {
      config.logger->error("Expiry for rule {} failed: {}", item.name, e.what());
      return;
    } catch (const std::exception& e) {
      config.logger->error("Expiry of objid {} failed: {}", objid, e.what());
    }
  }
}

void expiration_thread(Config& config) {
  guarded_thread(config, "Expiration thread", [&] {
    const long tid = current_thread_id();
    config.logger->info("[tid={}] Expiration thread started", tid);
    StateTracker tracker(std::make_unique<RedisStore>(*config.state_store));
    // Unlike the other loops this one works through what it takes after the exit bit
    // is set.
    run_queue_loop(
        config, config.expire_queue, true,
        [&](WorkItem& item) { expire_rule(config, tracker, item, tid); },
        [&] {
          if (!config.exit_requested()) config.logger->debug("[tid={}] timeout", tid);
        });
  });
}

}  // namespace rookwatchd
