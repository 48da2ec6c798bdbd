// The bodies of the daemon's service threads. Each takes the shared Config, announces
// its start with its thread id, follows the loop convention of loop.h and returns once
// it sees the exit bit. None lets an exception escape.
#pragma once

#include "rookwatchd/context.h"

namespace rookwatchd {

// Sends the results on alert_queue to the alert receiver.
void alert_thread(Config& config);
// Consumes metric_queue for the metrics stage.
void metrics_thread(Config& config);
// Expires tracked objects of the rules fed on expire_queue.
void expiration_thread(Config& config);
// Runs the rules queued on work_queue.
void worker_thread(Config& config);

}  // namespace rookwatchd
