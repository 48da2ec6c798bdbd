// The metrics stage: every result pair is logged at debug level and marked done; the
// InfluxDB client is flushed whenever the queue has been idle for a take time-out, and
// after a failed flush flushing pauses for METRIC_BACKOFF_SECS. Runs on the metrics
// thread only.
//
// With `metrics.write_results` every result also becomes a `rookwatchd_result` line
// (tags rule, host, object; fields rc, measure when a number, elapsed_time) and every
// pass a `rookwatchd_pass` line (tag daemon, the machine's name; the heartbeat's
// numbers). Lines are written once INFLUXDBCLIENT_FLUSH_LEN wait or at an idle take;
// while InfluxDB does not take them at most kMetricLinesMax wait (the oldest go first),
// and a batch InfluxDB refuses as malformed (status 400: it has stored the lines it could
// read) is dropped rather than sent again forever. Without the member nothing is queued
// and the database is never contacted.
#pragma once

#include "influxclient/influxdb_client.h"
#include "runtime/context.h"

namespace rookwatchd {

// The most result and pass lines that wait for InfluxDB (about 150 bytes each).
inline constexpr std::size_t kMetricLinesMax = 50000;

// The client options the daemon's metrics section gives (no credentials or tags).
InfluxdbClientOptions metrics_client_options(const Value& metrics);

// The flush state of the loop, separate so it can be driven step by step.
class MetricsFlusher {
 public:
  MetricsFlusher(Config& config, InfluxdbClient& client, double now);
  // An idle take: flush when enabled (a failure disables flushing for
  // METRIC_BACKOFF_SECS), or re-enable once the pause is over.
  void on_idle(double now);
  // The loop ends on an idle take: one more flush when enabled; a failure is logged.
  void on_exit();
  // After lines were queued: keep at most kMetricLinesMax, and write once a batch is
  // full while flushing is enabled.
  void after_queue(double now);
  bool enabled() const { return enabled_; }

 private:
  // One flush; a failure is logged and either drops the batch (refused as malformed) or
  // pauses flushing.
  void flush(double now);
  void pause(double now);

  Config& config_;
  InfluxdbClient& client_;
  bool enabled_ = true;
  double retry_ = 0;
  std::size_t dropped_ = 0;  // lines dropped by the bound since the last good flush
};

// The tags and fields of one result's `rookwatchd_result` line.
Value result_tags(const ResultPair& pair);
Value result_fields(const Value& result);
// The fields of one pass's `rookwatchd_pass` line.
Value pass_fields(const PassSummary& pass);

// Queues the lines of a result, and of every pass summary waiting, on `client`.
void queue_result(InfluxdbClient& client, const ResultPair& pair);
void queue_passes(Config& config, InfluxdbClient& client, const std::string& daemon_name);

// The two debug lines of one pair.
void log_metric(Config& config, const ResultPair& pair);

// A service thread's body (runtime/loop.h gives the loop convention); lets no
// exception escape.
// Consumes metric_queue for the metrics stage.
void metrics_thread(Config& config);

}  // namespace rookwatchd
