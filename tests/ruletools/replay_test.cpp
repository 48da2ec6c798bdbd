// replay through the real binary against the search double holding a generated log
// stream: the records of a live daemon over the same period, nothing written anywhere,
// --diff of an edit, and a failing step.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_stack.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The system clock is used because these seconds become the calendar timestamps of the documents
// and of --from and --to.
double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats in UTC. Milliseconds are cut, not rounded, so a fraction of .9996 gives .999 and can
// never become a four-digit 1000. Without millis the fraction is dropped.
std::string iso(double t, bool millis = false) {
  const auto whole = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (millis) {
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>((t - std::floor(t)) * 1000));
    out += ms;
  }
  return out + "Z";
}

// Events per second of each host at second s of the stream: every 30 s web1 rises
// through WARNING to CRITICAL and back, web2 stays quiet.
int rate(const std::string& host, int s) {
  // The remainder of a negative s is negative in C++, so 30 is added and the remainder taken
  // again: s = -10 gives phase 20.
  const int phase = ((s % 30) + 30) % 30;
  if (host == "web2") return 1;
  // Phases 8 to 19 also lie within 6 to 21, so the narrower range has to be tested first.
  if (phase >= 8 && phase < 20) return 8;
  if (phase >= 6 && phase < 22) return 3;
  return 1;
}

Json stream(double t0, int seconds) {
  Json docs = Json::array();
  // Starts ten seconds before t0 so that the 5 s window of the first pass is already full: it
  // holds 5 events of each host.
  for (int s = -10; s < seconds; ++s) {
    for (const char* host : {"web1", "web2"}) {
      const int n = rate(host, s);
      for (int i = 0; i < n; ++i) {
        // Events sit in the middle of equal slices of the second: 8 of them fall at .0625, .1875
        // and so on to .9375. None falls on a whole second, where the windows of replay steps
        // begin and end, so no count depends on whether a limit is inclusive.
        const double at = t0 + s + (i + 0.5) / n;
        docs.push_back(
            {{"_source",
              {{"@timestamp", iso(at, true)}, {"host", host}, {"message", "GET /index.html 500"}}},
             {"indexed_at", 0}});
      }
    }
  }
  return docs;
}

// The thresholds apply to the events of a 5 s window: rates of 1, 3 and 8 a second fill it with 5,
// 15 and 40. With 10 and 30 web1 passes through both levels, while web2 stays at 5.
Value errors_rule(int warning, int critical) {
  Value rule = DaemonStack::aggregate_rule("web-errors", "weblogs");
  rule["searchtime"] = "-5s";
  rule["warning"] = warning;
  rule["critical"] = critical;
  return rule;
}

