#include "rookwatchd/scheduler.h"

#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "rules/rule.h"

namespace rookwatchd {
namespace {

// Reads one rule definition; null when read_stored_rule found it unusable, logged as a
// warning naming the key.
Value read_rule(Config& config, KeyValueStore& store, const std::string& key) {
  StoredRule read = read_stored_rule(store, key);
  switch (read.problem) {
    case StoredRule::Problem::kNone: return std::move(read.rule);
    case StoredRule::Problem::kUndecodable:
      config.logger->warn("Skipping rule {}: {}", key, read.detail);
      break;
    case StoredRule::Problem::kRefused:
      config.logger->warn("Skipping rule {}: the check store refused to read it: {}", key,
                          read.detail);
      break;
    case StoredRule::Problem::kNothingStored:
      config.logger->warn("Skipping rule {}: no definition stored", key);
      break;
    case StoredRule::Problem::kNotAnObject:
      config.logger->warn("Skipping rule {}: definition is not a JSON object", key);
      break;
  }
  return nullptr;
}

}  // namespace

StoredRule read_stored_rule(KeyValueStore& store, const std::string& key) {
  StoredRule read;
  try {
    read.rule = store.get(key);
  } catch (const SerializerError& e) {
    read.problem = StoredRule::Problem::kUndecodable;
    read.detail = e.what();
    return read;
  } catch (const StoreReplyError& e) {
    read.problem = StoredRule::Problem::kRefused;
    read.detail = e.what();
    return read;
  }
  if (read.rule.is_null()) {
    read.problem = StoredRule::Problem::kNothingStored;
  } else if (!read.rule.is_object()) {
    read.problem = StoredRule::Problem::kNotAnObject;
  }
  return read;
}

bool rule_enabled(const Value& rule) {
  const Value* enabled = find_rule_field(rule, "enabled");
  return enabled == nullptr || switch_on(*enabled);
}

PassOutcome scheduler_pass(Config& config, KeyValueStore& check_store, double& last_expiry_feed,
                           const InterruptWait& interrupt, const std::function<double()>& now) {
  PassOutcome outcome;
  try {
    const std::vector<std::string> keys = check_store.keys(kRuleKeyPrefix);
    // Each rule is read once per pass (and an unusable one warned about once); the
    // expiry feed takes the definitions this pass read.
    std::vector<WorkItem> readable;
    readable.reserve(keys.size());
    for (const std::string& key : keys) {
      if (interrupt(0)) {
        outcome.interrupted = true;
        return outcome;
      }
      Value rule = read_rule(config, check_store, key);
      if (rule.is_null()) continue;
      if (rule_enabled(rule)) {
        config.rule_runs.queued(key);
        config.work_queue.put(WorkItem{key, rule});
        ++outcome.queued;
      }
      readable.push_back(WorkItem{key, std::move(rule)});
    }
    const double t = now();
    if (t - last_expiry_feed > config.expiry_feed_interval) {
      last_expiry_feed = t;
      // Every listed key, readable or not: the expiry thread takes objects whose rule key
      // is not among them for objects of removed rules, and an unreadable rule is not
      // removed. Noted before the items go out, so the expiry thread waits for this
      // pass's runs.
      config.rule_runs.fed(keys);
      for (WorkItem& item : readable) {
        if (interrupt(0)) {
          outcome.interrupted = true;
          return outcome;
        }
        config.expire_queue.put(std::move(item));
        ++outcome.fed;
      }
    }
  } catch (const Error& e) {
    config.logger->error("Check store failure, retrying at the next pass: {}", e.what());
  }
  return outcome;
}

double sleep_after_pass(double pass_seconds, bool& warn, double period) {
  const double sleep = period - pass_seconds;
  warn = sleep < kMinSleepSecs;
  return warn ? kMinSleepSecs : sleep;
}

void scheduler_loop(Config& config, KeyValueStore& check_store, const InterruptWait& interrupt) {
  double last_expiry_feed = 0;
  for (;;) {
    const double start = wall_seconds();
    const PassOutcome outcome =
        scheduler_pass(config, check_store, last_expiry_feed, interrupt, wall_seconds);
    if (outcome.interrupted) return;
    const double took = wall_seconds() - start;
    config.logger->debug("Pass queued {} rules and fed {} to expiry in {:.3f} seconds",
                         outcome.queued, outcome.fed, took);
    bool warn = false;
    const double sleep = sleep_after_pass(took, warn, config.check_interval);
    if (warn) config.logger->warn("Main loop work took {:.3f} seconds", took);
    if (interrupt(sleep)) return;
  }
}

}  // namespace rookwatchd
