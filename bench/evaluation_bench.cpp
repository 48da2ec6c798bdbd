// Result evaluation of one aggregate rule whose response holds many buckets, against a
// real redis-server started here as the state store, measured as results per second on
// one worker. Every result costs the state tracker a few synchronous round trips
// (EXISTS, EXISTS, SET for a first sighting; EXISTS, EXISTS, GET, SET otherwise), so
// the same commands are then timed with redis-benchmark on the same server, one
// client, no pipelining: that gives the bound evaluation could reach if it cost nothing
// but its round trips. The last line compares the two.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "redis_server.h"
#include "rookwatchd/context.h"
#include "rookwatchd/evaluate.h"
#include "statetracker/state_tracker.h"
#include "stores/store_redis.h"

namespace {

using rookwatchd::Value;

constexpr int kBuckets = 2000;
constexpr const char* kRuleKey = "logquery:web-errors";
constexpr const char* kPrefix = "bench:state";

const Value kRule = Value::parse(R"json({
  "name": "Web server errors", "enabled": 1, "type": "aggregate", "index": "weblogs-*",
  "query": "status:[500 TO 599]", "searchtime": "-15m",
  "aggrs": {"aname": "hosts", "atype": "terms", "field": "host.keyword", "size": 2000},
  "alert_object": "http-5xx", "warning": 10, "critical": 100,
  "messages": {
    "normal": "{measure} server errors on {alert_hostname} in 15 minutes",
    "warning": "{measure} server errors on {alert_hostname} in 15 minutes (warning above {warning})",
    "critical": "{measure} server errors on {alert_hostname} in 15 minutes (critical above {critical})"}})json");

std::string host_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "web%04d", i);
  return name;
}

// The decoded response of a terms aggregation over kBuckets hosts. A quarter of the
// hosts (i % 4 == 1) change status between the two variants; the rest keep their count.
Value response(int variant) {
  std::string text = R"({"took": 41, "timed_out": false, "_shards": {"total": 1, "successful": 1,)"
                     R"( "skipped": 0, "failed": 0}, "hits": {"total": {"value": 10000,)"
                     R"( "relation": "gte"}, "max_score": null, "hits": []}, "aggregations":)"
                     R"( {"hosts": {"doc_count_error_upper_bound": 0, "sum_other_doc_count": 0,)"
                     R"( "buckets": [)";
  for (int i = 0; i < kBuckets; ++i) {
    int count = 1 + (i * 37) % 150;
    if (i % 4 == 1) count = variant == 0 ? 5 : 50;
    if (i > 0) text += ", ";
    text += R"({"key": ")" + host_name(i) + R"(", "doc_count": )" + std::to_string(count) + "}";
  }
  text += "]}}}";
  return Value::parse(text);
}

rookwatchd::RedisStoreOptions store_options(const rookwatchd::testing::RedisServer& redis) {
  rookwatchd::RedisStoreOptions options;
  options.host = redis.host();
  options.port = redis.port();
  options.prefix = kPrefix;
  return options;
}

struct Fixture {
  explicit Fixture(const rookwatchd::testing::RedisServer& redis)
      : config(settings(redis)),
        tracker(std::make_unique<rookwatchd::RedisStore>(store_options(redis))),
        cleaner(store_options(redis)),
        item{kRuleKey, kRule},
        responses{response(0), response(1)} {}

  static rookwatchd::ConfigSettings settings(const rookwatchd::testing::RedisServer& redis) {
    rookwatchd::ConfigSettings s;
    // INFO, as the daemon runs: first sightings and changes format their log line.
    s.logger = rookwatchd::make_logger(spdlog::level::info,
                                       std::make_shared<spdlog::sinks::null_sink_mt>());
    s.state_store = store_options(redis);
    return s;
  }

  // One pass over the buckets of one response, as the worker's walk does it.
  int evaluate(int variant) {
    const Value& buckets = responses[variant]["aggregations"]["hosts"]["buckets"];
    const Value& object = kRule["alert_object"];
    int results = 0;
    for (const Value& bucket : buckets) {
      rookwatchd::process_aggregation_result_item(config, tracker, item, bucket["key"], object,
                                                  bucket["doc_count"], 0.042);
      ++results;
    }
    return results;
  }

