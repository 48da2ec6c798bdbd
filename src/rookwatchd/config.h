// Start-up configuration: the command line, the configuration document with its
// environment overrides, the log threshold and the two store settings.
//
// Every failure is a StartupError whose message names the cause (file, member or
// variable); main turns it into exit status 1. Command-line errors are reported by
// parse_command_line itself (exit status 2).
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"
#include "stores/redis_settings.h"

namespace rookwatchd {

inline constexpr const char* kDefaultConfigPath = "rookwatchd.conf";
inline constexpr const char* kDescription = "Corvane service monitoring daemon.";

// The daemon's help text (usage, description, options), as -h prints it.
void print_daemon_help(std::FILE* out);

struct CommandLine {
  std::string config_path = kDefaultConfigPath;
};

// What parsing the command line decided: go on, or end now with this status (0 after
// help, 2 after an error). Help goes to `out`; usage and error messages to `err`.
struct CommandLineOutcome {
  std::optional<CommandLine> command_line;
  int exit_status = 0;
};
CommandLineOutcome parse_command_line(int argc, char** argv, std::FILE* out, std::FILE* err);

// Reads the file whole and parses it as one JSON object, nested no deeper than
// kMaxNestingDepth (common/limited_decode.h).
Value read_config_file(const std::string& path);

// Looks up an environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// Applies the CORVANE_ overrides, in their fixed order; a variable counts when set and
// not empty. An override for a missing section creates it.
void apply_env_overrides(Value& document, const EnvLookup& env);

// Checks every section and member a thread will need, naming the first one missing or
// of the wrong kind.
void validate_config(const Value& document);

// Replaces every password_file member (check_store, state_store, elasticsearch,
// alertmanager) by the password its file holds: the first line, without its LF or
// CR LF. An empty path counts as absent. StartupError, naming the member and the path
// and never the file's content, when the file cannot be read, its first line is empty
// or longer than 4096 bytes, or the section also gives a non-empty password.
void read_password_files(Value& document);

// What start-up (and every command) reads and checks before anything runs: the file,
// its CORVANE_ overrides from `env`, read_password_files, validate_config. Throws
// StartupError.
Value load_config_document(const std::string& path, const EnvLookup& env);

// The alerting certificate and key load and belong together; otherwise StartupError
// "alerting: <cause>". An alert could never be sent without them.
void check_alerting_credentials(const Value& document);

// Worker count: tuning.worker_threads when present, else `fallback`; above 50 is 50.
int worker_count(const Value& document, int fallback);

// Log threshold: DEBUG when the variable DEBUG is set and not empty; otherwise
// logging.level (DEBUG, INFO, WARNING, ERROR, CRITICAL; any case); otherwise INFO.
// `problem` is set when logging.level is present but not a level name.
spdlog::level::level_enum log_threshold(const Value& document, const EnvLookup& env,
                                        std::string* problem);

// tuning.<member> in seconds when present (check_interval, expiry_feed_interval);
// validate_config has checked its range.
std::optional<double> tuning_seconds(const Value& document, const char* member);

// tuning.scriptlets: false only when it is present and false (validate_config has
// checked that it is true or false).
bool scriptlets_enabled(const Value& document);

// tuning.scriptlet_timeout (validate_config has checked it), else 10 s; zero is none.
std::chrono::seconds scriptlet_time_limit(const Value& document);

// Store settings from the document: the check store keeps rules as JSON text, the
// state store uses the default encoding. Both are reached on the default port, logged
// in to with the section's username and password when given (an empty text is none).
RedisStoreOptions check_store_settings(const Value& document);
RedisStoreOptions state_store_settings(const Value& document);

}  // namespace rookwatchd
