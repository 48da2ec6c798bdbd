// Result evaluation of one aggregate rule whose response holds many buckets, against a
// real redis-server started here as the state store, measured as results per second on
// one worker, the way the worker runs it: the response's states read in one pipelined
// batch and written in another (Batched), and, in the same run against the same server,
// each result recorded on its own (OneByOne: EXISTS, EXISTS, SET for a first sighting;
// EXISTS, EXISTS, GET, SET otherwise, each a round trip).
//
// Each is compared with the bound its commands allow, timed with redis-benchmark on the
// same server with one client: the batch's GET and SET 64 to a round trip (-P 64), the
// single results' commands one at a time. The last lines print the ratios.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/logging.h"
#include "evaluation/evaluate.h"
#include "evaluation/worker.h"
#include "redis_benchmark.h"
#include "redis_server.h"
#include "runtime/context.h"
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
        batched(runner(redis, rookwatchd::RuleRunner::StateWrites::kPerResponse)),
        one_by_one(runner(redis, rookwatchd::RuleRunner::StateWrites::kPerResult)),
        with_evidence(runner(redis, rookwatchd::RuleRunner::StateWrites::kPerResponse)),
        cleaner(store_options(redis)),
        item{kRuleKey, kRule},
        responses{response(0), response(1)} {}

  static rookwatchd::ConfigSettings settings(const rookwatchd::testing::RedisServer& redis) {
    rookwatchd::ConfigSettings s;
    // INFO, as the daemon runs: first sightings and changes format their log line.
    s.logger = rookwatchd::make_logger(spdlog::level::info,
                                       std::make_shared<spdlog::sinks::null_sink_mt>());
    s.state_store = store_options(redis);
    s.daemon_config = Value::parse(R"({"elasticsearch": {"hostname": "127.0.0.1", "port": 9,
                                       "timeout": 5, "timestamp_field": "@timestamp"}})");
    return s;
  }

  std::unique_ptr<rookwatchd::RuleRunner> runner(const rookwatchd::testing::RedisServer& redis,
                                                 rookwatchd::RuleRunner::StateWrites writes) {
    return std::make_unique<rookwatchd::RuleRunner>(
        config,
        std::make_unique<rookwatchd::StateTracker>(
            std::make_unique<rookwatchd::RedisStore>(store_options(redis))),
        std::make_unique<rookwatchd::ElasticsearchApiClient>(
            config.daemon_config.at("elasticsearch")),
        writes);
  }

  // The walk of one response as the worker makes it after the search.
  int evaluate(rookwatchd::RuleRunner& runner, int variant) {
    runner.evaluate_response(item, responses[variant], 0.042);
    return kBuckets;
  }

  // Before each pass: a quarter of the objects is forgotten (first sightings), the
  // queues are emptied.
  void prepare() {
    std::vector<rookwatchd::BatchWrite> forget;
    for (int i = 0; i < kBuckets; i += 4) {
      forget.push_back({std::string(kRuleKey) + ":" + host_name(i) + ":http-5xx", std::nullopt});
    }
    cleaner.write_many(forget);
    while (config.metric_queue.take(std::chrono::milliseconds(0))) {
    }
    while (config.alert_queue.take(std::chrono::milliseconds(0))) {
    }
  }

  rookwatchd::Config config;
  std::unique_ptr<rookwatchd::RuleRunner> batched;
  std::unique_ptr<rookwatchd::RuleRunner> one_by_one;
  // Batched, keeping the evidence of each change as the daemon's runs do.
  std::unique_ptr<rookwatchd::RuleRunner> with_evidence;
  rookwatchd::RedisStore cleaner;
  rookwatchd::WorkItem item;
  std::array<Value, 2> responses;
};

// Keeps the results/s counter of the runs it prints, by path.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("results/s");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        const std::string name = run.benchmark_name();
        if (name.find("/Batched/") != std::string::npos) batched = it->second.value;
        if (name.find("/OneByOne/") != std::string::npos) one_by_one = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double batched = 0;
  double one_by_one = 0;
};

// A command timed with redis-benchmark: one client, `pipeline` commands to a round trip.
struct Timed {
  std::string command;
  int pipeline;
  double rps;
};

// Times each command, keeping the faster of this figure and any earlier one.
template <std::size_t N>
void time_commands(const rookwatchd::testing::RedisServer& redis, std::array<Timed, N>& timed) {
  for (Timed& t : timed) {
    t.rps = std::max(t.rps, rookwatchd::bench::redis_benchmark_rps(
                                redis, t.command, t.pipeline, t.pipeline == 1 ? 20000 : 400000));
  }
}

}  // namespace

