// The shape every thread loop shares: take from the loop's queue waiting at most
// kQueueTakeTimeoutSecs; on an empty take run `on_idle` and end when the loop's stop
// bit is set; on an element, end at once when the stop bit is set (unless
// `finish_after_stop`), else handle it and mark it done.
//
// Producers (workers, expiry) stop at the exit bit. The consumers of results (alerts,
// metrics) stop at the drain bit, which the daemon sets only once every producer has
// ended, so what the last runs queued is still delivered: they handle every element
// taken and end at the first empty take after the bit.
#pragma once

#include <chrono>

#include "runtime/constants.h"
#include "runtime/context.h"

namespace rookwatchd {

// How a loop ended: on an empty take with the stop bit set, or at an element taken
// after the bit was set.
enum class LoopEnd { kIdle, kElementAfterExit };

// Which bit ends a loop.
enum class StopAt { kExit, kDrain };

template <typename T, typename Handle, typename Idle>
LoopEnd run_queue_loop(Config& config, BlockingQueue<T>& queue, bool finish_after_stop,
                       Handle&& handle, Idle&& on_idle, StopAt stop_at = StopAt::kExit) {
  const auto stopping = [&] {
    return stop_at == StopAt::kExit ? config.exit_requested() : config.drain_requested();
  };
  for (;;) {
    // Once the stop began a consumer looks at its bit often, so the drain starts as soon
    // as the producers are done; once draining, an empty queue ends the loop at once.
    using std::chrono::milliseconds;
    const milliseconds wait = stop_at != StopAt::kDrain || !config.exit_requested()
                                  ? milliseconds(kQueueTakeTimeoutSecs * 1000)
                              : config.drain_requested() ? milliseconds(0)
                                                         : milliseconds(250);
    auto item = queue.take(wait);
    if (!item) {
      on_idle();
      if (stopping()) return LoopEnd::kIdle;
      continue;
    }
    if (!finish_after_stop && stop_at == StopAt::kExit && stopping()) {
      return LoopEnd::kElementAfterExit;
    }
    handle(*item);
    queue.task_done();
  }
}

}  // namespace rookwatchd
