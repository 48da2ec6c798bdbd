#include "ruletools/commands.h"

namespace rookwatchd::tools {

int load_rules_main(int /*argc*/, char** /*argv*/, std::FILE* /*out*/, std::FILE* err) {
  std::fprintf(err, "rookwatchd load-rules: not built yet\n");
  return 1;
}

}  // namespace rookwatchd::tools
