// The bodies of the daemon's service threads. Each takes the shared Config, announces
// its start with its thread id and follows the loop convention of loop.h: the workers
// and the expiry thread return at the exit bit, the alert and metrics threads at the
// drain bit once what was queued is delivered (the alert thread keeping what it cannot
// deliver in the outbox). None lets an exception escape.
#pragma once

#include "rookwatchd/context.h"

namespace rookwatchd {

// Sends the results on alert_queue to the alert receiver.
void alert_thread(Config& config);
// Posts the alert lists on alertmanager_queue to Alertmanager (alertmanager.h).
void alertmanager_thread(Config& config);
// Consumes metric_queue for the metrics stage.
void metrics_thread(Config& config);
// Expires tracked objects of the rules fed on expire_queue.
void expiration_thread(Config& config);
// Runs the rules queued on work_queue.
void worker_thread(Config& config);

}  // namespace rookwatchd
