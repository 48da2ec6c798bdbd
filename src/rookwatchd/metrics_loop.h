// The metrics stage: every result pair is logged at debug level and marked done; the
// InfluxDB client is flushed whenever the queue has been idle for a take time-out, and
// after a failed flush flushing pauses for METRIC_BACKOFF_SECS. Runs on the metrics
// thread only.
#pragma once

#include "influxclient/influxdb_client.h"
#include "rookwatchd/context.h"

namespace rookwatchd {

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
  bool enabled() const { return enabled_; }

 private:
  Config& config_;
  InfluxdbClient& client_;
  bool enabled_ = true;
  double retry_ = 0;
};

// The two debug lines of one pair.
void log_metric(Config& config, const ResultPair& pair);

}  // namespace rookwatchd
