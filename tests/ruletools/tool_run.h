// Running the real binary's subcommands from a test: one run to its end, with what it
// printed. The configuration they take is daemon_config (daemon_config.h), the one the
// daemon's own process tests use.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_config.h"
#include "daemon_process.h"

namespace rookwatchd::testing {

struct ToolRun {
  int status = -1;  // -1000: still running after the bound, and stopped
  std::string out;
  std::string err;
};

// build/rookwatchd with `args`, the test's environment plus `env`; "does not hang" bound.
inline ToolRun run_tool(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {}) {
  DaemonProcess tool({args, env, ""});
  const std::optional<int> status = tool.wait_exit(std::chrono::seconds(30));
  if (!status) return ToolRun{-1000, tool.out_text(), "still running:\n" + tool.err_text()};
  return ToolRun{*status, tool.out_text(), tool.err_text()};
}

}  // namespace rookwatchd::testing