  // Before each pass: a quarter of the objects is forgotten (first sightings), the
  // queues are emptied.
  void prepare() {
    for (int i = 0; i < kBuckets; i += 4) {
      cleaner.del(std::string(kRuleKey) + ":" + host_name(i) + ":http-5xx");
    }
    while (config.metric_queue.take(std::chrono::milliseconds(0))) {
    }
    while (config.alert_queue.take(std::chrono::milliseconds(0))) {
    }
  }

  rookwatchd::Config config;
  rookwatchd::StateTracker tracker;
  rookwatchd::RedisStore cleaner;
  rookwatchd::WorkItem item;
  std::array<Value, 2> responses;
};

// Keeps the results/s counter of the runs it prints.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("results/s");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        results_per_second = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double results_per_second = 0;
};

std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  return out;
}

// Requests per second of one command, one client, no pipelining (redis-benchmark's CSV:
// "test","rps",...).
double redis_rps(const rookwatchd::testing::RedisServer& redis, const std::string& command) {
  const std::string out =
      run_command("redis-benchmark -h " + redis.host() + " -p " + std::to_string(redis.port()) +
                  " -n 20000 -c 1 -P 1 --csv " + command + " 2>&1");
  const auto line = out.rfind("\"" + command.substr(0, command.find(' ')));
  if (line == std::string::npos) throw std::runtime_error("redis-benchmark said: " + out);
  const auto comma = out.find("\",\"", line);
  if (comma == std::string::npos) throw std::runtime_error("redis-benchmark said: " + out);
  return std::stod(out.substr(comma + 3));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rookwatchd::testing::RedisServer redis("127.0.0.1");
  Fixture fixture(redis);
  fixture.evaluate(0);  // every object tracked once

  // The round trips of one result, on a key and a value like the tracker's. They are
  // timed before and after the evaluation runs and the faster of the two counts, so
  // that load from elsewhere on the machine lowers the ratio rather than raising it.
  const std::string key = std::string(kPrefix) + ":" + kRuleKey + ":" + host_name(3) + ":http-5xx";
  const long value_size = std::stol(redis.cli({"STRLEN", key}));
  const std::array<std::string, 3> commands = {
      "EXISTS " + key, "GET " + key,
      "SET bench:probe " + std::string(static_cast<size_t>(value_size), 'v')};
  std::array<double, 3> rps{};
  for (size_t i = 0; i < commands.size(); ++i) rps[i] = redis_rps(redis, commands[i]);

  int variant = 0;
  benchmark::RegisterBenchmark("BM_EvaluateAggregateBuckets/2000",
                               [&](benchmark::State& state) {
                                 long results = 0;
                                 for (auto _ : state) {
                                   state.PauseTiming();
                                   fixture.prepare();
                                   variant = 1 - variant;
                                   state.ResumeTiming();
                                   results += fixture.evaluate(variant);
                                 }
                                 state.counters["results/s"] = benchmark::Counter(
                                     static_cast<double>(results), benchmark::Counter::kIsRate);
                               })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3.0)
      ->UseRealTime();

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.results_per_second <= 0) return 0;  // filtered out

  for (size_t i = 0; i < commands.size(); ++i) {
    rps[i] = std::max(rps[i], redis_rps(redis, commands[i]));
  }
  const double exists_rps = rps[0];
  const double get_rps = rps[1];
  const double set_rps = rps[2];
  // A quarter first sightings (EXISTS, EXISTS, SET), the rest EXISTS, EXISTS, GET, SET.
  const double seconds_per_result = 2 / exists_rps + 1 / set_rps + 0.75 / get_rps;
  const double commands_per_result = 3 + 0.75;
  const double bound = 1 / seconds_per_result;
  std::printf(
      "redis-benchmark, 1 client, no pipelining, %ld-byte values: EXISTS %.0f/s, "
      "GET %.0f/s, SET %.0f/s\n",
      value_size, exists_rps, get_rps, set_rps);
  std::printf(
      "evaluation: %.0f results/s per worker; redis round-trip bound: %.0f results/s "
      "(%.2f commands per result); ratio: %.2f\n",
      reporter.results_per_second, bound, commands_per_result, reporter.results_per_second / bound);
  return 0;
}
