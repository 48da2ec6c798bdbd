// A response's state written in one batch must come out exactly as when each result is
// recorded on its own. Generated responses (buckets and hits, object ids repeated within
// and across responses, rc changes, measures that are not numbers, hits without a
// _source, scriptlets that skip the hit's state or record another object's) go through a
// worker that batches and one that does not, each over its own keys of one real
// redis-server, and must leave the same records, the same alerts and metrics in the same
// order and the same log lines. A failed batch write costs exactly the results that
// wrote the failed object ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "daemon_harness.h"
#include "evaluation/worker.h"
#include "redis_server.h"
#include "scripting/interpreter.h"
#include "stores/store_dictionary.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using testing::CapturingSink;
using testing::RedisServer;

const char* const kAggregateRule = R"({
  "name": "errors by host", "type": "aggregate", "index": "logs-*", "alert_object": "http",
  "warning": 10, "critical": 20,
  "aggrs": {"aname": "by_host", "atype": "terms", "field": "host.keyword"},
  "subaggrs": {"aname": "by_path", "atype": "terms", "field": "path.keyword"},
  "messages": {"normal": "ok {alert_hostname} {measure}", "warning": "warn {measure}",
               "critical": "crit {alert_hostname}/{alert_object} {measure}"}})";

// The hit's own state is skipped when the document says so; a document with `extra`
// also records the state of a second object, and catches what that call throws.
const char* const kQueryRule = R"({
  "name": "disk messages", "type": "query", "index": "syslog-*", "alert_object": "{service}",
  "warning": 0, "critical": 0, "parse_enabled": 0,
  "aggrs": {"aname": "host"},
  "messages": {"normal": "fine", "warning": "{message} on {host}"},
  "scriptlets": [{"name": "route", "enabled": true, "scriptlet":
    "if record.get('rc_override') is not None:\n    record['rc'] = record['rc_override']\nif record.get('skip'):\n    skip_state_tracking = True\nif record.get('extra') is not None:\n    other = dict(record)\n    other['alert_object'] = 'extra-' + str(record['extra'])\n    other['rc'] = record['extra'] % 3\n    try:\n        record_track_state(other)\n    except RuntimeError as e:\n        record['tracking_error'] = str(e)\n"}]})";

const char* const kPlainQueryRule = R"({
  "name": "auth failures", "type": "query", "index": "auth-*", "alert_object": "sshd",
  "warning": 0, "critical": 0, "parse_enabled": 0, "aggrs": {"aname": "host"},
  "messages": {"normal": "fine", "warning": "failure for {user}"}})";

const std::vector<std::string> kHosts = {"web01", "web02", "db01", "cache"};

Value measure(std::mt19937& rng) {
  static const std::vector<Value> kMeasures = {0, 5, 10, 11, 15, 20, 21.5, 25, 40};
  const int pick = static_cast<int>(rng() % 40);
  if (pick == 0) return "many";  // not a number: no result
  if (pick == 1) return nullptr;
  return kMeasures[rng() % kMeasures.size()];
}

// Buckets of hosts, some repeated, each with sub-buckets of paths (some repeated) or,
// now and then, none (the object is then the rule's alert_object).
Value aggregate_response(std::mt19937& rng) {
  Value buckets = Value::array();
  const int count = static_cast<int>(rng() % 7);
  for (int b = 0; b < count; ++b) {
    Value bucket = {{"key", kHosts[rng() % kHosts.size()]}, {"doc_count", 3}};
    if (rng() % 10 == 0) bucket.erase("key");
    if (rng() % 5 != 0) {
      Value sub = Value::array();
      const int paths = static_cast<int>(rng() % 4);
      for (int p = 0; p < paths; ++p) {
        sub.push_back({{"key", "/p" + std::to_string(rng() % 3)}, {"doc_count", measure(rng)}});
      }
      bucket["by_path"] = {{"buckets", sub}};
    } else {
      bucket["doc_count"] = measure(rng);
    }
    buckets.push_back(bucket);
  }
  return {{"aggregations", {{"by_host", {{"buckets", buckets}}}}}};
}

