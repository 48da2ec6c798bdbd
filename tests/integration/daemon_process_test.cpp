// The daemon as a whole: build/rookwatchd started as a child process with a generated
// configuration, a real redis-server as its check store, and assertions on what leaves
// the process. The stores are always reached on port 6379, so every test that runs a
// server gives it a loopback address of its own, N in this process's block (see
// loopback_block()), which keeps the tests apart when ctest runs them in parallel, and
// from other checkouts' test runs on the same machine.
#include "daemon_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "daemon_config.h"
#include "free_port.h"
#include "redis_server.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int kStorePort = 6379;
constexpr auto kLineTimeout = 20s;
constexpr auto kExitTimeout = 15s;

// The number is appended as it stands, so loopback_block() has to supply everything up to the last
// dot, and n becomes the last octet. Two tests that start a server must not share an n. The
// start-up failure cases use 250, where no server is started.
std::string address(int n) { return loopback_block() + std::to_string(n); }

// Every line the daemon logs starts like this.
const std::regex kLogLine(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] rookwatchd - )");

// A log line at `level` whose message matches `message` (a regex).
std::regex log_line(const std::string& level, const std::string& message) {
  // The two \S+ stand for the date and the time. The pattern is anchored at the start only, so a
  // caller that wants the whole message matched ends it with $. The message is inserted as a
  // regex: its brackets, dots and the like need escaping.
  return std::regex(R"(^\S+ \S+ \[)" + level + R"(\] rookwatchd - )" + message);
}

const std::regex kConnected = log_line("INFO", "Connected to check_store$");
const std::regex kWaiting = log_line("INFO", "Waiting for all threads to exit$");
const std::regex kShuttingDown = log_line("INFO", "Daemon shutting down$");
// Group 1 is the number of rules queued and group 2 the number fed; pass_counts() reads them in
// that order. The line is logged at DEBUG, so each test here that waits for it sets the DEBUG
// variable.
const std::regex kPassLine =
    log_line("DEBUG", R"(Pass queued (\d+) rules and fed (\d+) to expiry in \d+\.\d{3} seconds$)");
// Rules run by workers may fail (no search service here); the scheduler's own errors
// are these.
const std::regex kCheckStoreError = log_line("ERROR", "Check store failure");
// Matches whichever worker wrote the line, since any id will do, so the lines can be counted to
// learn how many workers are up.
const std::regex kWorkerStarted = log_line("INFO", R"(\[tid=\d+\] Worker thread started$)");

// The caller owns the server. Declared before the daemon, it is destroyed after it, because locals
// go in reverse order, so the daemon does not lose its store while it still runs.
std::unique_ptr<RedisServer> start_redis(int n) {
  return std::make_unique<RedisServer>(address(n), kStorePort);
}

// Stores the value as given under <prefix>:logquery:<name>, so "one" becomes rw:logquery:one.
// Nothing checks that it is JSON, which lets tests plant broken rules. A failed ASSERT leaves only
// this function: the calling test is marked as failed but goes on.
void store_rule(const RedisServer& server, const std::string& name, const std::string& value,
                const std::string& prefix = "rw") {
  ASSERT_EQ(server.cli({"SET", prefix + ":logquery:" + name, value}), "OK");
}

// Everything a test needs to run the daemon: a temporary directory with the
// configuration file in it.
struct DaemonRun {
  // Has to be declared before config_file: members are initialised in declaration order, and
  // config_file gets its value from dir.write().
  TempDir dir;
  std::string config_file;

  explicit DaemonRun(const Json& config)
      : config_file(dir.write("rookwatchd.json", config.dump(2))) {}

  // The temporary directory is both the home of the configuration file and the daemon's working
  // directory, so the DaemonRun has to outlive the process it started.
  std::unique_ptr<DaemonProcess> start(std::map<std::string, std::string> env = {}) const {
    return std::make_unique<DaemonProcess>(
        DaemonProcess::Options{{"--config", config_file}, std::move(env), dir.path()});
  }
};

