// One scheduler pass over 10,000 stored rules in a real redis-server started here, as
// the daemon's main thread runs it: list the rule keys, read and decode every rule,
// queue the enabled ones on work_queue (and, on a feed pass, every rule on
// expire_queue). The queues are emptied between passes, outside the timing, as the
// workers would. The same server then answers redis-benchmark's GETs of one of the
// rules, 64 to a round trip: the time of 10,000 such GETs is what a pass that cost
// nothing but its reads would take. The last lines print each pass's time divided by it.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "common/serializer.h"
#include "redis_benchmark.h"
#include "redis_server.h"
#include "runtime/context.h"
#include "scheduling/coordination.h"
#include "scheduling/scheduler.h"
#include "stores/store_redis.h"

namespace {

using rookwatchd::Value;

constexpr int kRules = 10000;
// The period of the passes with coordination, whose leases depend on real time.
constexpr int kCoordinatedPeriodMs = 500;

// A realistic definition: an aggregate rule with its messages, about 700 bytes of JSON;
// every tenth rule is disabled, so a pass both queues and skips.
Value rule(int i) {
  Value r = Value::parse(R"json({
    "name": "Web server errors", "enabled": 1, "type": "aggregate", "index": "weblogs-*",
    "query": "status:[500 TO 599]", "searchtime": "-15m",
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host.keyword", "size": 2000},
    "alert_object": "http-5xx", "warning": 10, "critical": 100, "expiretime": 3600,
    "messages": {
      "normal": "{measure} server errors on {alert_hostname} in 15 minutes",
      "warning": "{measure} server errors on {alert_hostname} in 15 minutes (warning above {warning})",
      "critical": "{measure} server errors on {alert_hostname} in 15 minutes (critical above {critical})"},
    "tags": ["web", "http", "errors"]})json");
  r["name"] = "Web server errors " + std::to_string(i);
  r["query"] = "status:[500 TO 599] AND service:svc" + std::to_string(i);
  if (i % 10 == 3) r["enabled"] = 0;
  return r;
}

rookwatchd::RedisStoreOptions options(const rookwatchd::testing::RedisServer& redis) {
  rookwatchd::RedisStoreOptions o;
  o.host = redis.host();
  o.port = redis.port();
  o.prefix = "rw";
  o.serializer = rookwatchd::json_serializer();
  return o;
}

// Keeps each run's real time per iteration, in milliseconds, by benchmark name.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      ms[run.benchmark_name()] =
          run.real_accumulated_time * 1000.0 / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

// GETs per second of one client pipelining 64 commands.
double pipelined_get_rps(const rookwatchd::testing::RedisServer& redis, const std::string& key) {
  return rookwatchd::bench::redis_benchmark_rps(redis, "GET " + key, 64, 200000);
}

// Empties the queues, as the workers and the expiry thread would.
void drain(rookwatchd::Config& config) {
  while (config.work_queue.take(std::chrono::milliseconds(0))) {
  }
  while (config.expire_queue.take(std::chrono::milliseconds(0))) {
  }
}

// `keep_decoded`: the passes share one DecodedValues, as scheduler_loop's do; without it
// every pass decodes every rule.
void run_passes(benchmark::State& state, rookwatchd::Config& config,
                rookwatchd::KeyValueStore& store, bool feed, bool keep_decoded = true,
                rookwatchd::Coordinator* coordinator = nullptr) {
  const rookwatchd::InterruptWait no_interrupt = [](double) { return false; };
  double clock = 0;
  // Kept from pass to pass, as scheduler_loop keeps it.
  rookwatchd::DecodedValues decoded;
  // A feed pass needs more than the feed interval since the last one.
  const std::function<double()> now = [&] { return clock; };
  // The daemon's first pass decodes every rule; the passes after it are what is timed.
  double first_feed = 0;
  // Between passes the workers end the runs (a rule whose run has not ended is not
  // queued again), and with coordination the leases lapse, as they do a period later.
  auto pass_started = std::chrono::steady_clock::now();
  const auto settle = [&] {
    drain(config);
    for (int i = 0; i < kRules; ++i) {
      const std::string key = "logquery:rule-" + std::to_string(i);
      if (config.rule_runs.pending(key)) config.rule_runs.finished(key, true);
    }
    if (coordinator != nullptr) {
      // The next pass a period after this one started.
      std::this_thread::sleep_until(pass_started + std::chrono::milliseconds(kCoordinatedPeriodMs));
    }
  };
  pass_started = std::chrono::steady_clock::now();
  rookwatchd::scheduler_pass(config, store, first_feed, no_interrupt, now,
                             keep_decoded ? &decoded : nullptr, coordinator);
  settle();
  for (auto _ : state) {
    pass_started = std::chrono::steady_clock::now();
    double last_feed = 0;
    if (feed) clock += 1e6;
    const rookwatchd::PassOutcome outcome =
        rookwatchd::scheduler_pass(config, store, last_feed, no_interrupt, now,
                                   keep_decoded ? &decoded : nullptr, coordinator);
    state.PauseTiming();
    if (outcome.store_failed || outcome.queued != kRules - kRules / 10 ||
        outcome.fed != (feed ? kRules : 0)) {
      state.SkipWithError("the pass did not queue what was stored");
      break;
    }
    settle();
    state.ResumeTiming();
  }
  state.counters["rules/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRules,
                                                 benchmark::Counter::kIsRate);
}

}  // namespace