Value query_response(std::mt19937& rng, bool scripted) {
  static const std::vector<std::string> kServices = {"disk", "mount", "fs"};
  Value hits = Value::array();
  const int count = static_cast<int>(rng() % 9);
  for (int h = 0; h < count; ++h) {
    Value source = {{"host", kHosts[rng() % 3]},
                    {"service", kServices[rng() % kServices.size()]},
                    {"message", "m" + std::to_string(rng() % 4)},
                    {"user", "u" + std::to_string(rng() % 2)}};
    if (scripted) {
      if (rng() % 4 == 0) source["skip"] = true;
      if (rng() % 3 == 0) source["extra"] = static_cast<int>(rng() % 5);
      if (rng() % 3 == 0) source["rc_override"] = static_cast<int>(rng() % 3);
    }
    Value hit = {{"_index", "syslog-1"}, {"_source", source}};
    if (rng() % 15 == 0) hit.erase("_source");
    if (rng() % 25 == 0) hit["_source"] = "not a mapping";
    hits.push_back(hit);
  }
  return {{"hits", {{"total", {{"value", count}}}, {"hits", hits}}}};
}

// One worker with its own log, queues and state keys, and a clock that advances by
// half a second on every reading, so that any difference in when records are stamped
// shows in the times.
struct Side {
  Side(const RedisServer& server, scripting::Interpreter& interpreter, const std::string& prefix,
       RuleRunner::StateWrites writes)
      : config([&] {
          ConfigSettings settings;
          settings.logger = make_logger(spdlog::level::debug, sink);
          settings.interpreter = &interpreter;
          settings.daemon_config = Value::parse(R"({"elasticsearch": {"hostname": "127.0.0.1",
              "port": 9, "timeout": 1, "timestamp_field": "@timestamp"}})");
          return settings;
        }()),
        runner(config,
               std::make_unique<StateTracker>(
                   std::make_unique<RedisStore>(options(server, prefix)),
                   [ticks = std::make_shared<int>(0)] { return 1.7e9 + 0.5 * (*ticks)++; }),
               std::make_unique<ElasticsearchApiClient>(config.daemon_config.at("elasticsearch")),
               writes) {}

  static RedisStoreOptions options(const RedisServer& server, const std::string& prefix) {
    RedisStoreOptions o;
    o.host = server.host();
    o.port = server.port();
    o.prefix = prefix;
    return o;
  }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  Config config;
  RuleRunner runner;
};