// Sends SIGINT and expects the orderly end: status 0, "Waiting for all threads to exit"
// then "Daemon shutting down" as the last line.
// With `info_lines` false (a threshold above INFO) only the status is checked.
void interrupt_and_expect_orderly_exit(DaemonProcess& daemon,
                                       std::chrono::milliseconds timeout = kExitTimeout,
                                       bool info_lines = true) {
  // Counted before the signal is sent, because the daemon may log its closing lines at once. With
  // 12 lines logged so far, the search below starts at index 12, and nothing logged earlier can
  // pass for the answer to this signal.
  const size_t before = daemon.err_lines().size();
  daemon.send_signal(SIGINT);
  const std::optional<int> status = daemon.wait_exit(timeout);
  // Without an exit status there is nothing further to check, so the helper returns here. Like any
  // ASSERT in a helper, it does not stop the calling test.
  ASSERT_TRUE(status.has_value()) << "still running after SIGINT:\n" << daemon.err_text();
  EXPECT_EQ(*status, 0) << daemon.err_text();
  if (!info_lines) return;
  // Taken after the exit, so that lines.size() - 1 is the index of the last line the daemon wrote.
  const std::vector<std::string> lines = daemon.err_lines();
  // A time-out of zero is enough: the process has ended and no further line can come, so this only
  // searches what has been collected.
  const auto waiting = daemon.wait_for_line(kWaiting, 0ms, before);
  ASSERT_TRUE(waiting.has_value()) << daemon.err_text();
  // Searching from the waiting line onwards is what checks the order: a shutdown line logged
  // before it would not be found.
  const auto down = daemon.wait_for_line(kShuttingDown, 0ms, *waiting);
  ASSERT_TRUE(down.has_value()) << daemon.err_text();
  EXPECT_EQ(*down, lines.size() - 1) << "nothing is logged after shutting down:\n"
                                     << daemon.err_text();
}

// Queued and fed counts of the first pass line at or after `from`.
std::optional<std::pair<int, int>> pass_counts(DaemonProcess& daemon,
                                               std::chrono::milliseconds timeout, size_t from = 0) {
  // With no pass line in time the result is empty, which callers must test before they use the
  // counts. Passing a `from` skips passes already logged, as the recovery test at the end of this
  // file does.
  const auto index = daemon.wait_for_line(kPassLine, timeout, from);
  if (!index) return std::nullopt;
  // Kept in a named string because the match results hold iterators into it and are read two lines
  // further down.
  const std::string line = daemon.err_lines()[*index];
  std::smatch m;
  std::regex_search(line, m, kPassLine);
  // The groups match digits only, so stoi gets a number each time. "Pass queued 3 rules and fed 7
  // to expiry in 0.012 seconds" gives the pair (3, 7).
  return std::make_pair(std::stoi(m[1]), std::stoi(m[2]));
}

// ---------------------------------------------------------------------------------
// Command line and start-up failures

class HelpOption : public ::testing::TestWithParam<std::string> {};

