#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/nearest_name.h"
#include "rookwatchd/config.h"
#include "ruletools/command_line.h"
#include "ruletools/commands.h"

namespace rookwatchd::tools {

namespace {

constexpr const char* kCheckConfigUsage = "rookwatchd check-config [--config FILE]";

}  // namespace

const char* version_text() { return "rookwatchd " ROOKWATCHD_VERSION; }

// The same calls start-up makes, in the same order, so a configuration this accepts is
// one the daemon starts with, and a refusal reads exactly as the daemon's own.
int check_config_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kCheckConfigUsage, {}, err);
  if (!args) return 2;
  if (args->help) return print_usage(kCheckConfigUsage, out);
  if (!args->positional.empty()) {
    std::string rest;
    for (const std::string& word : args->positional) rest += " " + word;
    return usage_error("check-config", kCheckConfigUsage, "unrecognized arguments:" + rest, err);
  }
  std::string level_problem;
  try {
    const EnvLookup env = process_env();
    const Value document = load_config_document(args->config_path, env);
    check_alerting_credentials(document);
    log_threshold(document, env, &level_problem);
  } catch (const StartupError& e) {
    std::fprintf(err, "rookwatchd: %s\n", e.what());
    return 1;
  }
  // The daemon starts with this and logs it as a WARNING line; not a refusal.
  if (!level_problem.empty()) std::fprintf(err, "rookwatchd: warning: %s\n", level_problem.c_str());
  std::fprintf(out, "configuration OK\n");
  return 0;
}

namespace {

// The commands, one line each, as `rookwatchd -h` lists them after the daemon's options.
constexpr std::pair<const char*, const char*> kCommands[] = {
    {"check-rules", "check rule files, or every rule of the check store"},
    {"test-rule", "run one rule once, now, against the search service; changes nothing"},
    {"test-rules", "fixture tests of rules: given answers, expected alerts; no services"},
    {"replay", "what a rule, or an edit of it, would have sent over a past period"},
    {"explain", "why an object is in its state: its history of changes and their evidence"},
    {"load-rules", "check a folder of rule files and store them in the check store"},
    {"check-config", "check the configuration as the daemon's start-up does"},
    {"status", "the tracked objects, worst first"},
    {"rules", "every rule with its enabled state and last run"},
};

void print_help(std::FILE* out) {
  print_daemon_help(out);
  std::fprintf(out, "\ncommands (rookwatchd COMMAND --help describes one):\n");
  for (const auto& [name, what] : kCommands) std::fprintf(out, "  %-14s %s\n", name, what);
  std::fprintf(out, "  %-14s %s\n", "--version", "the version the binary was built from");
}

}  // namespace

int run_subcommand(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string_view name = argv[1];
  if (name == "-h" || name == "--help") {
    print_help(stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("%s\n", version_text());
    return 0;
  }
  if (name == "check-rules") return check_rules_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "test-rule") return test_rule_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "test-rules") return test_rules_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "load-rules") return load_rules_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "check-config") return check_config_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "status") return status_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "rules") return rules_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "replay") return replay_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "explain") return explain_main(argc - 1, argv + 1, stdout, stderr);
  // A first word that is no option and no command but nearly one is a slip of the
  // keyboard, not a word for the daemon.
  if (!name.empty() && name[0] != '-') {
    std::vector<std::string> names;
    for (const auto& command : kCommands) names.emplace_back(command.first);
    if (const auto near = closest(name, names)) {
      std::fprintf(stderr, "rookwatchd: error: unknown command '%.*s' (did you mean %s?)\n",
                   static_cast<int>(name.size()), name.data(), near->c_str());
      return 2;
    }
  }
  return -1;
}

}  // namespace rookwatchd::tools
