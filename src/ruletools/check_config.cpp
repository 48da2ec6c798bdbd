#include <cstring>
#include <string>
#include <string_view>

#include "common/errors.h"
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

int run_subcommand(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string_view name = argv[1];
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
  return -1;
}

}  // namespace rookwatchd::tools
