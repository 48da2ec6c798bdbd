#include "runtime/context.h"

#include "common/clock.h"

namespace rookwatchd {
namespace {

// The settings, with every connection made from them noting its outcomes in `outcomes`.
std::optional<RedisStoreOptions> noting(std::optional<RedisStoreOptions> settings,
                                        const std::shared_ptr<OutcomeTimes>& outcomes) {
  if (settings) settings->outcomes = outcomes;
  return settings;
}

}  // namespace

Config::Config(ConfigSettings settings)
    : own_records_(settings.records ? nullptr : std::make_unique<DaemonRecords>()),
      records_(settings.records ? *settings.records : *own_records_),
      rule_runs(records_.rule_runs),
      metrics(records_.metrics),
      run_log(records_.run_log),
      search_watch(records_.search_watch),
      search_windows(records_.search_windows),
      work_threads(settings.work_threads.value_or(kWorkerThreadsDefault)),
      check_interval(settings.check_interval.value_or(CHECK_INTERVAL_DEFAULT)),
      expiry_feed_interval(settings.expiry_feed_interval.value_or(kExpiryFeedInterval)),
      logger(std::move(settings.logger)),
      check_store(noting(std::move(settings.check_store), metrics.check_store_outcomes)),
      state_store(noting(std::move(settings.state_store), metrics.state_store_outcomes)),
      daemon_config(std::move(settings.daemon_config)),
      interpreter(settings.interpreter),
      links(daemon_config) {
  // Read at scrape time, so a scrape shows the queues as they are, not as last noted.
  // A Config built for a reloaded configuration registers them again, in place of the
  // last one's (which has stopped, with the status endpoint, before this one is built).
  const auto length = [this](const char* queue, auto& q) {
    metrics.registry.gauge_function(
        "rookwatchd_queue_length", "Items waiting in each of the daemon's queues.",
        [&q] { return static_cast<double>(q.size()); }, {{"queue", queue}});
  };
  length("work", work_queue);
  length("alert", alert_queue);
  length("metric", metric_queue);
  length("expire", expire_queue);
  // Decided at the scrape, as /health decides at the request.
  for (const status::HealthReason reason : status::kHealthReasons) {
    metrics.registry.gauge_function(
        "rookwatchd_health_problem",
        "1 while /health reports the problem named by reason (503), else 0.",
        [this, reason] {
          for (const status::HealthProblem& p : health_problems(wall_seconds())) {
            if (p.reason == reason) return 1.0;
          }
          return 0.0;
        },
        {{"reason", status::health_reason_name(reason)}});
  }
}

std::vector<status::HealthProblem> Config::health_problems(double now) {
  return status::health_problems(
      metrics.health_inputs(now, check_interval, static_cast<double>(alert_queue.size())));
}

}  // namespace rookwatchd
