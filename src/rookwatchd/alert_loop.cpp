#include "common/logging.h"
#include "rookwatchd/loop.h"
#include "rookwatchd/thread_entry.h"
#include "rookwatchd/threads.h"

namespace rookwatchd {

void alert_thread(Config& config) {
  guarded_thread(config, "Alert thread", [&] {
    config.logger->info("[tid={}] Alert thread started", current_thread_id());
    // Delivery to the alert receiver is not built yet: pairs are taken and marked done
    // so that the queue does not grow.
    run_queue_loop(
        config, config.alert_queue, false, [](ResultPair&) {}, [] {});
  });
}

}  // namespace rookwatchd
