// The in-process harness of the daemon's stage tests: a Config whose logger writes into
// a capturing sink, and the queues read back without waiting. One test thread owns a
// harness; the daemon code under test may log from its own threads (the sink locks).
// Throws what Config's constructor throws.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking_queue.h"
#include "log_capture.h"
#include "runtime/context.h"

namespace rookwatchd::testing {

// Everything on `queue` right now, oldest first.
template <typename T>
std::vector<T> drain(BlockingQueue<T>& queue) {
  std::vector<T> items;
  while (auto item = queue.take(std::chrono::milliseconds(0))) items.push_back(std::move(*item));
  return items;
}

struct LoggedConfig {
  explicit LoggedConfig(spdlog::level::level_enum threshold = spdlog::level::debug,
                        Value daemon_config = nullptr)
      : config([&] {
          ConfigSettings settings;
          settings.logger = make_logger(threshold, sink);
          settings.daemon_config = std::move(daemon_config);
          return settings;
        }()) {}

  template <typename T>
  static std::vector<T> drain(BlockingQueue<T>& queue) {
    return testing::drain(queue);
  }
  std::vector<std::string> warnings() { return sink->lines_with({"[WARNING]"}); }
  // "[LEVEL] message" for every captured line, without time stamp and logger name.
  std::vector<std::string> messages() { return sink->level_messages(); }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  Config config;
};

}  // namespace rookwatchd::testing
