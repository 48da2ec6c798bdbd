// The configuration file with its environment overrides: the file's text, then
// optionally a NUL byte and an environment table, one NAME=value per line. The steps
// run as the daemon runs them at start-up: read_config_file, apply_env_overrides,
// validate_config, then the settings read from a valid document.
//
// The daemon catches only StartupError there (and ends with status 1); anything else
// escaping would end it without a word, so here it is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/errors.h"
#include "fuzz_support.h"
#include "rookwatchd/config.h"

namespace {

// The file the text is written to: memory-backed, made once, rewritten per input.
class ConfigFile {
 public:
  ConfigFile() : fd_(::memfd_create("rookwatchd-fuzz.conf", 0)) {
    if (fd_ < 0) __builtin_trap();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(std::string_view text) {
    if (::ftruncate(fd_, 0) != 0) __builtin_trap();
    if (!text.empty() &&
        ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      __builtin_trap();
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

std::map<std::string, std::string, std::less<>> parse_env(std::string_view table) {
  std::map<std::string, std::string, std::less<>> env;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rookwatchd;
  static ConfigFile file;
  const auto [text, table] = fuzz::split_at_nul(fuzz::as_text(data, size));
  const auto env_table = parse_env(table.value_or(""));
  const EnvLookup env = [&env_table](const char* name) -> std::optional<std::string> {
    const auto it = env_table.find(name);
    if (it == env_table.end()) return std::nullopt;
    return it->second;
  };

  Value document;
  try {
    document = read_config_file(file.write(text));
    apply_env_overrides(document, env);
    validate_config(document);
    std::string problem;
    log_threshold(document, env, &problem);
  } catch (const StartupError&) {
    return 0;
  }
  worker_count(document, 4);
  tuning_seconds(document, "check_interval");
  tuning_seconds(document, "expiry_feed_interval");
  check_store_settings(document);
  state_store_settings(document);
  return 0;
}
