#include "common/logging.h"
#include "rookwatchd/loop.h"
#include "rookwatchd/thread_entry.h"
#include "rookwatchd/threads.h"

namespace rookwatchd {

void worker_thread(Config& config) {
  guarded_thread(config, "Worker thread", [&] {
    config.logger->info("[tid={}] Worker thread started", current_thread_id());
    // Running a rule's search is not built yet: items are taken and marked done.
    run_queue_loop(
        config, config.work_queue, false, [](WorkItem&) {}, [] {});
  });
}

}  // namespace rookwatchd