// Every key of a Redis with its DUMP, for a before/after comparison.
std::map<std::string, std::string> snapshot(RedisServer& redis) {
  std::map<std::string, std::string> keys;
  // --no-raw makes redis-cli quote and escape its output even into a pipe, so each key is on one
  // line between quotes and binary DUMP data stays printable.
  std::istringstream listing(redis.cli({"--no-raw", "KEYS", "*"}));
  for (std::string line; std::getline(listing, line);) {
    const auto open = line.find('"');
    // An empty store is answered with a line without quotes, which is not a key.
    if (open == std::string::npos) continue;
    const std::string key = line.substr(open + 1, line.rfind('"') - open - 1);
    // DUMP covers a value of any type but not its time to live, so a key that is merely counting
    // down compares equal.
    keys[key] = redis.cli({"--no-raw", "DUMP", key});
  }
  return keys;
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Runs the daemon at a one-second interval, which the replays match with --step 1. Check store and
// state store are separate servers, so each can be shown unchanged on its own.
class Replay : public ::testing::Test {
 protected:
  Replay() {
    StackOptions options;
    options.check_interval = 1;
    options.workers = 1;
    options.separate_state_store = true;
    stack_ = std::make_unique<DaemonStack>(options);
    config_file_ = dir_.write("rookwatchd.json", stack_->config().dump(2));
  }

  ToolRun replay(std::vector<std::string> args) {
    args.insert(args.begin(), {"replay", "--config", config_file_});
    return run_tool(args);
  }

  std::unique_ptr<DaemonStack> stack_;
  TempDir dir_{"rw-replay"};
  std::string config_file_;
};

TEST_F(Replay, GivesTheRecordsOfTheLiveDaemonAndWritesNothing) {
  // A whole second still to come leaves time to load the stream and the rule before the daemon
  // starts, and puts the replay's steps on whole seconds.
  const double t0 = std::floor(wall()) + 1;
  constexpr int kSeconds = 62;  // 60 passes of the live daemon
  stack_->search().add_documents("weblogs", stream(t0, kSeconds));
  stack_->put_rule("web-errors", errors_rule(10, 30));
  const std::string rule_file = dir_.write("web-errors.json", errors_rule(10, 30).dump(2));
  while (wall() < t0) std::this_thread::sleep_for(20ms);
  stack_->start();
  while (wall() < t0 + kSeconds - 1) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(stack_->stop(), 0);
  const std::vector<ReceivedAlert> live = stack_->alerts();
  // A floor on the live alerts, so that the comparison below cannot pass with two empty lists.
  ASSERT_GE(live.size(), 4U) << stack_->diagnostics();

  // Taken after the daemon has stopped; while it ran, its own writes would show up as differences.
  const auto state_before = snapshot(stack_->state_redis());
  const auto check_before = snapshot(stack_->check_redis());
  const ToolRun r = replay(
      {rule_file, "--from", iso(t0), "--to", iso(t0 + kSeconds - 2), "--step", "1", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> replayed;
  std::vector<double> times;
  for (const Json& line : json_lines(r.out)) {
    // The summary line of the --json output is not a record and has no counterpart among the
    // alerts.
    if (line.contains("summary")) continue;
    replayed.push_back(line.at("host").get<std::string>() + " " + line.at("rc").dump() + " " +
                       line.at("text").get<std::string>());
  }
  std::vector<std::string> expected;
  // Host, rc and text are compared in order, but not the times: the live passes need not fall on
  // the replay's whole seconds.
  for (const ReceivedAlert& a : live) {
    expected.push_back(a.host + " " + std::to_string(a.rc) + " " + a.data);
  }
  EXPECT_EQ(replayed, expected) << r.out;
  EXPECT_EQ(snapshot(stack_->state_redis()), state_before);
  EXPECT_EQ(snapshot(stack_->check_redis()), check_before);
  EXPECT_EQ(stack_->alerts().size(), live.size()) << "the receiver got nothing from the replay";
}

TEST_F(Replay, DiffOfAnEditChangesTheCounts) {
  // The 30 s stream began 40 s ago, so every window asked for lies in the past. Both ends of the
  // range are steps, so t0 to t0 + 29 gives 30.
  const double t0 = std::floor(wall()) - 40;
  stack_->search().add_documents("weblogs", stream(t0, 30));
  const std::string a = dir_.write("a.json", errors_rule(10, 30).dump(2));
  // The window ending at t0 + 9 holds 1 + 1 + 3 + 3 + 8 = 16 events of web1, enough for a's
  // warning of 10 but not for b's 20. The next holds 23 and b warns too; the peak of 40 stays
  // under b's critical of 60.
  const std::string b = dir_.write("b.json", errors_rule(20, 60).dump(2));
  const ToolRun r =
      replay({a, "--diff", b, "--from", iso(t0), "--to", iso(t0 + 29), "--step", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // web1 climbs to 40 events a window: a warns, goes critical, warns and recovers (5
  // records); b only warns and recovers (3).
  EXPECT_NE(r.out.find("web1  web-errors: A 5, B 3 records"), std::string::npos) << r.out;
  // web2 has 5 events in every window, below both warnings, so its only record is the first
  // sighting.
  EXPECT_NE(r.out.find("web2  web-errors: A 1, B 1 records"), std::string::npos) << r.out;
  // Each window searched once for both.
  EXPECT_EQ(stack_->search().requests().size(), 30U);
}

// --from-state starts from the state store's records of the rule, and reads them only.
TEST_F(Replay, FromStateStartsFromTheStoredRecords) {
  const double t0 = std::floor(wall()) - 40;
  stack_->search().add_documents("weblogs", stream(t0, 30));
  // The key carries "a", from the rule file a.json, and not the rule's name web-errors; the replay
  // must look under the same key to find the record.
  stack_->seed_state("logquery:a:web1:web-errors",
                     Value{{"rc", 2}, {"alert_hostname", "web1"}, {"alert_object", "web-errors"}},
                     60);
  const auto state_before = snapshot(stack_->state_redis());
  const std::string a = dir_.write("a.json", errors_rule(10, 30).dump(2));
  // Run with the record already in the store: without --from-state it is ignored and web1 is a
  // first sighting. With it, the stored rc 2 against the rc 0 of 5 events is a change.
  const ToolRun fresh = replay({a, "--from", iso(t0), "--to", iso(t0 + 2), "--step", "1"});
  const ToolRun stored =
      replay({a, "--from-state", "--from", iso(t0), "--to", iso(t0 + 2), "--step", "1"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_NE(fresh.out.find("web1  web-errors  rc 0  (first sighting)"), std::string::npos)
      << fresh.out;
  EXPECT_NE(stored.out.find("web1  web-errors  rc 0  (change)"), std::string::npos)
      << stored.out << stored.err;
  EXPECT_EQ(snapshot(stack_->state_redis()), state_before);
}

TEST_F(Replay, AFailingStepIsReportedAndTheReplayGoesOn) {
  const double t0 = std::floor(wall()) - 20;
  Json turns = Json::array();
  // Empty buckets make a search that succeeds and finds no host, so the 503 is the only thing that
  // can go wrong in this replay.
  const Json healthy = {{"status", 200},
                        {"body", {{"aggregations", {{"hosts", {{"buckets", Json::array()}}}}}}}};
  turns.push_back(healthy);
  turns.push_back({{"status", 503}, {"body", {{"error", "no shard"}}}});
  // Step 2 takes the 503 and steps 3 to 5 take healthy answers, with two answers to spare.
  for (int i = 0; i < 5; ++i) turns.push_back(healthy);
  stack_->search().set_responses("weblogs", turns);
  const std::string a = dir_.write("a.json", errors_rule(10, 30).dump(2));
  const ToolRun r = replay({a, "--from", iso(t0), "--to", iso(t0 + 4), "--step", "1"});
  // One failed step is enough for exit status 1, although the remaining steps run and are counted.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("step 2 at " + iso(t0 + 1) + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("5 steps from " + iso(t0) + " to " + iso(t0 + 4) + ", 1 failed"),
            std::string::npos)
      << r.out;
}

TEST_F(Replay, UsageErrorsAreNamed) {
  const std::string a = dir_.write("a.json", errors_rule(10, 30).dump(2));
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{a}, "--from and --to are required"},
      {{a, "--from", "yesterday", "--to", "now"}, "--from: not a time"},
      {{a, "--from", "-1h", "--to", "-2h"}, "--to is before --from"},
      {{a, "--from", "-1h", "--to", "now", "--step", "0"}, "--step: not a positive number"},
      {{"--from", "-1h", "--to", "now"}, "a rule file or key is required"},
  };
  // Status 2 sets a wrong command line apart from the 1 of a failed step. The first message that
  // applies must be the expected one, so a new case should hold a single mistake.
  for (const Case& c : cases) {
    const ToolRun r = replay(c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace rookwatchd::testing
