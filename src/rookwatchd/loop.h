// The shape every thread loop shares: take from the loop's queue waiting at most
// QUEUE_TAKE_TIMEOUT_SECS; on an empty take run `on_idle` and end when the exit bit is
// set; on an element, end at once when the exit bit is set (unless `finish_after_exit`,
// as the expiry loop does), else handle it and mark it done.
#pragma once

#include <chrono>

#include "rookwatchd/constants.h"
#include "rookwatchd/context.h"

namespace rookwatchd {

// How a loop ended: on an empty take with the exit bit set, or at an element taken
// after the bit was set.
enum class LoopEnd { kIdle, kElementAfterExit };

template <typename T, typename Handle, typename Idle>
LoopEnd run_queue_loop(Config& config, BlockingQueue<T>& queue, bool finish_after_exit,
                       Handle&& handle, Idle&& on_idle) {
  for (;;) {
    auto item = queue.take(std::chrono::seconds(QUEUE_TAKE_TIMEOUT_SECS));
    if (!item) {
      on_idle();
      if (config.exit_requested()) return LoopEnd::kIdle;
      continue;
    }
    if (!finish_after_exit && config.exit_requested()) return LoopEnd::kElementAfterExit;
    handle(*item);
    queue.task_done();
  }
}

}  // namespace rookwatchd
