// Reading 10,000 stored rule-sized values from a real redis-server started here: one
// GET per name (RedisStore::get) against one pipelined batch (get_many), and the batch
// against redis-benchmark sending the same GETs 64 to a round trip (-P 64), the figure
// a client that costs nothing but its round trips reaches. The last lines print both
// ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/serializer.h"
#include "redis_benchmark.h"
#include "redis_server.h"
#include "stores/store_redis.h"

namespace {

constexpr int kNames = 10000;

rookwatchd::RedisStoreOptions options(const rookwatchd::testing::RedisServer& redis) {
  rookwatchd::RedisStoreOptions o;
  o.host = redis.host();
  o.port = redis.port();
  o.prefix = "rw";
  o.serializer = rookwatchd::json_serializer();
  return o;
}

// Keeps each run's names/s counter by benchmark name.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("names/s");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      (run.benchmark_name().find("Batch") != std::string::npos ? batched : single) =
          it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double single = 0;
  double batched = 0;
};

// GETs per second of one client pipelining 64 commands.
double pipelined_get_rps(const rookwatchd::testing::RedisServer& redis, const std::string& key) {
  return rookwatchd::bench::redis_benchmark_rps(redis, "GET " + key, 64, 200000);
}

}  // namespace

// A bench that cannot set up ends with the exception's message: nothing to recover.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  benchmark::Initialize(&argc, argv);
  rookwatchd::testing::RedisServer redis("127.0.0.1");
  rookwatchd::RedisStore store(options(redis));
  std::vector<std::string> names;
  std::vector<rookwatchd::BatchWrite> writes;
  for (int i = 0; i < kNames; ++i) {
    names.push_back("logquery:rule-" + std::to_string(i));
    writes.push_back({names.back(), rookwatchd::Value::parse(
                                        R"({"name": "rule", "enabled": 1, "type": "aggregate",
                                            "index": "weblogs-*", "query": "status:[500 TO 599]",
                                            "searchtime": "-15m", "warning": 2, "critical": 5})")});
  }
  store.write_many(writes);
  const std::string probe = "rw:" + names[0];
  double redis_rps = pipelined_get_rps(redis, probe);

  benchmark::RegisterBenchmark("BM_GetOneByOne/10000",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   for (const std::string& name : names) {
                                     benchmark::DoNotOptimize(store.get(name));
                                   }
                                 }
                                 state.counters["names/s"] = benchmark::Counter(
                                     static_cast<double>(state.iterations()) * kNames,
                                     benchmark::Counter::kIsRate);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_GetManyBatch/10000",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   benchmark::DoNotOptimize(store.get_many(names));
                                 }
                                 state.counters["names/s"] = benchmark::Counter(
                                     static_cast<double>(state.iterations()) * kNames,
                                     benchmark::Counter::kIsRate);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.single <= 0 || reporter.batched <= 0) return 0;  // filtered out

  // The faster of two redis-benchmark runs counts, so that load from elsewhere lowers
  // the ratio rather than raising it.
  redis_rps = std::max(redis_rps, pipelined_get_rps(redis, probe));
  std::printf("redis-benchmark, 1 client, -P 64: GET %.0f/s (%.1f ms for %d GETs)\n", redis_rps,
              1000.0 * kNames / redis_rps, kNames);
  std::printf("get_many %.0f names/s, get one by one %.0f names/s; batched / one-by-one: %.2f\n",
              reporter.batched, reporter.single, reporter.batched / reporter.single);
  std::printf("time for %d names, get_many / redis-benchmark -P 64: %.2f\n", kNames,
              redis_rps / reporter.batched);
  return 0;
}
