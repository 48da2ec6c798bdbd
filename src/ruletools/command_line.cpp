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
  const char* command = argc > 0 ? argv[0] : "";
  ToolArgs args;
  args.config_path = kDefaultConfigPath;
  bool options_over = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (options_over || word.empty() || word[0] != '-' || word == "-") {
      args.positional.emplace_back(word);
      continue;
    }
    if (word == "-h" || word == "--help") {
      args.help = true;
      continue;
    }
    if (word == "--") {
      options_over = true;
      continue;
    }
    if (word == "--config") {
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        usage_error(command, usage, "argument --config: expected one argument", err);
        return std::nullopt;
      }
      args.config_path = argv[++i];
      args.config_given = true;
      continue;
    }
    if (word.substr(0, 9) == "--config=") {
      args.config_path = std::string(word.substr(9));
      args.config_given = true;
      continue;
    }
    const std::string_view option = word.substr(0, word.find('='));
    if (value_options.count(std::string(option)) != 0) {
      if (option.size() < word.size()) {
        args.values[std::string(option)] = std::string(word.substr(option.size() + 1));
        continue;
      }
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        usage_error(command, usage, "argument " + std::string(option) + ": expected one argument",
                    err);
        return std::nullopt;
      }
      args.values[std::string(option)] = argv[++i];
      continue;
    }
    if (accepted_flags.count(std::string(word)) != 0) {
      args.flags.emplace(word);
      continue;
    }
    usage_error(command, usage, "unrecognized arguments: " + std::string(word), err);
    return std::nullopt;
  }
  return args;
}

}  // namespace rookwatchd::tools