// The option is given alone, with no configuration named. Help goes to standard output and
// standard error has to stay empty, which also means that nothing was logged on the way.
TEST_P(HelpOption, PrintsHelpToStandardOutputAndExitsZero) {
  // The braces fill DaemonProcess::Options in order: arguments, environment variables, working
  // directory.
  DaemonProcess daemon({{GetParam()}, {}, {}});
  const std::optional<int> status = daemon.wait_exit(kExitTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string out = daemon.out_text();
  EXPECT_NE(out.find("usage: rookwatchd"), std::string::npos) << out;
  EXPECT_NE(out.find("Corvane service monitoring daemon."), std::string::npos) << out;
  EXPECT_NE(out.find("(Optional)Configuration file to use (default=rookwatchd.conf)."),
            std::string::npos)
      << out;
  EXPECT_TRUE(daemon.err_lines().empty()) << daemon.err_text();
}

INSTANTIATE_TEST_SUITE_P(Options, HelpOption, ::testing::Values("-h", "--help"));

class CommandLineError : public ::testing::TestWithParam<std::vector<std::string>> {};

// Status 2 sets a wrong command line apart from the start-up failures below, which end with 1. The
// texts have to be on standard error, with nothing on standard output, so a caller that reads the
// output never takes them for a result.
TEST_P(CommandLineError, PrintsUsageAndErrorAndExitsTwo) {
  TempDir dir;
  DaemonProcess daemon({GetParam(), {}, dir.path()});
  const std::optional<int> status = daemon.wait_exit(kExitTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  const std::string err = daemon.err_text();
  EXPECT_NE(err.find("usage:"), std::string::npos) << err;
  EXPECT_NE(err.find("error:"), std::string::npos) << err;
  EXPECT_EQ(daemon.out_text(), "");
}

// In turn: an unknown option, an argument that belongs to no option, --config without its value,
// and --config with one value too many, where "b" is the one left over.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineError,
                         ::testing::Values(std::vector<std::string>{"--bogus"},
                                           std::vector<std::string>{"positional"},
                                           std::vector<std::string>{"--config"},
                                           std::vector<std::string>{"--config", "a", "b"}));

// One row of the table below. An empty `file` together with `use_default_path` tells the two
// missing-file rows apart: either the path given to --config does not exist, or the default file
// is absent from the working directory.
struct StartupFailureCase {
  const char* label;
  // The configuration file's text; empty: no file at all.
  std::string file;
  // Lets a row pair a valid file with a bad variable, so that the variable alone is the cause of
  // the failure.
  std::map<std::string, std::string> env;
  bool use_default_path;  // run without --config
  // Looked for as plain text anywhere in standard error, not as a regex, so the dots in names such
  // as metrics.port stand for themselves.
  const char* names;      // what the message must name
};
// GoogleTest finds this overload through the argument's namespace and shows the label when a case
// fails. It has to stay in the same namespace as the type.
void PrintTo(const StartupFailureCase& c, std::ostream* os) { *os << c.label; }

// Removes one member, or the whole section when no member is given, from a configuration that is
// otherwise complete. The missing piece is then the only thing the daemon can complain about.
std::string without(const char* section, const char* member = nullptr) {
  Json config = daemon_config(address(250));
  if (member == nullptr) {
    config.erase(section);
  } else {
    config[section].erase(member);
  }
  return config.dump();
}

// The value is passed as JSON, so its type counts: "8086" for metrics.port is stored as a string,
// not as a number, and that is what the row metrics_port_text is about. Indexing creates a section
// or member that is absent and overwrites one that is there.
std::string with(const char* section, const char* member, const Json& value) {
  Json config = daemon_config(address(250));
  config[section][member] = value;
  return config.dump();
}

class StartupFailure : public ::testing::TestWithParam<StartupFailureCase> {};

TEST_P(StartupFailure, ExitsOneWithAMessageNamingTheCauseBeforeLogging) {
  const StartupFailureCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args;
  // On the default path `args` stays empty and the daemon has only its working directory to look
  // in. Otherwise the path is passed on even when no file was written, which is how missing_file
  // gets a name for something that does not exist.
  if (!c.use_default_path) {
    const std::string path = dir.path() + "/daemon.conf";
    if (!c.file.empty()) dir.write("daemon.conf", c.file);
    args = {"--config", path};
  } else if (!c.file.empty()) {
    dir.write("rookwatchd.conf", c.file);
  }
  DaemonProcess daemon({args, c.env, dir.path()});
  const std::optional<int> status = daemon.wait_exit(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "still running:\n" << daemon.err_text();
  EXPECT_EQ(*status, 1) << daemon.err_text();
  const std::string err = daemon.err_text();
  // The two missing-file rows cannot pass for each other: "rookwatchd.conf" does not contain
  // "daemon.conf", nor the other way round.
  EXPECT_NE(err.find(c.names), std::string::npos) << err;
  // The message itself may be on standard error, but not in the log format. A line in that format
  // would show that logging had begun before the settings were checked.
  for (const std::string& line : daemon.err_lines()) {
    EXPECT_FALSE(std::regex_search(line, kLogLine)) << "logged before failing: " << line;
  }
  EXPECT_EQ(daemon.out_text(), "");
}

// Zero workers are refused here, while too many are merely cut down (see eighty_capped in
// WorkerThreads). In member_nested_100000_deep the insertion at position 1 lands just after the
// opening brace, so the text stays well-formed: 100000 opening brackets, as many closing ones, a
// comma, then the rest of the configuration. Only the depth is left to object to.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    ::testing::Values(
        StartupFailureCase{"missing_file", "", {}, false, "daemon.conf"},
        StartupFailureCase{"missing_default_file", "", {}, true, "rookwatchd.conf"},
        StartupFailureCase{"bad_json", "{\"check_store\": {", {}, false, "JSON"},
        StartupFailureCase{"not_an_object", "[1, 2]", {}, false, "JSON object"},
        StartupFailureCase{
            "no_check_store_host", without("check_store", "host"), {}, false, "check_store.host"},
        StartupFailureCase{"no_state_store_prefix",
                           without("state_store", "prefix"),
                           {},
                           false,
                           "state_store.prefix"},
        StartupFailureCase{"no_alerting", without("alerting"), {}, false, "alerting"},
        StartupFailureCase{"no_es_timestamp_field",
                           without("elasticsearch", "timestamp_field"),
                           {},
                           false,
                           "elasticsearch.timestamp_field"},
        StartupFailureCase{
            "metrics_port_text", with("metrics", "port", "8086"), {}, false, "metrics.port"},
        StartupFailureCase{"zero_workers",
                           with("tuning", "worker_threads", 0),
                           {},
                           false,
                           "tuning.worker_threads"},
        // Settings a thread would refuse once running: refused before any starts.
        StartupFailureCase{"es_port_text",
                           with("elasticsearch", "port", "abc"),
                           {},
                           false,
                           "elasticsearch option 'port'"},
        StartupFailureCase{"es_port_out_of_range",
                           with("elasticsearch", "port", 99999999),
                           {},
                           false,
                           "elasticsearch option 'port'"},
        StartupFailureCase{"es_timeout_zero",
                           with("elasticsearch", "timeout", 0),
                           {},
                           false,
                           "elasticsearch option 'timeout'"},
        StartupFailureCase{"es_timeout_text",
                           with("elasticsearch", "timeout", "x"),
                           {},
                           false,
                           "elasticsearch option 'timeout'"},
        StartupFailureCase{"es_scheme_ftp",
                           with("elasticsearch", "scheme", "ftp"),
                           {},
                           false,
                           "elasticsearch.scheme"},
        StartupFailureCase{
            "metrics_port_out_of_range", with("metrics", "port", 70000), {}, false, "metrics.port"},
        // Decoded with a nesting bound: no stack overflow, a message saying why.
        StartupFailureCase{"member_nested_100000_deep",
                           daemon_config(address(250))
                               .dump()
                               .insert(1, "\"deep\": " + std::string(100000, '[') +
                                              std::string(100000, ']') + ", "),
                           {},
                           false,
                           "nested deeper than 512 levels"},
        StartupFailureCase{"bad_metrics_port_variable",
                           daemon_config(address(250)).dump(),
                           {{"CORVANE_METRICS_PORT", "eighty"}},
                           false,
                           "CORVANE_METRICS_PORT"},
        StartupFailureCase{"bad_workers_variable",
                           daemon_config(address(250)).dump(),
                           {{"CORVANE_SVC_ES_WORK_THREADS", "2x"}},
                           false,
                           "CORVANE_SVC_ES_WORK_THREADS"}));

