// The command line of a subcommand, parsed as the daemon's is (common/command_line.h),
// and the lines a command prints when it fails.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace rookwatchd::tools {

using ToolArgs = ParsedArgs;

// The daemon's parser (common/command_line.h) for the subcommand argv[0]: `usage` is its
// usage line without "usage: "; errors read "rookwatchd <command>: error: <why>".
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
