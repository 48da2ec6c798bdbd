#include <cstring>
#include <string_view>

#include "ruletools/commands.h"

namespace rookwatchd::tools {

const char* version_text() { return "rookwatchd " ROOKWATCHD_VERSION; }

int check_config_main(int /*argc*/, char** /*argv*/, std::FILE* /*out*/, std::FILE* err) {
  std::fprintf(err, "rookwatchd check-config: not built yet\n");
  return 1;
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
  if (name == "load-rules") return load_rules_main(argc - 1, argv + 1, stdout, stderr);
  if (name == "check-config") return check_config_main(argc - 1, argv + 1, stdout, stderr);
  return -1;
}

}  // namespace rookwatchd::tools
