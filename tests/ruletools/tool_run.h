// Running the real binary's subcommands from a test: one run to its end, with what it
// printed, and a configuration every tool accepts (stores on `store_host`, the test
// certificates, nothing listening anywhere else).
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "test_certs.h"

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

inline nlohmann::ordered_json tool_config(const std::string& store_host,
                                          const std::string& check_prefix) {
  return nlohmann::ordered_json{
      {"check_store", {{"host", store_host}, {"prefix", check_prefix}}},
      {"state_store", {{"host", store_host}, {"prefix", "st"}}},
      {"alerting",
       {{"host", "127.0.0.1"},
        {"ssl_cert", test_certs().client_cert},
        {"ssl_key", test_certs().client_key}}},
      {"metrics",
       {{"host", "127.0.0.1"}, {"port", 8086}, {"dbname", "metrics"}, {"write_uri", "/write"}}},
      {"elasticsearch", {{"hostname", "127.0.0.1"}, {"timestamp_field", "@timestamp"}}},
  };
}

}  // namespace rookwatchd::testing
