// The command line of a subcommand: "--config FILE" (or "--config=FILE"), the flags the
// subcommand accepts, the options with a value it accepts ("--rule KEY" or
// "--rule=KEY"), and positional words, in any order; "--" ends the options.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rookwatchd::tools {

struct ToolArgs {
  std::string config_path;  // kDefaultConfigPath unless --config is given
  bool config_given = false;
  std::set<std::string> flags;  // the accepted flags that were given, e.g. "--dry-run"
  std::map<std::string, std::string> values;  // the options with a value given; the last wins
  std::vector<std::string> positional;
  bool help = false;  // -h or --help: the caller prints its usage (print_usage) and ends
};

// `usage` is the subcommand's usage line without "usage: ". On an unknown option or a
// missing --config value prints "usage: <usage>\nrookwatchd <command>: error: <why>" to
// `err` and answers nothing (exit status 2 is the caller's).
std::optional<ToolArgs> parse_tool_args(int argc, char** argv, const char* usage,
                                        const std::set<std::string>& accepted_flags, std::FILE* err,
                                        const std::set<std::string>& value_options = {});

// Prints "usage: <usage>" to `out`; always 0.
int print_usage(const char* usage, std::FILE* out);

// Prints "rookwatchd <command>: <message>" to `err` after flushing `out` (so the lines
// before it come first); always 1, the exit status of a command that failed.
int command_failed(const char* command, std::FILE* out, std::FILE* err, const std::string& message);

// Prints the usage error for a word count or kind the subcommand refuses; always 2.
int usage_error(const char* command, const char* usage, const std::string& why, std::FILE* err);

}  // namespace rookwatchd::tools