// ---------------------------------------------------------------------------------
// Logging and start order

// Also runs without --config: rookwatchd.conf in the working directory is read.
TEST(Daemon, LogLinesHaveTheFixedFormatAndStartInOrder) {
  const auto redis = start_redis(10);
  store_rule(*redis, "r", R"({"enabled": 1})");
  TempDir dir;
  // Written directly and not through DaemonRun, which would pass --config.
  dir.write("rookwatchd.conf", daemon_config(address(10)).dump(2));
  DaemonProcess daemon({{}, {{"DEBUG", "1"}}, dir.path()});
  ASSERT_TRUE(daemon.wait_for_line(kPassLine, kLineTimeout)) << daemon.err_text();
  // The daemon is ended before its lines are read, so the checks below see the complete log,
  // closing lines included.
  interrupt_and_expect_orderly_exit(daemon);

  const std::vector<std::string> lines = daemon.err_lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_search(line, kLogLine)) << "not a log line: " << line;
  }
  // Connecting to the check store comes before anything else that is logged, thread starts
  // included.
  EXPECT_TRUE(std::regex_search(lines[0], kConnected)) << daemon.err_text();

  const std::regex thread_started(
      R"(rookwatchd - \[tid=(\d+)\] (Alert|Metrics|Expiration|Worker) thread started$)");
  std::map<std::string, int> started;
  std::set<std::string> tids;
  for (const std::string& line : lines) {
    // This filter is looser than the regex on purpose of the check: a line that speaks of a
    // started thread but names another kind of thread, or lacks the id, fails the ASSERT below and
    // is not skipped.
    if (line.find("thread started") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, thread_started)) << line;
    ++started[m[2]];
    tids.insert(m[1]);
  }
  // Comparing whole maps also catches a thread kind that started too often. The two workers are
  // the default, as the configuration sets no number.
  EXPECT_EQ(started, (std::map<std::string, int>{
                         {"Alert", 1}, {"Expiration", 1}, {"Metrics", 1}, {"Worker", 2}}));
  // The set drops duplicates: 1 + 1 + 1 + 2 threads give five ids only when no two threads share
  // one.
  EXPECT_EQ(tids.size(), 5u) << "every thread shows its own id";

  // The allocator it was built with serves its malloc, and it says so.
