// check-config and --version through the real binary. A refused configuration must
// read exactly as the daemon's own refusal of the same file and environment, so each
// case runs both. Nothing here reaches a store: every case fails, or succeeds, before
// start-up would connect.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "free_port.h"
#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

using Json = nlohmann::ordered_json;

// Each call builds a new configuration, so a case can change its own without touching another's.
Json make_config() { return daemon_config(testing::loopback_block() + "1", "rw"); }

TEST(CheckConfig, AGoodConfigurationIsOkOnStandardOutput) {
  TempDir dir;
  const std::string path = dir.write("rookwatchd.conf", make_config().dump(2));
  const ToolRun run = run_tool({"check-config", "--config", path});
  // The program's error text is attached to the status check, so a failure shows why the
  // configuration was refused.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "configuration OK\n");
  EXPECT_EQ(run.err, "");
}

// The daemon starts with an unknown level and says so; check-config warns the same way.
TEST(CheckConfig, AnUnknownLogLevelIsAWarningNotARefusal) {
  TempDir dir;
  const std::string path = dir.write("rookwatchd.conf", make_config().dump(2));
  // The level comes from the environment, not the file, yet the warning names the setting
  // logging.level. The status stays 0 and standard output is unchanged, so a script that relies on
  // either still sees a good configuration.
  const ToolRun run = run_tool({"check-config", "--config", path}, {{"CORVANE_LOG_LEVEL", "loud"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "configuration OK\n");
  EXPECT_EQ(run.err,
            "rookwatchd: warning: logging.level \"loud\" is not a level name (DEBUG, INFO, "
            "WARNING, ERROR); using INFO\n");
}

// file holds the configuration's whole text rather than a Json value, so that broken JSON can be a
// case too.
struct RefusalCase {
  const char* label;
  std::string file;  // empty: no file at all
  std::map<std::string, std::string> env;
  const char* names;  // what the message must name
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

// Sets one member in a fresh configuration, replacing the value or adding the member if it is
// absent, and returns the result for the caller to alter further or dump.
Json with(const char* section, const char* member, const Json& value) {
  Json config = make_config();
  config[section][member] = value;
  return config;
}

class CheckConfigRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CheckConfigRefusal, ExitsOneWithTheDaemonsOwnStartupMessage) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.path() + "/daemon.conf";
  // With no text the file is not written but its path is still passed, which gives the
  // missing-file case a name to look for in the message.
  if (!c.file.empty()) dir.write("daemon.conf", c.file);

  const ToolRun check = run_tool({"check-config", "--config", path}, c.env);
  // Without a subcommand the binary runs as the daemon. A case added here must be refused before
  // start-up connects, or this run would go on instead of exiting with 1.
  const ToolRun daemon = run_tool({"--config", path}, c.env);
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(daemon.status, 1) << daemon.err;
  // Equality alone would also hold if both runs were wrong in the same way, or both silent. The
  // prefix and the expected name below rule that out.
  EXPECT_EQ(check.err, daemon.err);
  // rfind from position 0 can match just at the start, so 0 means that the text begins with the
  // prefix.
  EXPECT_EQ(check.err.rfind("rookwatchd: ", 0), 0u) << check.err;
  EXPECT_NE(check.err.find(c.names), std::string::npos) << check.err;
  EXPECT_EQ(check.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckConfigRefusal,
    ::testing::Values(
        RefusalCase{"missing_file", "", {}, "daemon.conf"},
        RefusalCase{"not_json", "{\"check_store\": {", {}, "not valid JSON"},
        RefusalCase{"member_missing",
                    [] {
                      Json config = make_config();
                      // erase returns a count, not the configuration, so the change cannot be
                      // chained into dump(); hence the lambda called on the spot.
                      config["check_store"].erase("prefix");
                      return config.dump();
                    }(),
                    {},
                    "check_store.prefix"},
        RefusalCase{"certificate_path_missing",
                    with("alerting", "ssl_cert", "/nonexistent/client.pem").dump(),
                    {},
                    "alerting: "},
        RefusalCase{"key_of_another_certificate",
                    with("alerting", "ssl_key", test_certs().server_key).dump(),
                    {},
                    "alerting: "},
        RefusalCase{"certificate_from_the_environment",
                    make_config().dump(),
                    {{"CORVANE_ALERTING_SSL_CERT", "/nonexistent/env.pem"}},
                    "/nonexistent/env.pem"},
        RefusalCase{"password_file_missing",
                    with("check_store", "password_file", "/nonexistent/check.pw").dump(),
                    {},
                    "'check_store.password_file': cannot read '/nonexistent/check.pw'"},
        RefusalCase{"password_file_from_the_environment_missing",
                    make_config().dump(),
                    {{"CORVANE_SVC_ES_PASSWORD_FILE", "/nonexistent/es.pw"}},
                    "'elasticsearch.password_file': cannot read '/nonexistent/es.pw'"},
        RefusalCase{"password_and_password_file",
                    [] {
                      Json config = with("state_store", "password", "pw");
                      // The password file does not exist either, but the message has to be about
                      // the two settings given together, not just about an unreadable file.
                      config["state_store"]["password_file"] = "/nonexistent/pw";
                      return config.dump();
                    }(),
                    {},
                    "are both given"},
        RefusalCase{"bad_override",
                    make_config().dump(),
                    {{"CORVANE_METRICS_PORT", "eighty"}},
                    "CORVANE_METRICS_PORT"}));

TEST(CheckConfig, UsageErrorsExitTwo) {
  // Wrong arguments exit with 2, apart from the 1 of a refused configuration. The cases are an
  // extra word, an option this subcommand does not take, and --config without its value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check-config", "extra"},
        std::vector<std::string>{"check-config", "--prune"},
        std::vector<std::string>{"check-config", "--config"}}) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << args.back();
    // Just the start is compared, so more text may follow the usage line.
    EXPECT_EQ(run.err.rfind("usage: rookwatchd check-config [--config FILE]\n", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(Version, PrintsTheProjectVersion) {
  const ToolRun run = run_tool({"--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The expected version comes from the ROOKWATCHD_VERSION macro, so a new version needs no edit
  // here.
  EXPECT_EQ(run.out, std::string("rookwatchd ") + ROOKWATCHD_VERSION + "\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace rookwatchd::testing
