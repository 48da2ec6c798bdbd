// Config: the one shared context of the daemon. Built once at start-up before any
// thread starts, handed by reference to every thread, and alive until the process
// ends. After start-up only `flags` changes; the queues are safe for many producers and
// consumers; everything else is read-only.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "common/blocking_queue.h"
#include "common/logging.h"
#include "common/value.h"
#include "rookwatchd/constants.h"
#include "stores/store_redis.h"

namespace rookwatchd {

// One rule to run or to expire: the rule key ("logquery:<name>") and the rule
// definition read during the pass that made the item.
struct WorkItem {
  std::string name;
  Value config;
};

// A result on its way to the alert or metrics loop, with the item whose rule made it.
// A pair put on both queues is copied, never shared.
struct ResultPair {
  WorkItem item;
  Value result;
};

// The optional named settings Config is built from; a setting not given leaves its
// field at the initial value.
struct ConfigSettings {
  std::optional<int> work_threads;
  std::optional<double> check_interval;        // seconds; CHECK_INTERVAL_DEFAULT
  std::optional<double> expiry_feed_interval;  // seconds; EXPIRY_FEED_INTERVAL
  Logger logger;
  std::optional<RedisStoreOptions> check_store;
  std::optional<RedisStoreOptions> state_store;
  Value daemon_config;
};

class Config {
 public:
  explicit Config(ConfigSettings settings);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  BlockingQueue<WorkItem> work_queue;
  BlockingQueue<ResultPair> alert_queue;
  BlockingQueue<ResultPair> metric_queue;
  BlockingQueue<WorkItem> expire_queue;
  std::atomic<int> flags{0};

  const int work_threads;
  // The scheduler's period and the least time between two expiry feeds, in seconds.
  const double check_interval;
  const double expiry_feed_interval;
  const Logger logger;
  const std::optional<RedisStoreOptions> check_store;
  const std::optional<RedisStoreOptions> state_store;
  const Value daemon_config;

  bool exit_requested() const { return (flags.load() & CONFIG_FLAG_EXIT) != 0; }
  void request_exit() { flags.fetch_or(CONFIG_FLAG_EXIT); }
};

}  // namespace rookwatchd