#ifdef ROOKWATCHD_MIMALLOC
  // Of the major version found at configure time (2 on Debian 12, 3 on Debian 13); the
  // package's CMake files name no more than major and minor.
  const std::regex allocator(R"(\[DEBUG\] rookwatchd - Memory allocator: mimalloc )" +
                             std::to_string(ROOKWATCHD_MIMALLOC_MAJOR) + R"(\.\d+\.\d+$)");
#else
  const std::regex allocator(R"(\[DEBUG\] rookwatchd - Memory allocator: the C library's$)");
#endif
  // The line may stand anywhere in the log. It is a DEBUG line, so it is there only because the
  // daemon was started with DEBUG set.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::regex_search(line, allocator);
  })) << daemon.err_text();
}

struct WorkerCase {
  const char* label;
  int server;                  // N of the test's own address
  // An absent section and an empty one are different inputs: std::nullopt leaves the key out,
  // while Json::object() writes "tuning": {}. Both have to give the default.
  std::optional<Json> tuning;  // the tuning section; empty: none
  std::map<std::string, std::string> env;
  // The number expected in the end, after the default, the cap and the variable have been applied,
  // not the number configured.
  int workers;
};
void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.label; }

class WorkerThreads : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerThreads, StartsTheConfiguredNumberAfterAnnouncingIt) {
  const WorkerCase& c = GetParam();
  const auto redis = start_redis(c.server);
  Json config = daemon_config(address(c.server));
  if (c.tuning) config["tuning"] = *c.tuning;
  const DaemonRun run(config);
  const auto daemon = run.start(c.env);
  // The index of the announcement is kept so that each worker's start line can be compared with it
  // later.
  const auto announced = daemon->wait_for_line(
      log_line("INFO", "Starting " + std::to_string(c.workers) + " worker threads$"), kLineTimeout);
  ASSERT_TRUE(announced.has_value()) << daemon->err_text();
  // All workers have to be up before the interrupt. Otherwise the shutdown could overtake a thread
  // that is still starting, and the count below would fall short.
  ASSERT_TRUE(daemon->wait_for_count(kWorkerStarted, static_cast<size_t>(c.workers), kLineTimeout))
      << daemon->err_text();
  interrupt_and_expect_orderly_exit(*daemon);

  // Counted once the process has ended, so that no late start line is missed.
  const std::vector<std::string> lines = daemon->err_lines();
  int worker_lines = 0;
  int announcements = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Matches the announcement only: a worker's own line says "Worker thread started", with a
    // capital and in the singular.
    if (lines[i].find("worker threads") != std::string::npos) ++announcements;
    if (std::regex_search(lines[i], kWorkerStarted)) {
      ++worker_lines;
      EXPECT_GT(i, *announced) << "worker started before the announcement: " << lines[i];
    }
  }
  EXPECT_EQ(announcements, 1);
  EXPECT_EQ(worker_lines, c.workers) << daemon->err_text();
}