// A bench that cannot set up ends with the exception's message: nothing to recover.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  benchmark::Initialize(&argc, argv);
  rookwatchd::testing::RedisServer redis("127.0.0.1");
  rookwatchd::RedisStore store(options(redis));
  std::vector<rookwatchd::BatchWrite> writes;
  for (int i = 0; i < kRules; ++i) {
    writes.push_back({"logquery:rule-" + std::to_string(i), rule(i)});
  }
  store.write_many(writes);
  const std::string probe = "rw:logquery:rule-0";

  rookwatchd::ConfigSettings settings;
  // INFO, as a daemon runs; a pass over good rules logs nothing at that level.
  settings.logger =
      rookwatchd::make_logger(spdlog::level::info, std::make_shared<spdlog::sinks::null_sink_mt>());
  rookwatchd::Config config(std::move(settings));

  benchmark::RegisterBenchmark(
      "BM_SchedulerPass/10000",
      [&](benchmark::State& state) { run_passes(state, config, store, false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_SchedulerFeedPass/10000",
      [&](benchmark::State& state) { run_passes(state, config, store, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  benchmark::RegisterBenchmark(
      "BM_SchedulerPassDecodingEveryRule/10000",
      [&](benchmark::State& state) { run_passes(state, config, store, false, false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  // One daemon with coordination on, its state store on the same server: the membership
  // and one pipelined claim per enabled rule (SET NX GET PX) go with every pass, and a
  // feed pass claims every rule's expiry too. The passes run a period of 0.5 s apart,
  // so that the run leases (two periods less the margin, 0.8 s) are claimed at every
  // other pass, as a daemon's are; a feed interval of 1 ms makes the expiry leases lapse
  // before each feed pass.
  rookwatchd::ConfigSettings shared_settings;
  shared_settings.logger =
      rookwatchd::make_logger(spdlog::level::info, std::make_shared<spdlog::sinks::null_sink_mt>());
  shared_settings.check_interval = kCoordinatedPeriodMs / 1000.0;
  shared_settings.expiry_feed_interval = 0.001;
  rookwatchd::Config shared_config(std::move(shared_settings));
  rookwatchd::RedisStoreOptions state = options(redis);
  state.prefix = "st";
  rookwatchd::Coordinator coordinator(rookwatchd::CoordinationSettings{"bench"}, state);
  benchmark::RegisterBenchmark("BM_SchedulerPassCoordinated/10000",
                               [&](benchmark::State& st) {
                                 run_passes(st, shared_config, store, false, true, &coordinator);
                               })
      ->Iterations(16)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_SchedulerFeedPassCoordinated/10000",
      [&](benchmark::State& st) { run_passes(st, shared_config, store, true, true, &coordinator); })
      ->Iterations(16)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.ms.empty()) return 0;  // filtered out

  // The faster of two redis-benchmark runs counts, so that load from elsewhere lowers
  // the ratio rather than raising it.
  const double redis_rps =
      std::max(pipelined_get_rps(redis, probe), pipelined_get_rps(redis, probe));
  const double redis_ms = 1000.0 * kRules / redis_rps;
  std::printf("redis-benchmark, 1 client, -P 64: GET %.0f/s, %.1f ms for %d GETs\n", redis_rps,
              redis_ms, kRules);
  for (const auto& [name, ms] : reporter.ms) {
    std::printf("%s: %.1f ms; pass / redis-benchmark -P 64: %.2f\n", name.c_str(), ms,
                ms / redis_ms);
  }
  for (const auto& [on, off] :
       {std::pair{"BM_SchedulerPassCoordinated/10000/iterations:16/real_time",
                  "BM_SchedulerPass/10000/real_time"},
        std::pair{"BM_SchedulerFeedPassCoordinated/10000/iterations:16/real_time",
                  "BM_SchedulerFeedPass/10000/real_time"}}) {
    if (reporter.ms.count(on) != 0 && reporter.ms.count(off) != 0) {
      std::printf("%s / %s: %.2f (coordination on / off)\n", on, off,
                  reporter.ms[on] / reporter.ms[off]);
    }
  }
  return 0;
}
