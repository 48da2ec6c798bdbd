#include "ruletools/commands.h"

namespace rookwatchd::tools {

int check_rules_main(int /*argc*/, char** /*argv*/, std::FILE* /*out*/, std::FILE* err) {
  std::fprintf(err, "rookwatchd check-rules: not built yet\n");
  return 1;
}

}  // namespace rookwatchd::tools
