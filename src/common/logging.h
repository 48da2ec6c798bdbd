// The daemon's one logger, "rookwatchd": standard error, one whole line per record:
//   2026-12-15 20:31:07,042 [INFO] rookwatchd - message
// Levels DEBUG, INFO, WARNING, ERROR. The logger is shared by every thread.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace rookwatchd {

inline constexpr const char* kLoggerName = "rookwatchd";
inline constexpr const char* kLogPattern = "%Y-%m-%d %H:%M:%S,%e [%*] %n - %v";

using Logger = std::shared_ptr<spdlog::logger>;

// Builds the logger over the given sink (standard error when null), with the line
// format above and the given threshold.
Logger make_logger(spdlog::level::level_enum threshold, spdlog::sink_ptr sink = nullptr);

// The calling thread's numeric identifier, as shown in "[tid=%s]" start lines (the
// kernel's thread id, the one ps and top show).
long current_thread_id();

}  // namespace rookwatchd
