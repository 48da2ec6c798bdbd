// Shared pieces of the libFuzzer targets: splitting one input into parts, a logger that
// writes nowhere, and the rule that a target lets through only the typed errors its
// code promises.
//
// A target catches the errors its inputs may legitimately cause (rookwatchd::Error and
// its kinds); anything else that escapes (an unrelated exception, a sanitizer report, a
// stack overflow) ends the run as a finding.
#pragma once

#include <spdlog/sinks/null_sink.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/logging.h"
#include "common/serializer.h"
#include "common/value.h"
#include "runtime/context.h"

namespace rookwatchd::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input up to its first NUL byte, and what follows it (nullopt when there is none).
inline std::pair<std::string_view, std::optional<std::string_view>> split_at_nul(
    std::string_view input) {
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, std::nullopt};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

// A logger at debug level (so debug-only paths run) that writes nowhere.
inline const Logger& quiet_logger() {
  static const Logger logger =
      make_logger(spdlog::level::debug, std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

// A daemon context over quiet_logger, made once and kept for the process (a target's
// inputs share it; each drains the queues it filled).
inline Config& quiet_config() {
  static Config* const instance = [] {
    ConfigSettings settings;
    settings.logger = quiet_logger();
    return new Config(std::move(settings));
  }();
  return *instance;
}

// What the state store does with a value, twice: encoded, decoded and encoded again
// must give the same bytes (kinds, key order and text all survive).
inline void check_state_store_round_trip(const Value& value) {
  const auto& serializer = *default_serializer();
  const std::string bytes = serializer.encode(value);
  if (serializer.encode(serializer.decode(bytes)) != bytes) __builtin_trap();
}

}  // namespace rookwatchd::fuzz