// Two is the default, with or without the section. Eighty is cut to the cap of 50. The variable
// wins over the file, 4 against 3, and also works when the file has no such section.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerThreads,
    ::testing::Values(WorkerCase{"no_tuning_section", 20, std::nullopt, {}, 2},
                      WorkerCase{"tuning_without_member", 21, Json::object(), {}, 2},
                      WorkerCase{"three", 22, Json{{"worker_threads", 3}}, {}, 3},
                      WorkerCase{"eighty_capped", 23, Json{{"worker_threads", 80}}, {}, 50},
                      WorkerCase{"variable_overrides_file",
                                 24,
                                 Json{{"worker_threads", 3}},
                                 {{"CORVANE_SVC_ES_WORK_THREADS", "4"}},
                                 4},
                      WorkerCase{"variable_without_section",
                                 25,
                                 std::nullopt,
                                 {{"CORVANE_SVC_ES_WORK_THREADS", "1"}},
                                 1}));

// One row of the table below. `info_lines` serves twice: it decides whether the closing lines can
// be checked at shutdown, and it is compared with what the whole log contains.
struct LevelCase {
  const char* label;
  int server;
  std::map<std::string, std::string> env;
  std::optional<Json> logging;  // the logging section; empty: none
  bool info_lines;              // whether INFO lines are written
  const char* warning;          // a WARNING line must contain this
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.label; }

class LogLevel : public ::testing::TestWithParam<LevelCase> {};

// A stored rule that is not JSON gives a warning at every pass; it shows which levels
// get through.
TEST_P(LogLevel, ThresholdComesFromDebugOrTheLevelMember) {
  const LevelCase& c = GetParam();
  const auto redis = start_redis(c.server);
  store_rule(*redis, "broken", "{oops");
  Json config = daemon_config(address(c.server));
  if (c.logging) config["logging"] = *c.logging;
  const DaemonRun run(config);
  const auto daemon = run.start(c.env);
  // The warning about the broken rule shows that a pass has been made, so the daemon is past its
  // start-up when the remaining checks begin.
  ASSERT_TRUE(daemon->wait_for_line(log_line("WARNING", ".*logquery:broken"), kLineTimeout))
      << daemon->err_text();
  // Does not wait: by now the wanted warning has to be there. For two rows it is the same line
  // again; for the third it is the one about the unknown level name LOUD, which must come before
  // the first pass reports its rule.
  ASSERT_TRUE(daemon->wait_for_line(log_line("WARNING", std::string(".*") + c.warning), 0ms))
      << daemon->err_text();
  // With the threshold at WARNING the two closing INFO lines are not written, so the last argument
  // limits the check to the exit status.
  interrupt_and_expect_orderly_exit(*daemon, kExitTimeout, c.info_lines);
  bool any_info = false;
  bool any_debug = false;
  for (const std::string& line : daemon->err_lines()) {
    EXPECT_TRUE(std::regex_search(line, kLogLine)) << line;
    any_info = any_info || line.find(" [INFO] ") != std::string::npos;
    any_debug = any_debug || line.find(" [DEBUG] ") != std::string::npos;
  }
  // Compared both ways: INFO lines must be missing when the threshold is above them and must be
  // present when it is not.
  EXPECT_EQ(any_info, c.info_lines) << daemon->err_text();
  // Holds for every row, the one with an empty DEBUG included: an empty value counts as not set.
  EXPECT_FALSE(any_debug) << daemon->err_text();
}

// The file gives its level in lower case and the variable in upper case, and both are understood.
// An unknown name falls back to INFO and is reported in a warning.
INSTANTIATE_TEST_SUITE_P(Table, LogLevel,
                         ::testing::Values(LevelCase{"variable_warning",
                                                     30,
                                                     {{"CORVANE_LOG_LEVEL", "WARNING"}},
                                                     std::nullopt,
                                                     false,
                                                     "logquery:broken"},
                                           LevelCase{"file_warning_with_empty_debug",
                                                     31,
                                                     {{"DEBUG", ""}},
                                                     Json{{"level", "warning"}},
                                                     false,
                                                     "logquery:broken"},
                                           LevelCase{"unknown_name_means_info",
                                                     32,
                                                     {{"CORVANE_LOG_LEVEL", "LOUD"}},
                                                     std::nullopt,
                                                     true,
                                                     "LOUD"}));

