#include "common/logging.h"
#include "rookwatchd/loop.h"
#include "rookwatchd/thread_entry.h"
#include "rookwatchd/threads.h"

namespace rookwatchd {

void expiration_thread(Config& config) {
  guarded_thread(config, "Expiration thread", [&] {
    const long tid = current_thread_id();
    config.logger->info("[tid={}] Expiration thread started", tid);
    // Expiry of idle objects is not built yet: fed rules are taken and dropped. Unlike
    // the other loops this one works through what it takes after the exit bit is set.
    run_queue_loop(
        config, config.expire_queue, true, [](WorkItem&) {},
        [&] {
          if (!config.exit_requested()) config.logger->debug("[tid={}] timeout", tid);
        });
  });
}

}  // namespace rookwatchd
