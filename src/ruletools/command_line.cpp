/*
 * Holds what subcommands share at their edges: parse_tool_args describes a command to the daemon's
 * parser, and the other functions print one message and return the matching exit status, so a
 * caller can return their result directly.
 */
#include "ruletools/command_line.h"

#include <string_view>

#include "rookwatchd/config.h"

namespace rookwatchd::tools {

int usage_error(const char* command, const char* usage, const std::string& why, std::FILE* err) {
  std::fprintf(err, "usage: %s\nrookwatchd %s: error: %s\n", usage, command, why.c_str());
  return 2;
}

int command_failed(const char* command, std::FILE* out, std::FILE* err,
                   const std::string& message) {
  std::fflush(out);
  std::fprintf(err, "rookwatchd %s: %s\n", command, message.c_str());
  return 1;
}

int print_usage(const char* usage, std::FILE* out) {
  std::fprintf(out, "usage: %s\n", usage);
  return 0;
}

std::optional<ToolArgs> parse_tool_args(int argc, char** argv, const char* usage,
                                        const std::set<std::string>& accepted_flags, std::FILE* err,
                                        const std::set<std::string>& value_options) {
  // A named local keeps the pointer from c_str() valid until parse_args returns. With no arguments
  // the command's name is left empty.
  const std::string program = std::string("rookwatchd ") + (argc > 0 ? argv[0] : "");
  ArgsSpec spec;
  spec.program = program.c_str();
  spec.usage = usage;
  spec.flags = accepted_flags;
  spec.value_options = value_options;
  return parse_args(argc, argv, spec, kDefaultConfigPath, err);
}

}  // namespace rookwatchd::tools