// What counts is that DEBUG is set to something, not what it says: "0" turns debug lines on as
// well, and it wins over CORVANE_LOG_LEVEL. The pass line alone proves it, being a DEBUG line that
// the ERROR threshold would hold back.
TEST(Daemon, DebugSetToZeroStillLogsDebugLines) {
  const auto redis = start_redis(33);
  const DaemonRun run(daemon_config(address(33)));
  const auto daemon = run.start({{"DEBUG", "0"}, {"CORVANE_LOG_LEVEL", "ERROR"}});
  const auto counts = pass_counts(*daemon, kLineTimeout);
  ASSERT_TRUE(counts.has_value()) << daemon->err_text();
  EXPECT_EQ(*counts, std::make_pair(0, 0)) << "the first pass feeds even with no rule";
  interrupt_and_expect_orderly_exit(*daemon);
}

// ---------------------------------------------------------------------------------
// The scheduler against a real check store

TEST(Daemon, QueuesOnlyEnabledRulesAndFeedsEveryReadableRule) {
  const auto redis = start_redis(13);
  store_rule(*redis, "one", R"({"name": "one", "enabled": 1})");
  store_rule(*redis, "true", R"({"name": "true", "enabled": true})");
  // A rule without the member counts as enabled, while an explicit null, further down, does not.
  store_rule(*redis, "absent", R"({"name": "absent"})");
  store_rule(*redis, "zero", R"({"name": "zero", "enabled": 0})");
  store_rule(*redis, "false", R"({"name": "false", "enabled": false})");
  // A string is not accepted as a flag, even when it reads "1".
  store_rule(*redis, "text", R"({"name": "text", "enabled": "1"})");
  store_rule(*redis, "null", R"({"name": "null", "enabled": null})");
  store_rule(*redis, "badjson", R"({"name": "badjson", )");
  store_rule(*redis, "list", R"([{"enabled": 1}])");
  // Under other prefixes: not rules of this daemon.
  store_rule(*redis, "elsewhere", R"({"enabled": 1})", "rw2");
  store_rule(*redis, "state", R"({"enabled": 1})", "st");

  const DaemonRun run(daemon_config(address(13)));
  const auto daemon = run.start({{"DEBUG", "1"}});
  const auto counts = pass_counts(*daemon, kLineTimeout);
  ASSERT_TRUE(counts.has_value()) << daemon->err_text();
  // Queued are one, true and absent.
  EXPECT_EQ(counts->first, 3) << daemon->err_text();
  // Fed are the three queued rules plus zero, false, text and null: a disabled rule is still
  // handed to expiry. Of the nine values under this prefix only badjson and list drop out, the
  // first because it does not parse, the second because it is an array and not an object.
  EXPECT_EQ(counts->second, 7) << daemon->err_text();
  for (const char* key : {"logquery:badjson", "logquery:list"}) {
    // The \b ends the key, so a longer name beginning the same way would not match. No waiting is
    // needed, because the pass that read the rules has already been logged.
    EXPECT_TRUE(daemon->wait_for_line(log_line("WARNING", std::string(".*") + key + "\\b"), 0ms))
        << key << "\n"
        << daemon->err_text();
  }
  // A rule that cannot be read is a matter for a warning and must not be reported as a failure of
  // the store.
  EXPECT_FALSE(daemon->wait_for_line(kCheckStoreError, 0ms)) << daemon->err_text();
  interrupt_and_expect_orderly_exit(*daemon);
}

TEST(Daemon, CheckStoreHostVariableOverridesTheFile) {
  const auto in_file = start_redis(14);
  const auto in_env = start_redis(15);
  // The two stores hold different numbers of rules, so the counts tell which one was read: the
  // server in the file would give (4, 4), the one in the variable gives (1, 2).
  for (const char* name : {"a", "b", "c", "d"}) store_rule(*in_file, name, R"({"enabled": 1})");
  store_rule(*in_env, "only", R"({"enabled": 1})");
  store_rule(*in_env, "off", R"({"enabled": 0})");

  const DaemonRun run(daemon_config(address(14)));
  const auto daemon = run.start({{"DEBUG", "1"}, {"CORVANE_CHECK_STORE_HOST", address(15)}});
  const auto counts = pass_counts(*daemon, kLineTimeout);
  ASSERT_TRUE(counts.has_value()) << daemon->err_text();
  EXPECT_EQ(*counts, std::make_pair(1, 2)) << daemon->err_text();
  interrupt_and_expect_orderly_exit(*daemon);
}

// ---------------------------------------------------------------------------------
// Shutdown

