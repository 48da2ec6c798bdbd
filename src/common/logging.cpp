#include "common/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rookwatchd {
namespace {

// spdlog's own level names are lower case and say "warning"/"err" inconsistently;
// the daemon's lines carry DEBUG, INFO, WARNING, ERROR.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARNING";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "CRITICAL";
      default: return "NOTSET";
    }
  }
};

class BoundedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.size() <= kLogMessageMax) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    const std::string cut = clipped(text, kLogMessageMax);
    dest.append(cut.data(), cut.data() + cut.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<BoundedMessageFlag>();
  }
};

}  // namespace

std::string clipped(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Back up over UTF-8 continuation bytes, so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026 (" + std::to_string(text.size()) + " bytes)";
  return out;
}

Logger make_logger(spdlog::level::level_enum threshold, spdlog::sink_ptr sink) {
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*');
  formatter->add_flag<BoundedMessageFlag>('&').set_pattern(kLogPattern);
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
  logger->set_level(threshold);
  // Every record is written at once, so lines from many threads never interleave and
  // nothing is lost when the process ends.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

long current_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace rookwatchd
