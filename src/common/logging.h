// The daemon's one logger, "rookwatchd": standard error, one whole line per record:
//   2026-12-15 20:31:07,042 [INFO] rookwatchd - message
// Levels DEBUG, INFO, WARNING, ERROR. The logger is shared by every thread.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rookwatchd {

inline constexpr const char* kLoggerName = "rookwatchd";
// %* is the level name, %& the message cut at kLogMessageMax bytes.
inline constexpr const char* kLogPattern = "%Y-%m-%d %H:%M:%S,%e [%*] %n - %&";
// A message longer than this is cut (at a character boundary) and ends in
// "… (N bytes)", N its whole length: a response body, a document or a template can be
// megabytes, and a log line that size helps nobody.
inline constexpr std::size_t kLogMessageMax = std::size_t{8} * 1024;

using Logger = std::shared_ptr<spdlog::logger>;

// `text` when it has at most `max` bytes; else its first `max` bytes or fewer (no
// UTF-8 character split) followed by "… (N bytes)", N the whole length. The logger cuts
// every message this way at kLogMessageMax; callers cut a part of a message shorter.
std::string clipped(std::string_view text, std::size_t max);

// Builds the logger over the given sink (standard error when null), with the line
// format above and the given threshold.
Logger make_logger(spdlog::level::level_enum threshold, spdlog::sink_ptr sink = nullptr);

// The calling thread's numeric identifier, as shown in "[tid=%s]" start lines (the
// kernel's thread id, the one ps and top show).
long current_thread_id();

}  // namespace rookwatchd
