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
// became 0, before the new message is stored).
Value expiry_record(const Value& rule, Value record) {
  if (!record.is_object()) throw Error("the stored result is not a mapping");
  record["rc"] = 0;
  const Value& normal = rule_member(rule_field(rule, "messages"), "messages", "normal");
  if (!normal.is_string()) throw RuleFieldError("rule field 'messages.normal' must be text");
  record["rc_text"] = format_template(normal.get_ref<const std::string&>(), record);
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
      Value record = expiry_record(item.config, tracker.get_data(objid));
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
