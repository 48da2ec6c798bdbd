/*
 * Builds the shared context from the optional settings, with the tuning defaults for those not
 * given, and registers queue length gauges.
 */
#include "rookwatchd/context.h"

namespace rookwatchd {

Config::Config(ConfigSettings settings)
    : work_threads(settings.work_threads.value_or(kWorkerThreadsDefault)),
      check_interval(settings.check_interval.value_or(CHECK_INTERVAL_DEFAULT)),
      expiry_feed_interval(settings.expiry_feed_interval.value_or(kExpiryFeedInterval)),
      logger(std::move(settings.logger)),
      check_store(std::move(settings.check_store)),
      state_store(std::move(settings.state_store)),
      daemon_config(std::move(settings.daemon_config)),
      interpreter(settings.interpreter) {
  // Read at scrape time, so a scrape shows the queues as they are, not as last noted.
  const auto length = [this](const char* queue, auto& q) {
    // The callback keeps a reference to the queue. That holds because Config cannot be copied or
    // moved and declares its queues before metrics, so they are destroyed after it.
    metrics.registry.gauge_function(
        "rookwatchd_queue_length", "Items waiting in each of the daemon's queues.",
        [&q] { return static_cast<double>(q.size()); }, {{"queue", queue}});
  };
  length("work", work_queue);
  length("alert", alert_queue);
  length("metric", metric_queue);
  length("expire", expire_queue);
}

}  // namespace rookwatchd