std::vector<std::string> dumped(std::vector<ResultPair> pairs) {
  std::vector<std::string> out;
  for (const ResultPair& p : pairs) out.push_back(p.item.name + " " + p.result.dump());
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> state_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.find(" state ") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(ResultBatch, BatchedResponsesLeaveWhatResultByResultLeaves) {
  RedisServer server;
  scripting::Interpreter interpreter;
  Side batched(server, interpreter, "batched", RuleRunner::StateWrites::kPerResponse);
  Side single(server, interpreter, "single", RuleRunner::StateWrites::kPerResult);
  // A record nobody can read is dropped and its object tracked afresh.
  for (const char* prefix : {"batched", "single"}) {
    server.cli({"SET", std::string(prefix) + ":logquery:errors:web01:/p1", "{\xc1"});
  }

  const std::vector<WorkItem> items = {{"logquery:errors", Value::parse(kAggregateRule)},
                                       {"logquery:disk", Value::parse(kQueryRule)},
                                       {"logquery:auth", Value::parse(kPlainQueryRule)}};
  std::mt19937 rng(20261216);
  std::size_t alerts = 0;
  std::size_t repeats = 0;
  for (int round = 0; round < 150; ++round) {
    const WorkItem& item = items[rng() % items.size()];
    const Value response = item.name == "logquery:errors"
                               ? aggregate_response(rng)
                               : query_response(rng, item.name == "logquery:disk");
    SCOPED_TRACE("round " + std::to_string(round) + ": " + item.name + " " + response.dump());
    const double elapsed = 0.01 * round;
    const std::size_t lines_before = batched.sink->level_messages().size();

    EXPECT_EQ(batched.runner.evaluate_response(item, response, elapsed),
              single.runner.evaluate_response(item, response, elapsed));
    const auto batched_alerts = dumped(testing::drain(batched.config.alert_queue));
    EXPECT_EQ(batched_alerts, dumped(testing::drain(single.config.alert_queue)));
    EXPECT_EQ(dumped(testing::drain(batched.config.metric_queue)),
              dumped(testing::drain(single.config.metric_queue)));
    alerts += batched_alerts.size();

    std::vector<std::string> lines = batched.sink->level_messages();
    std::vector<std::string> expected = single.sink->level_messages();
    ASSERT_EQ(lines.size(), expected.size());
    // State lines come in result order; the others are the same lines, but a batch logs
    // every record's making before it records the first state.
    EXPECT_EQ(state_lines(lines), state_lines(expected));
    // An object id whose state two results of this response recorded.
    std::vector<std::string> objids;
    for (const std::string& line : state_lines(std::vector<std::string>(
             lines.begin() + static_cast<long>(lines_before), lines.end()))) {
      if (line.rfind("[DEBUG] ", 0) == 0)
        objids.push_back(line.substr(8, line.find(" state ") - 8));
    }
    std::sort(objids.begin(), objids.end());
    repeats += std::adjacent_find(objids.begin(), objids.end()) != objids.end();
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
  }
  // The generator reached what the comparison is about.
  EXPECT_GT(alerts, 50u);
  EXPECT_GT(repeats, 0u);

  const auto keys = [&](const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& key : split_lines(server.cli({"KEYS", prefix + ":*"}))) {
      names.push_back(key.substr(prefix.size() + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> names = keys("batched");
  ASSERT_EQ(names, keys("single"));
  EXPECT_GT(names.size(), 20u);
  RedisStore batched_store(Side::options(server, "batched"));
  RedisStore single_store(Side::options(server, "single"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(batched_store.get(name), single_store.get(name));
  }
}

// A state store whose batch writes of chosen names fail with an error reply, and which
// can run something when a batch is read.
class FailingWrites final : public KeyValueStore {
 public:
  FailingWrites() : KeyValueStore("state") {}
  using KeyValueStore::get_many;
  std::vector<BatchAnswer> get_many(const std::vector<std::string>& names) override {
    if (on_read) on_read();
    return base.get_many(names);
  }
  bool set(std::string_view n, const Value& v) override { return base.set(n, v); }
  Value get(std::string_view n) override { return base.get(n); }
  long long exists(std::string_view n) override { return base.exists(n); }
  long long del(std::string_view n) override { return base.del(n); }
  std::vector<std::string> keys(std::string_view n) override { return base.keys(n); }
  std::vector<BatchAnswer> write_many(const std::vector<BatchWrite>& writes) override {
    std::vector<BatchAnswer> answers;
    for (const BatchWrite& w : writes) {
      if (std::find(failing.begin(), failing.end(), w.name) != failing.end()) {
        answers.emplace_back(std::make_exception_ptr(StoreReplyError("SET: OOM full")), true);
      } else {
        answers.emplace_back(Value(base.set(w.name, *w.value)), true);
      }
    }
    return answers;
  }

  DictionaryStore base{"state"};
  std::vector<std::string> failing;
  std::function<void()> on_read;
};

TEST(ResultBatch, FailedWriteCostsTheResultsThatWroteItsObjectOnly) {
  testing::LoggedConfig h(spdlog::level::info,
                          Value::parse(R"({"elasticsearch": {"hostname": "127.0.0.1",
                              "port": 9, "timeout": 1, "timestamp_field": "@timestamp"}})"));
  auto store = std::make_unique<FailingWrites>();
  FailingWrites& writes = *store;
  writes.failing = {"logquery:auth:db01:sshd"};
  RuleRunner runner(
      h.config, std::make_unique<StateTracker>(std::move(store)),
      std::make_unique<ElasticsearchApiClient>(h.config.daemon_config.at("elasticsearch")));
  const WorkItem item{"logquery:auth", Value::parse(kPlainQueryRule)};
  const Value response = Value::parse(R"({"hits": {"hits": [
      {"_source": {"host": "web01", "user": "a"}}, {"_source": {"host": "db01", "user": "b"}},
      {"_source": {"host": "web02", "user": "c"}}, {"_source": {"host": "db01", "user": "d"}}]}})");

  EXPECT_FALSE(runner.evaluate_response(item, response, 0.5));

  std::vector<std::string> alerted;
  for (const ResultPair& p : testing::drain(h.config.alert_queue)) {
    alerted.push_back(p.result.at("alert_hostname").get<std::string>());
  }
  EXPECT_EQ(alerted, (std::vector<std::string>{"web01", "web02"}));
  std::vector<std::string> metrics;
  for (const ResultPair& p : testing::drain(h.config.metric_queue)) {
    metrics.push_back(p.result.at("user").get<std::string>());
  }
  EXPECT_EQ(metrics, (std::vector<std::string>{"a", "c"}));
  std::vector<std::string> errors;
  for (const std::string& line : h.messages()) {
    if (line.rfind("[ERROR]", 0) == 0) errors.push_back(line);
  }
  EXPECT_EQ(errors, (std::vector<std::string>(
                        2,
                        "[ERROR] Rule logquery:auth failed for host db01 object sshd: SET: "
                        "OOM full")));
  EXPECT_EQ(writes.base.exists("logquery:auth:web02:sshd"), 1);
  EXPECT_EQ(writes.base.exists("logquery:auth:db01:sshd"), 0);
  EXPECT_EQ(h.config.metrics.state_store_failures.value(), 2u);
}

TEST(ResultBatch, StopBeforeTheWriteLeavesStatesAndAlertsForTheNextStart) {
  testing::LoggedConfig h(spdlog::level::info,
                          Value::parse(R"({"elasticsearch": {"hostname": "127.0.0.1",
                              "port": 9, "timeout": 1, "timestamp_field": "@timestamp"}})"));
  auto store = std::make_unique<FailingWrites>();
  FailingWrites& states = *store;
  states.base.set("logquery:auth:web01:sshd",
                  Value::parse(R"({"id": "logquery:auth:web01:sshd", "track_start": 1.0,
                      "last_change": 1.0, "last_touched": 1.0, "state": 0, "data": null})"));
  // The stop arrives while the first result's state is being recorded: the second is
  // not recorded at all, the first is held and must not be written either.
  RuleRunner runner(
      h.config,
      std::make_unique<StateTracker>(std::move(store),
                                     [&] {
                                       h.config.request_drain();
                                       return 100.0;
                                     }),
      std::make_unique<ElasticsearchApiClient>(h.config.daemon_config.at("elasticsearch")));
  const WorkItem item{"logquery:auth", Value::parse(kPlainQueryRule)};
  const Value response = Value::parse(R"({"hits": {"hits": [
      {"_source": {"host": "web01", "user": "a"}}, {"_source": {"host": "db01", "user": "b"}}]}})");

  runner.evaluate_response(item, response, 0.5);

  EXPECT_TRUE(testing::drain(h.config.alert_queue).empty());
  EXPECT_EQ(states.base.exists("logquery:auth:db01:sshd"), 0);
  EXPECT_EQ(states.base.get("logquery:auth:web01:sshd")["state"], 0);
  EXPECT_EQ(states.base.get("logquery:auth:web01:sshd")["last_touched"], 1.0);
  std::vector<std::string> warnings;
  for (const std::string& line : h.messages()) {
    if (line.rfind("[WARNING]", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "[WARNING] logquery:auth:db01:sshd state rc=1 not recorded: the daemon is stopping",
                "[WARNING] Rule logquery:auth: 1 state record write(s) not made: the daemon is "
                "stopping"}));
}

}  // namespace
}  // namespace rookwatchd
