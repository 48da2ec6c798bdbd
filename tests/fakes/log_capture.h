// A log sink that keeps every formatted line in memory, so a test can look at what the
// daemon's logger wrote. Safe to use from several threads.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace rookwatchd::testing {

class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Lines that contain every one of the given fragments.
  std::vector<std::string> lines_with(const std::vector<std::string>& fragments) {
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
      bool all = true;
      for (const std::string& f : fragments) all = all && line.find(f) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

  // "[LEVEL] message" for every line, without time stamp and logger name.
  std::vector<std::string> level_messages() {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      const auto level = line.find('[');
      const auto dash = line.find(" - ");
      out.push_back(line.substr(level, line.find(']') - level + 1) + " " + line.substr(dash + 3));
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace rookwatchd::testing
