// The runs hash over a real redis-server: the scheduler's passes write it with one HSET
// per pass (and one HDEL when rules left), counted by the server itself; a hash the
// server refuses to write never stops a pass; the status page's source reads it, with the
// process's own later runs, and falls back to those alone when the store is away.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/serializer.h"
#include "daemon_harness.h"
#include "redis_server.h"
#include "rookwatchd/status_sources.h"
#include "scheduling/runs_hash.h"
#include "scheduling/scheduler.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using status::RuleRun;
using status::RunOutcome;
using testing::RedisServer;

RedisStoreOptions options(const RedisServer& server, const std::string& prefix) {
  RedisStoreOptions o;
  o.host = server.host();
  o.port = server.port();
  o.prefix = prefix;
  if (prefix == "rw") o.serializer = json_serializer();
  return o;
}

// A daemon's Config with its state store on `server` (prefix "st"), logging into a sink.
struct StateConfig {
  explicit StateConfig(const RedisServer& server)
      : config([&] {
          ConfigSettings settings;
          settings.logger = make_logger(spdlog::level::debug, sink);
          settings.state_store = options(server, "st");
          return settings;
        }()) {}
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  Config config;
};

RuleRun ended(const std::string& key, RunOutcome outcome, double started,
              const std::string& cause = "") {
  RuleRun r;
  r.rule_key = key;
  r.outcome = outcome;
  r.started = started;
  r.seconds = 0.5;
  r.cause = cause;
  return r;
}

// The calls of one command the server executed since the last CONFIG RESETSTAT.
long long calls(const RedisServer& server, const std::string& command) {
  const std::string stats = server.cli({"INFO", "commandstats"});
  const std::string field = "cmdstat_" + command + ":calls=";
  const auto at = stats.find(field);
  return at == std::string::npos ? 0 : std::stoll(stats.substr(at + field.size()));
}

std::map<std::string, RuleRun> stored_runs(const RedisServer& server) {
  RedisStore store(options(server, "st"));
  std::map<std::string, RuleRun> out;
  for (RuleRun& r : read_recorded_runs(store).runs) out[r.rule_key] = r;
  return out;
}

// Four passes: the runs that ended during each sleep go out in one HSET at the end of the
// next pass, whatever their number; a pass with nothing to write sends nothing; a rule
// deleted from the check store loses its entry in the same round trip.
TEST(RunsHashOverRedis, EachPassWritesItsEndedRunsInOneCommand) {
  RedisServer server("127.0.0.1", 0);
  StateConfig c(server);
  for (const char* rule : {"a", "b", "c"}) {
    server.cli({"SET", std::string("rw:logquery:") + rule, R"({"enabled": 1})"});
  }
  RedisStore check_store(options(server, "rw"));
  ASSERT_EQ(server.cli({"CONFIG", "RESETSTAT"}), "OK");
  int sleeps = 0;
  std::vector<long long> hsets;  // after each pass
  // The hash is written off the passes: a write the pass offered is waited for (up to
  // 2 s) before the count is taken; a pass with nothing to write is counted at once.
  const std::vector<long long> expected = {0, 1, 1, 2};
  const InterruptWait interrupt = [&](double seconds) {
    if (seconds == 0) return false;
    const long long want = expected[static_cast<std::size_t>(sleeps)];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (calls(server, "hset") < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    hsets.push_back(calls(server, "hset"));
    ++sleeps;
    if (sleeps == 1) {  // every rule's run ends, one of them failing
      c.config.run_log.finished(ended("logquery:a", RunOutcome::kOk, 100));
      c.config.run_log.finished(
          ended("logquery:b", RunOutcome::kError, 101, "search answered 503"));
      c.config.run_log.finished(ended("logquery:c", RunOutcome::kOk, 102));
    } else if (sleeps == 3) {  // b is deleted; a's next run ends
      server.cli({"DEL", "rw:logquery:b"});
      c.config.run_log.finished(ended("logquery:a", RunOutcome::kTimeout, 200));
    }
    return sleeps == 4;
  };
  scheduler_loop(c.config, check_store, interrupt);
  EXPECT_EQ(hsets, expected);
  EXPECT_EQ(calls(server, "hdel"), 1);

  const std::map<std::string, RuleRun> runs = stored_runs(server);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.at("logquery:a").outcome, RunOutcome::kTimeout);
  EXPECT_DOUBLE_EQ(runs.at("logquery:a").started, 200);
  EXPECT_EQ(runs.at("logquery:c").outcome, RunOutcome::kOk);
  EXPECT_TRUE(c.sink->lines_with({"[WARNING]", "runs hash"}).empty());
}