// A bench that cannot set up ends with the exception's message: nothing to recover.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  benchmark::Initialize(&argc, argv);
  rookwatchd::testing::RedisServer redis("127.0.0.1");
  Fixture fixture(redis);
  fixture.evaluate(*fixture.one_by_one, 0);  // every object tracked once
  {
    rookwatchd::EvidenceRun run;
    run.index = "weblogs-*";
    run.body = std::string(900, 'b');  // a search body's size
    fixture.with_evidence->keep_evidence(std::move(run));
  }

  // The commands of one result, on a key and a value like the tracker's. They are timed
  // before and after the evaluation runs and the faster figure counts, so that load from
  // elsewhere on the machine lowers the ratios rather than raising them.
  const std::string key = std::string(kPrefix) + ":" + kRuleKey + ":" + host_name(3) + ":http-5xx";
  const long value_size = std::stol(redis.cli({"STRLEN", key}));
  const std::string set_command =
      "SET bench:probe " + std::string(static_cast<size_t>(value_size), 'v');
  std::array<Timed, 5> timed = {Timed{"EXISTS " + key, 1, 0}, Timed{"GET " + key, 1, 0},
                                Timed{set_command, 1, 0}, Timed{"GET " + key, 64, 0},
                                Timed{set_command, 64, 0}};
  time_commands(redis, timed);

  int variant = 0;
  // Each pass evaluates the other variant, after forgetting a quarter of the objects.
  const auto measure = [&fixture, &variant](benchmark::State& state,
                                            rookwatchd::RuleRunner& runner) {
    long results = 0;
    for (auto _ : state) {
      state.PauseTiming();
      fixture.prepare();
      variant = 1 - variant;
      state.ResumeTiming();
      results += fixture.evaluate(runner, variant);
    }
    state.counters["results/s"] =
        benchmark::Counter(static_cast<double>(results), benchmark::Counter::kIsRate);
  };
  benchmark::RegisterBenchmark(
      "BM_EvaluateAggregateBuckets/OneByOne/2000",
      [&](benchmark::State& state) { measure(state, *fixture.one_by_one); })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3.0)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_EvaluateAggregateBuckets/Batched/2000",
                               [&](benchmark::State& state) { measure(state, *fixture.batched); })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3.0)
      ->UseRealTime();

  benchmark::RegisterBenchmark(
      "BM_EvaluateAggregateBuckets/BatchedWithEvidence/2000",
      [&](benchmark::State& state) { measure(state, *fixture.with_evidence); })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3.0)
      ->UseRealTime();
  // Passes where nothing changes: the same answer again, nothing forgotten, so evidence
  // has nothing to write.
  const auto unchanged = [&fixture](benchmark::State& state, rookwatchd::RuleRunner& runner) {
    long results = 0;
    for (auto _ : state) {
      state.PauseTiming();
      while (fixture.config.metric_queue.take(std::chrono::milliseconds(0))) {
      }
      state.ResumeTiming();
      results += fixture.evaluate(runner, 0);
    }
    state.counters["results/s"] =
        benchmark::Counter(static_cast<double>(results), benchmark::Counter::kIsRate);
  };
  benchmark::RegisterBenchmark("BM_EvaluateAggregateBuckets/UnchangedBatched/2000",
                               [&](benchmark::State& state) { unchanged(state, *fixture.batched); })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3.0)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_EvaluateAggregateBuckets/UnchangedWithEvidence/2000",
      [&](benchmark::State& state) { unchanged(state, *fixture.with_evidence); })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3.0)
      ->UseRealTime();

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  time_commands(redis, timed);
  const double exists_rps = timed[0].rps;
  const double get_rps = timed[1].rps;
  const double set_rps = timed[2].rps;
  const double get_p64 = timed[3].rps;
  const double set_p64 = timed[4].rps;
  std::printf("allocator: %s\n", rookwatchd::allocator_name().c_str());
  std::printf(
      "redis-benchmark, 1 client, %ld-byte values: no pipelining EXISTS %.0f/s, GET %.0f/s, "
      "SET %.0f/s; -P 64 GET %.0f/s, SET %.0f/s\n",
      value_size, exists_rps, get_rps, set_rps, get_p64, set_p64);
  if (reporter.one_by_one > 0) {
    // A quarter first sightings (EXISTS, EXISTS, SET), the rest EXISTS, EXISTS, GET, SET.
    const double bound = 1 / (2 / exists_rps + 1 / set_rps + 0.75 / get_rps);
    std::printf(
        "one by one: %.0f results/s per worker; bound of its round trips %.0f results/s; "
        "ratio %.2f\n",
        reporter.one_by_one, bound, reporter.one_by_one / bound);
  }
  if (reporter.batched > 0) {
    // One GET and one SET per result, pipelined.
    const double bound = 1 / (1 / get_p64 + 1 / set_p64);
    std::printf(
        "batched: %.0f results/s per worker; redis-benchmark -P 64 bound for its GET "
        "and SET %.0f results/s; ratio %.2f\n",
        reporter.batched, bound, reporter.batched / bound);
  }
  if (reporter.batched > 0 && reporter.one_by_one > 0) {
    std::printf("batched / one by one, same run, same server: %.2f\n",
                reporter.batched / reporter.one_by_one);
  }
  return 0;
}
