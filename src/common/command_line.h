// The one command-line parser of the daemon and of every command: "--config FILE" (or
// "--config=FILE"), "-h"/"--help", the flags a caller accepts, the options with a value
// it accepts ("--rule KEY" or "--rule=KEY") and positional words, in any order; "--"
// ends the options. A long option may be shortened to any prefix that names only one
// of the accepted ones ("--conf", "--dry"). A word after an option that needs a value
// is not taken as that value when it starts with '-' ("--config --help").
//
// Errors are printed to `err` as "usage: <usage>\n<program>: error: <why>", in the
// manner of the usual argument parsers, and the parse answers nothing (the caller ends
// with exit status 2). Pure apart from the printing; any thread.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rookwatchd {

struct ArgsSpec {
  const char* program = "rookwatchd";   // as the error line names it: "rookwatchd status"
  const char* usage = "";               // the usage line without "usage: "
  std::set<std::string> flags;          // e.g. "--dry-run"
  std::set<std::string> value_options;  // e.g. "--rule"
};

struct ParsedArgs {
  std::string config_path;  // `default_config` unless --config is given
  bool config_given = false;
  std::set<std::string> flags;                // the accepted flags that were given, in full
  std::map<std::string, std::string> values;  // by full option name; the last wins
  std::vector<std::string> positional;
  bool help = false;  // -h or --help: the caller prints its help and ends
};

std::optional<ParsedArgs> parse_args(int argc, char** argv, const ArgsSpec& spec,
                                     const std::string& default_config, std::FILE* err);

// Prints the usage error; always 2.
int print_usage_error(const ArgsSpec& spec, const std::string& why, std::FILE* err);

}  // namespace rookwatchd
