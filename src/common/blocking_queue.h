// BlockingQueue: an unbounded first-in-first-out queue shared by any number of
// producer and consumer threads. put() never blocks; take(timeout) waits at most the
// timeout and gives an empty optional when nothing came, or at once when wake() is
// called meanwhile (a stop, so that idle consumers look at their flags now). task_done() marks one
// taken element as dealt with; unfinished() tells how many are put but not yet marked. Thread-safe;
// never throws apart from allocation failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "common/thread_annotations.h"

namespace rookwatchd {

template <typename T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  void put(T item) {
    {
      MutexLock lock(mu_);
      items_.push_back(std::move(item));
      ++unfinished_;
    }
    cv_.notify_one();
  }

  std::optional<T> take(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::size_t woken = wakes_;
    while (items_.empty()) {
      if (wakes_ != woken) return std::nullopt;
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout && items_.empty()) {
        return std::nullopt;
      }
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Ends every take() waiting now with an empty answer (those that find an item take
  // it); later takes wait as before.
  void wake() {
    {
      MutexLock lock(mu_);
      ++wakes_;
    }
    cv_.notify_all();
  }

  void task_done() {
    MutexLock lock(mu_);
    if (unfinished_ > 0) --unfinished_;
  }

  std::size_t size() {
    MutexLock lock(mu_);
    return items_.size();
  }

  std::size_t unfinished() {
    MutexLock lock(mu_);
    return unfinished_;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_ RW_GUARDED_BY(mu_);
  std::size_t unfinished_ RW_GUARDED_BY(mu_) = 0;
  std::size_t wakes_ RW_GUARDED_BY(mu_) = 0;
};

}  // namespace rookwatchd