// A key of another type where the hash goes: every write is refused (WRONGTYPE), yet
// every pass queues its rules; one WARNING for the episode, and once the key is gone the
// runs that waited are written.
TEST(RunsHashOverRedis, ARefusedWriteNeverStopsAPass) {
  RedisServer server("127.0.0.1", 0);
  StateConfig c(server);
  server.cli({"SET", "rw:logquery:a", R"({"enabled": 1})"});
  server.cli({"RPUSH", "st:runs", "not a hash"});
  RedisStore check_store(options(server, "rw"));
  int sleeps = 0;
  std::vector<std::size_t> queued;
  const InterruptWait interrupt = [&](double seconds) {
    if (seconds == 0) return false;
    ++sleeps;
    queued.push_back(c.config.work_queue.size());
    // Each run ends during the sleep, so each pass queues the rule again.
    while (auto item = c.config.work_queue.take(std::chrono::milliseconds(0))) {
      c.config.rule_runs.finished(item->name, false);
      c.config.run_log.finished(ended(item->name, RunOutcome::kError, 100 + sleeps, "refused"));
    }
    if (sleeps == 3) server.cli({"DEL", "st:runs"});
    return sleeps == 4;
  };
  scheduler_loop(c.config, check_store, interrupt);
  EXPECT_EQ(queued, (std::vector<std::size_t>{1, 1, 1, 1}));
  const std::vector<std::string> warnings = c.sink->lines_with({"[WARNING]", "runs hash"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Cannot write the runs hash st:runs, retrying at every pass: HSET: "
                             "WRONGTYPE"),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(c.sink->lines_with({"[INFO]", "The runs hash st:runs is written again"}).size(), 1u);
  const std::map<std::string, RuleRun> runs = stored_runs(server);
  ASSERT_EQ(runs.count("logquery:a"), 1u);
  // The hash is written off the passes: the last pass's write may or may not have seen
  // the run that ended in the last sleep.
  EXPECT_GE(runs.at("logquery:a").started, 103);
}

// The page's Rules table: every rule the hash holds (another daemon's, an earlier
// process's), each with its latest run, this process's own later ones included; with
// the store away, this process's runs alone.
TEST(RunsHashOverRedis, ThePagesRunsAreTheHashsWithTheProcesssLaterOnes) {
  RedisServer server("127.0.0.1", 0);
  StateConfig c(server);
  {
    RedisStore store(options(server, "st"));
    store.update_hash(
        kRunsHashName,
        {{"logquery:elsewhere", run_entry_text(ended("logquery:elsewhere", RunOutcome::kError, 50,
                                                     "search answered 404"))},
         {"logquery:mine", run_entry_text(ended("logquery:mine", RunOutcome::kOk, 60))}},
        {});
  }
  c.config.run_log.finished(ended("logquery:mine", RunOutcome::kTimeout, 70, "no answer"));
  const status::StatusSources sources = status_sources(c.config);
  std::vector<std::string> rows;
  for (const RuleRun& r : sources.runs()) {
    rows.push_back(r.rule_key + " " + status::outcome_name(r.outcome) + " " + r.cause);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"logquery:elsewhere error search answered 404",
                                            "logquery:mine timeout no answer"}));

  server.stop();
  rows.clear();
  for (const RuleRun& r : sources.runs()) rows.push_back(r.rule_key);
  EXPECT_EQ(rows, std::vector<std::string>{"logquery:mine"});
}

}  // namespace
}  // namespace rookwatchd
