// Cost of building one search body from a rule, as every rule run does.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "common/logging.h"
#include "rules/search_request.h"

namespace {

using rookwatchd::Value;

// Two fixed rules are parsed once at start-up, and build() turns one of them into a search body
// again and again, with logger and time prepared before the timed loop.
const Value kAggregateRule = Value::parse(R"({
  "name": "Web server errors", "enabled": 1, "type": "aggregate", "index": "weblogs-*",
  "query": "status:[500 TO 599] AND NOT path:\"/health\"", "searchtime": "-15m",
  "aggrs": {"aname": "hosts", "atype": "terms", "field": "host.keyword", "size": 500,
            "min_doc_count": "1", "order": "asc"},
  "subaggrs": {"aname": "svc", "atype": "terms", "field": "service.keyword", "size": 20},
  "alert_object": "http-5xx", "warning": 10, "critical": 100,
  "messages": {"normal": "ok", "warning": "{measure}", "critical": "{measure}"}})");

const Value kQueryRule = Value::parse(R"({
  "name": "Disk full", "type": "query", "index": "syslog-*",
  "query": "message:\"No space left on device\" AND host:h\u00f6st", "searchtime": "-5m",
  "aggrs": {"aname": "hostname"}, "alert_object": "disk", "warning": 0, "critical": 0,
  "messages": {"normal": "ok", "warning": "{message}"}})");

// The logger is built on the first call and then shared; its null sink discards output, so no log
// I/O enters the timings.
rookwatchd::Logger quiet_logger() {
  static const auto logger =
      rookwatchd::make_logger(spdlog::level::info, std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

void build(benchmark::State& state, const Value& rule) {
  const auto logger = quiet_logger();
  // One instant serves all iterations, which keeps the clock read out of the measurement.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    // Without DoNotOptimize the compiler could drop the unused result; freeing that result is
    // timed too.
    benchmark::DoNotOptimize(rookwatchd::build_search_body(rule, "@timestamp", now, logger));
  }
}

void BM_AggregateRuleBody(benchmark::State& state) { build(state, kAggregateRule); }
void BM_QueryRuleBody(benchmark::State& state) { build(state, kQueryRule); }

BENCHMARK(BM_AggregateRuleBody);
BENCHMARK(BM_QueryRuleBody);

}  // namespace

BENCHMARK_MAIN();