TEST(Daemon, InterruptWhileIdleEndsInOrderWithStatusZero) {
  const auto redis = start_redis(11);
  store_rule(*redis, "r", R"({"enabled": 1})");
  const DaemonRun run(daemon_config(address(11)));
  const auto daemon = run.start({{"DEBUG", "1"}});
  ASSERT_TRUE(daemon->wait_for_line(kPassLine, kLineTimeout)) << daemon->err_text();
  // The pass line comes from the scheduler and says nothing about the workers, so their start is
  // awaited separately.
  ASSERT_TRUE(daemon->wait_for_count(kWorkerStarted, 2, kLineTimeout)) << daemon->err_text();
  // All threads idle: each notices the exit bit within one take time-out.
  interrupt_and_expect_orderly_exit(*daemon, 10s);
}

// Many rules make the first pass long enough that the interrupt lands in it, or even
// before the scheduler has started.
TEST(Daemon, InterruptRightAfterStartEndsInOrderWithStatusZero) {
  const auto redis = start_redis(12);
  // The script stores all the rules in one call. KEYS[1] is only the stem of the names, giving
  // rw:logquery:rule-1 to rw:logquery:rule-5000, and ARGV[1] is the value they share. The "1"
  // after the script in the call tells Redis how many of the arguments are keys.
  const std::string script =
      "for i = 1, 5000 do redis.call('SET', KEYS[1] .. i, ARGV[1]) end return 'OK'";
  ASSERT_EQ(redis->cli({"EVAL", script, "1", "rw:logquery:rule-", R"({"enabled": 1})"}), "OK");
  const DaemonRun run(daemon_config(address(12)));
  const auto daemon = run.start({{"DEBUG", "1"}});
  // Waits for nothing but the first line the daemon logs, so that the signal follows as early as a
  // test can tell the daemon is up.
  ASSERT_TRUE(daemon->wait_for_line(kConnected, kLineTimeout)) << daemon->err_text();
  interrupt_and_expect_orderly_exit(*daemon);
  EXPECT_TRUE(std::regex_search(daemon->err_lines().at(0), kConnected));
}

// ---------------------------------------------------------------------------------
// Check store away and back: the retry comes with the next pass, here 3 s after the
// failed one rather than the default 60 s.

TEST(Daemon, CheckStoreDownAtStartRecoversAtTheNextPass) {
  Json config = daemon_config(address(18));
  config["tuning"] = {{"check_interval", 3}};
  const DaemonRun run(config);
  // Nothing listens on the address yet. That must not end the daemon: it reports the error and
  // keeps making passes.
  const auto daemon = run.start({{"DEBUG", "1"}});
  const auto error = daemon->wait_for_line(kCheckStoreError, kLineTimeout);
  ASSERT_TRUE(error.has_value()) << daemon->err_text();
  // A pass that cannot reach the store still logs its line, with both counts at zero.
  const auto failed_pass = pass_counts(*daemon, kLineTimeout);
  ASSERT_TRUE(failed_pass.has_value()) << daemon->err_text();
  EXPECT_EQ(*failed_pass, std::make_pair(0, 0));
  // Errors up to this point are expected. The check near the end searches from here on, where none
  // may appear.
  const size_t seen = daemon->err_lines().size();

  const auto redis = start_redis(18);
  store_rule(*redis, "on", R"({"enabled": 1})");
  store_rule(*redis, "off", R"({"enabled": 0})");
  // A pass may fall between the server's start and the rules being stored (it reads
  // none): the one that counts is the first pass after the rules are there.
  const size_t stored = daemon->err_lines().size();
  // The limit is longer than the default interval of 60 s as well as the 3 s set above.
  const auto next_pass = pass_counts(*daemon, 90s, stored);
  ASSERT_TRUE(next_pass.has_value()) << daemon->err_text();
  // "on" is the one rule queued; "on" and "off" are both fed.
  EXPECT_EQ(*next_pass, std::make_pair(1, 2)) << "the first pass that reads the rules feeds them";
  EXPECT_FALSE(daemon->wait_for_line(kCheckStoreError, 0ms, seen)) << daemon->err_text();
  interrupt_and_expect_orderly_exit(*daemon);
}

}  // namespace
}  // namespace rookwatchd::testing
