#include "ruletools/commands.h"

namespace rookwatchd::tools {

int test_rule_main(int /*argc*/, char** /*argv*/, std::FILE* /*out*/, std::FILE* err) {
  std::fprintf(err, "rookwatchd test-rule: not built yet\n");
  return 1;
}

}  // namespace rookwatchd::tools
