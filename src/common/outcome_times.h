// OutcomeTimes: when a service last answered, when it last failed, and since when it has
// failed without answering; for /health to say that a store is down. One per service,
// shared by every connection to it (each connection notes the outcome of every command or
// batch it sends).
//
// Any thread; lock-free: an outcome is one wall-clock read and one or two relaxed atomic
// stores, cheap beside any round trip. Concurrent outcomes may be noted slightly out of
// order; the times are then off by the length of one command, never more. Never throws.
#pragma once

#include <atomic>
#include <exception>

#include "common/clock.h"
#include "common/errors.h"

namespace rookwatchd {

class OutcomeTimes {
 public:
  // The service answered (an error reply is an answer: the service is up).
  void answered() { answered_at(wall_seconds()); }
  // No answer came: the connection failed, was refused or timed out.
  void failed() { failed_at(wall_seconds()); }

  void answered_at(double now) { last_answer_.store(now, std::memory_order_relaxed); }
  void failed_at(double now) {
    // The first failure after an answer begins a failing streak.
    if (last_failure_.load(std::memory_order_relaxed) <=
        last_answer_.load(std::memory_order_relaxed)) {
      failing_since_.store(now, std::memory_order_relaxed);
    }
    last_failure_.store(now, std::memory_order_relaxed);
  }

  // Unix seconds; 0 for "never".
  struct Snapshot {
    double last_answer = 0;
    double last_failure = 0;
    double failing_since = 0;  // the first failure after the last answer; 0 when none
  };
  Snapshot snapshot() const {
    Snapshot s;
    s.last_answer = last_answer_.load(std::memory_order_relaxed);
    s.last_failure = last_failure_.load(std::memory_order_relaxed);
    s.failing_since =
        s.last_failure > s.last_answer ? failing_since_.load(std::memory_order_relaxed) : 0;
    return s;
  }

 private:
  std::atomic<double> last_answer_{0};
  std::atomic<double> last_failure_{0};
  std::atomic<double> failing_since_{0};
};

// What `send` gives, with its outcome noted in `outcomes` unless that is null: answered
// when it returns, failed when it throws StoreConnectionError (which goes on to the
// caller) or, with `lost`, when it returns with a connection failure kept there.
template <typename Send>
auto noted_outcome(OutcomeTimes* outcomes, Send&& send, const std::exception_ptr* lost = nullptr) {
  if (outcomes == nullptr) return send();
  try {
    auto answer = send();
    if (lost != nullptr && *lost) {
      outcomes->failed();
    } else {
      outcomes->answered();
    }
    return answer;
  } catch (const StoreConnectionError&) {
    outcomes->failed();
    throw;
  }
}

}  // namespace rookwatchd
