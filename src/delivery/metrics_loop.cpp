/*
 * Feeds InfluxDB from the metrics thread. A result pair taken from metric_queue is logged and,
 * when result writing is on, becomes a measurement line on the client, followed by the pass
 * summaries waiting at that moment. The flusher then trims the client's queue before it decides
 * whether to write. Its enabled flag links these steps: a failed write clears it, lines go on
 * gathering under the bound, and an idle take past the deadline sets it again.
 */
#include "delivery/metrics_loop.h"

#include <unistd.h>

#include <climits>

#include "common/clock.h"
#include "common/logging.h"
#include "common/py_text.h"
#include "runtime/loop.h"
#include "runtime/thread_entry.h"

namespace rookwatchd {
namespace {

// Records are shown as JSON with text in plain UTF-8, so rule keys read as they are.
std::string plain_text(const Value& value) {
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD; the strict default would
  // throw out of a mere debug line.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// How much of a refusing answer goes into the log line.
constexpr std::size_t kAnswerLogMax = 300;

// The machine's name, which tells the passes of several daemons apart.
std::string machine_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays out of the call's reach, so the name ends in a zero even where gethostname
  // cuts it short without one.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace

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
    // Ending the pause writes nothing yet; the next idle take or full batch does.
    if (now > retry_) enabled_ = true;
    return;
  }
  config_.logger->debug("Flushing Metrics");
  flush(now);
}

void MetricsFlusher::after_queue(double now) {
  if (const std::size_t dropped = client_.trim_queue(kMetricLinesMax); dropped > 0) {
    // One error line opens a run of drops and the next good flush closes it with the total. If 3
    // lines go now and 2 later, the second trim is silent and the flush reports 5.
    if (dropped_ == 0) {
      config_.logger->error(
          "InfluxDB is not taking measurements: at most {} lines wait, the oldest are dropped",
          kMetricLinesMax);
    }
    dropped_ += dropped;
  }
  if (enabled_ && client_.queued_metrics().size() >= INFLUXDBCLIENT_FLUSH_LEN) flush(now);
}

void MetricsFlusher::flush(double now) {
  // Counted before the write, because the refusal branch empties the queue before its log line
  // needs the number.
  const std::size_t lines = client_.queued_metrics().size();
  try {
    client_.flush_measurements();
    if (dropped_ > 0) {
      config_.logger->error("{} measurement lines were dropped while InfluxDB was not taking them",
                            dropped_);
      dropped_ = 0;
    }
  } catch (const MetricsError& e) {
    config_.logger->error("{}", e.what());
    // A refusal is not an outage, so flushing stays enabled, and dropped_ keeps its count for the
    // next good flush.
    if (e.status() == 400) {
      // InfluxDB stored what it could read; the same batch would be refused forever.
      client_.discard_queued();
      config_.logger->error("InfluxDB refused {} measurement lines, dropped: {}", lines,
                            e.body().substr(0, kAnswerLogMax));
      return;
    }
    pause(now);
  } catch (const Error& e) {
    config_.logger->error("{}", e.what());
    pause(now);
  }
}

void MetricsFlusher::pause(double now) {
  enabled_ = false;
  // The pause runs from the time the caller read before the flush: one begun at 1000 that fails at
  // 1010 may resume after 1000 + METRIC_BACKOFF_SECS.
  retry_ = now + METRIC_BACKOFF_SECS;
  config_.logger->error("Metrics submission has been disabled for {} seconds", METRIC_BACKOFF_SECS);
}

void MetricsFlusher::on_exit() {
  // While paused the latest flush has failed, so the stop does not wait for another attempt.
  if (!enabled_) return;
  try {
    client_.flush_measurements();
  } catch (const Error& e) {
    config_.logger->error("Last metrics flush before exit failed: {}", e.what());
  }
}

Value result_tags(const ResultPair& pair) {
  Value tags = Value::object();
  tags["rule"] = pair.item.name;
  tags["host"] = render_default_field(pair.result, "alert_hostname", "");
  tags["object"] = render_default_field(pair.result, "alert_object", "");
  return tags;
}

Value result_fields(const Value& result) {
  Value fields = Value::object();
  for (const char* name : {"rc", "measure", "elapsed_time"}) {
    const auto it = result.find(name);
    // Text, null and booleans are left out: rc 2, measure "n/a" and elapsed_time 0.4 give a line
    // with rc and elapsed_time alone.
    if (it != result.end() && it->is_number()) fields[name] = *it;
  }
  return fields;
}

Value pass_fields(const PassSummary& pass) {
  Value fields = Value::object();
  fields["rules_queued"] = pass.rules_queued;
  fields["fed_to_expiry"] = pass.fed_to_expiry;
  fields["runs_failed"] = pass.runs_failed;
  fields["work_queue"] = pass.work_queue;
  fields["alert_queue"] = pass.alert_queue;
  fields["metric_queue"] = pass.metric_queue;
  fields["expire_queue"] = pass.expire_queue;
  fields["seconds"] = pass.seconds;
  return fields;
}

void queue_result(InfluxdbClient& client, const ResultPair& pair) {
  if (!pair.result.is_object()) return;
  client.queue_measurement("rookwatchd_result", result_fields(pair.result), result_tags(pair));
}

void queue_passes(Config& config, InfluxdbClient& client, const std::string& daemon_name) {
  // The zero time-out takes only what is already there, so an empty pass queue does not hold up
  // the results.
  while (auto pass = config.pass_queue.take(std::chrono::milliseconds(0))) {
    Value tags = Value::object();
    tags["daemon"] = daemon_name;
    client.queue_measurement("rookwatchd_pass", pass_fields(*pass), tags);
    config.pass_queue.task_done();
  }
}

void log_metric(Config& config, const ResultPair& pair) {
  // Counted ahead of the level check, so the daemon's own metrics do not depend on the log level;
  // the check spares building the JSON text.
  config.metrics.result(pair.result);
  if (!config.logger->should_log(spdlog::level::debug)) return;
  Value item = Value::object();
  item["name"] = pair.item.name;
  item["config"] = pair.item.config();
  config.logger->debug("metric qi={}", plain_text(item));
  config.logger->debug("metric res={}", plain_text(pair.result));
}

void metrics_thread(Config& config) {
  guarded_thread(config, "Metrics thread", [&] {
    config.logger->info("[tid={}] Metrics thread started", current_thread_id());
    InfluxdbClient client(metrics_client_options(config.daemon_config.at("metrics")));
    MetricsFlusher flusher(config, client, wall_seconds());
    const bool write_results = config.write_results();
    const std::string daemon_name = machine_name();
    // Results of the last runs still come while the workers finish: the loop ends at
    // the drain bit, after everything queued was handled.
    run_queue_loop(
        config, config.metric_queue, false,
        [&](ResultPair& pair) {
          log_metric(config, pair);
          if (!write_results) return;
          queue_result(client, pair);
          // Passes are collected here as well as at idle takes, otherwise a steadily busy queue
          // would hold them back.
          queue_passes(config, client, daemon_name);
          flusher.after_queue(wall_seconds());
        },
        [&] {
          // Trimming comes first, so the bound also holds during a pause. If the flush in
          // after_queue fails, on_idle finds flushing paused and does not retry at once.
          if (write_results) {
            queue_passes(config, client, daemon_name);
            flusher.after_queue(wall_seconds());
          }
          flusher.on_idle(wall_seconds());
        },
        StopAt::kDrain);
    // Picks up passes that came after the last take; it must precede on_exit, whose flush is the
    // last to carry them.
    if (write_results) queue_passes(config, client, daemon_name);
    flusher.on_exit();
  });
}

}  // namespace rookwatchd
