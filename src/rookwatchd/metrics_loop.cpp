#include "common/logging.h"
#include "rookwatchd/loop.h"
#include "rookwatchd/thread_entry.h"
#include "rookwatchd/threads.h"

namespace rookwatchd {

void metrics_thread(Config& config) {
  guarded_thread(config, "Metrics thread", [&] {
    config.logger->info("[tid={}] Metrics thread started", current_thread_id());
    // The metrics stage is not built yet: pairs are taken and marked done, and the idle
    // flush has nothing to do.
    run_queue_loop(
        config, config.metric_queue, false, [](ResultPair&) {}, [] {});
  });
}

}  // namespace rookwatchd
