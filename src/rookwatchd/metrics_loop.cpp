/*
 * Consumes the metric queue on one thread: each result pair goes to log_metric, and each take that
 * times out goes to the flusher, which sends what the InfluxDB client holds. Flushing therefore
 * waits for a quiet queue, and a failed flush turns it off for a pause without stopping the
 * handling of pairs.
 */
#include "rookwatchd/metrics_loop.h"

#include "common/clock.h"
#include "common/logging.h"
#include "rookwatchd/loop.h"
#include "rookwatchd/thread_entry.h"
#include "rookwatchd/threads.h"

namespace rookwatchd {
namespace {

// Records are shown as JSON with text in plain UTF-8, so rule keys read as they are.
std::string plain_text(const Value& value) {
  // Indent -1 keeps the record on one line; the replace handler substitutes bytes that are not
  // UTF-8, where the default would throw.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

// A missing member or one of the wrong type throws, so the thread fails before its loop begins.
InfluxdbClientOptions metrics_client_options(const Value& metrics) {
  InfluxdbClientOptions options;
  options.hostname = metrics.at("host").get<std::string>();
  options.port = metrics.at("port").get<int>();
  options.dbname = metrics.at("dbname").get<std::string>();
  options.uri = metrics.at("write_uri").get<std::string>();
  return options;
}

MetricsFlusher::MetricsFlusher(Config& config, InfluxdbClient& client, double now)
    : config_(config), client_(client), retry_(now) {}

void MetricsFlusher::on_idle(double now) {
  if (!enabled_) {
    // The take that ends the pause only re-enables; the flush itself comes with the next idle
    // take.
    if (now > retry_) enabled_ = true;
    return;
  }
  config_.logger->debug("Flushing Metrics");
  try {
    client_.flush_measurements();
  } catch (const Error& e) {
    config_.logger->error("{}", e.what());
    enabled_ = false;
    retry_ = now + METRIC_BACKOFF_SECS;
    config_.logger->error("Metrics submission has been disabled for {} seconds",
                          METRIC_BACKOFF_SECS);
  }
}

void MetricsFlusher::on_exit() {
  // During a pause no last attempt is made, so exit does not wait on a server that has just
  // failed.
  if (!enabled_) return;
  try {
    client_.flush_measurements();
  } catch (const Error& e) {
    config_.logger->error("Last metrics flush before exit failed: {}", e.what());
  }
}

void log_metric(Config& config, const ResultPair& pair) {
  // Comes before the level test, so results are passed on even when debug logging is off and the
  // JSON below is never built.
  config.metrics.result(pair.result);
  if (!config.logger->should_log(spdlog::level::debug)) return;
  Value item = Value::object();
  item["name"] = pair.item.name;
  item["config"] = pair.item.config;
  config.logger->debug("metric qi={}", plain_text(item));
  config.logger->debug("metric res={}", plain_text(pair.result));
}

void metrics_thread(Config& config) {
  guarded_thread(config, "Metrics thread", [&] {
    config.logger->info("[tid={}] Metrics thread started", current_thread_id());
    InfluxdbClient client(metrics_client_options(config.daemon_config.at("metrics")));
    MetricsFlusher flusher(config, client, wall_seconds());
    // Results of the last runs still come while the workers finish: the loop ends at
    // the drain bit, after everything queued was handled.
    run_queue_loop(
        config, config.metric_queue, false, [&](ResultPair& pair) { log_metric(config, pair); },
        [&] { flusher.on_idle(wall_seconds()); }, StopAt::kDrain);
    flusher.on_exit();
  });
}

}  // namespace rookwatchd
