// The status page at 10, 100 and 1,000 tracked objects, as a browser gets it: a real
// redis-server holds the state records (a third of them alerting), the daemon's own
// status endpoint serves GET / from them (status_sources, the code the daemon runs), and
// headless Chromium loads the page. The page's script writes, after a forced layout, the
// milliseconds since navigation start into <html data-rendered-ms>: the request, the
// state-store read, the HTML, its parsing, style and layout together. The server-side
// part alone (the answer to one request) is timed here too.
//
// Environment: RW_STATUS_BENCH_RUNS browser loads per size (default 5).
// Prints figures against the one-second goal; never decides pass or fail on them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "chromium.h"
#include "common/clock.h"
#include "common/logging.h"
#include "redis_server.h"
#include "rookwatchd/status_sources.h"
#include "runtime/context.h"
#include "status/status_server.h"
#include "stores/store_redis.h"

namespace {

using rookwatchd::Value;

void seed(rookwatchd::RedisStore& store, int objects) {
  const double now = rookwatchd::wall_seconds();
  std::vector<rookwatchd::BatchWrite> writes;
  for (int i = 0; i < objects; ++i) {
    const int rc = i % 3 == 0 ? (i % 2 == 0 ? 2 : 1) : 0;
    const std::string host = "host-" + std::to_string(i % 97) + ".example.internal";
    const std::string object = "object-" + std::to_string(i);
    const std::string objid = "logquery:rule-" + std::to_string(i % 40) + ":" + host + ":" + object;
    const Value data = {
        {"rule_name", "rule " + std::to_string(i % 40)},
        {"alert_hostname", host},
        {"alert_object", object},
        {"rc", rc},
        {"rc_text", std::to_string(i) + " errors on " + host + " <b>in the last 15m</b>"},
        {"measure", i}};
    const Value record = {{"id", objid},
                          {"track_start", now - 86400 + i},
                          {"last_change", now - 3600 + i},
                          {"last_touched", now - 30},
                          {"state", rc},
                          {"data", data}};
    writes.push_back({objid, record});
  }
  store.write_many(writes);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {  // NOLINT(bugprone-exception-escape)
  namespace t = rookwatchd::testing;
  const char* runs_env = std::getenv("RW_STATUS_BENCH_RUNS");
  const int runs = runs_env != nullptr ? std::max(1, std::atoi(runs_env)) : 5;
  t::RedisServer redis("127.0.0.1");
  rookwatchd::RedisStoreOptions options;
  options.host = redis.host();
  options.port = redis.port();
  options.prefix = "st";
  rookwatchd::ConfigSettings settings;
  settings.logger = rookwatchd::make_logger(spdlog::level::warn);
  settings.state_store = options;
  rookwatchd::Config config(std::move(settings));
  const rookwatchd::status::StatusSources sources = rookwatchd::status_sources(config);
  rookwatchd::status::StatusServer server("127.0.0.1", 0, sources, config.logger);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::regex rendered("data-rendered-ms=\"([0-9]+)\"");

  std::printf("status page, %d browser loads per size (median, worst); goal: well under 1000 ms\n",
              runs);
  std::printf("%8s  %12s  %16s  %16s\n", "objects", "page bytes", "server answer ms",
              "load+render ms");
  for (const int objects : {10, 100, 1000}) {
    redis.cli({"FLUSHALL"});
    rookwatchd::RedisStore store(options);
    seed(store, objects);
    std::vector<double> answer_ms;
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto answer = rookwatchd::status::StatusServer::answer(sources, "GET", "/");
      answer_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      bytes = answer.body.size();
    }
    std::vector<double> page_ms;
    for (int i = 0; i < runs; ++i) {
      const std::string dom = t::chromium_dump_dom(url);
      std::smatch m;
      if (std::regex_search(dom, m, rendered)) page_ms.push_back(std::stod(m[1].str()));
    }
    if (page_ms.empty()) {
      std::printf("%8d  chromium gave no rendered page\n", objects);
      continue;
    }
    std::printf("%8d  %12zu  %7.1f %8.1f  %7.0f %8.0f\n", objects, bytes, median(answer_ms),
                *std::max_element(answer_ms.begin(), answer_ms.end()), median(page_ms),
                *std::max_element(page_ms.begin(), page_ms.end()));
    std::fflush(stdout);
  }
  return 0;
}
