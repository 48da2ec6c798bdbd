// The status endpoint of a running daemon: its /metrics text passes promtool and is
// scraped by a real Prometheus server; /health follows the check store, the state store
// and the alert receiver.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <regex>
#include <thread>

#include "child_process.h"
#include "common/unique_fd.h"
#include "daemon_stack.h"
#include "free_port.h"
#include "slow_clients.h"
#include "status/daemon_metrics.h"
#include "temp_dir.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

// A status of 0 stands for no usable reply: get() leaves it there when curl printed no newline,
// and strtol also makes 0 of the 000 that curl prints when it could not connect.
struct Reply {
  long status = 0;
  std::string body;
};

// GET with curl, independent of the server under test.
Reply get(const std::string& url) {
  // -w puts a newline and the status code after the body, so "ok\n" with status 200 arrives as
  // "ok\n\n200". -g keeps curl from expanding brackets and braces in the URL.
  const std::string out =
      run_shell("curl -s -g --max-time 10 -w '\\n%{http_code}' " + shell_quote(url));
  Reply reply;
  // The last newline is the one -w added, whatever newlines the body has itself, so "ok\n\n200"
  // gives back the body "ok\n".
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.status = std::strtol(out.c_str() + nl + 1, nullptr, 10);
  reply.body = out.substr(0, nl);
  return reply;
}

// Polls `url` until `done` holds; the last reply either way.
Reply poll(const std::string& url, const std::function<bool(const Reply&)>& done,
           std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  Reply r;
  // One request goes out even with a timeout of zero. The clock is read only after a try and its
  // pause, so a call can outlast `timeout` by up to one curl run.
  do {
    r = get(url);
    if (done(r)) return r;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < end);
  return r;
}

// The value of the first sample of `series` (name with its labels, as rendered).
double sample(const std::string& text, const std::string& series) {
  // The newline before and the space after keep the name from matching inside a longer one or in a
  // HELP or TYPE comment line.
  const auto at = text.find("\n" + series + " ");
  // The callers expect 0 or more, so a missing series fails their checks instead of passing as
  // zero.
  if (at == std::string::npos) return -1;
  // The 2 skips the newline before the series and the space after it.
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// A 503 whose reason names `text`.
std::function<bool(const Reply&)> names(const std::string& text) {
  return
      [text](const Reply& r) { return r.status == 503 && r.body.find(text) != std::string::npos; };
}

StackOptions with_status(int port, int check_interval) {
  StackOptions o;
  o.check_interval = check_interval;
  o.config_patch = Value{{"status", {{"host", "127.0.0.1"}, {"port", port}}}};
  return o;
}

// The rule most tests here run: one aggregation over the terms sample, whose three
// buckets give one object of each severity.
Value put_genres_rule(DaemonStack& stack) {
  stack.search().set_sample("weblogs-*", "terms-agg-8x.json");
  Value rule = DaemonStack::aggregate_rule("genres", "weblogs-*");
  rule["aggrs"]["aname"] = "genres";
  stack.put_rule("genres", rule);
  return rule;
}

TEST(StatusEndpoint, MetricsPassPromtoolAndAPrometheusServerScrapesThem) {
  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  DaemonStack stack(with_status(port, 2));
  put_genres_rule(stack);
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, 30s)) << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_passes(2, 30s)) << stack.diagnostics();

  const Reply metrics = poll(
      base + "/metrics",
      [](const Reply& r) {
        return sample(r.body, "rookwatchd_alerts_total{outcome=\"sent\"}") >= 3;
      },
      20s);
  ASSERT_EQ(metrics.status, 200) << stack.diagnostics();
  const std::string& text = metrics.body;
  EXPECT_GE(sample(text, "rookwatchd_passes_total"), 2) << text;
  EXPECT_GE(sample(text, "rookwatchd_rule_runs_total{outcome=\"ok\"}"), 2) << text;
  EXPECT_EQ(sample(text, "rookwatchd_rule_runs_total{outcome=\"failed\"}"), 0) << text;
  EXPECT_GE(sample(text, "rookwatchd_alerts_total{outcome=\"sent\"}"), 3) << text;
  EXPECT_EQ(sample(text, "rookwatchd_alerts_total{outcome=\"dropped\"}"), 0) << text;
  EXPECT_EQ(sample(text, "rookwatchd_pass_rules_queued"), 1) << text;
  EXPECT_GE(sample(text, "rookwatchd_search_duration_seconds_count"), 2) << text;
  EXPECT_GT(sample(text, "rookwatchd_last_pass_timestamp_seconds"), 1.7e9) << text;
  EXPECT_EQ(
      sample(text, std::string("rookwatchd_build_info{version=\"") + status::kBuildVersion + "\"}"),
      1)
      << text;
  EXPECT_NE(text.find("\nrookwatchd_queue_length{queue=\"alert\"} "), std::string::npos) << text;

  TempDir dir("rw-status");
  const std::string scraped = dir.write("scrape.txt", text);
  const std::string lint =
      run_shell("promtool check metrics < " + shell_quote(scraped) + " 2>&1; echo rc=$?");
  EXPECT_EQ(lint, "rc=0\n") << text;

  const Reply health = get(base + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  // A real Prometheus server scraping the endpoint every second.
  const int prometheus_port = free_port();
  const std::string config = dir.write("prometheus.yml",
                                       "global:\n"
                                       "  scrape_interval: 1s\n"
                                       "scrape_configs:\n"
                                       "  - job_name: rookwatchd\n"
                                       "    static_configs:\n"
                                       "      - targets: ['127.0.0.1:" +
                                           std::to_string(port) + "']\n");
  ChildProcess prometheus;
  ChildOptions options;
  options.argv = {"prometheus", "--config.file=" + config,
                  "--storage.tsdb.path=" + dir.path() + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)};
  options.output_file = dir.path() + "/prometheus.log";
  prometheus.start(options);
  const std::string api = "http://127.0.0.1:" + std::to_string(prometheus_port) + "/api/v1/query";
  const std::regex up_is_one(R"("job":"rookwatchd"\}?,?.*"value":\[[0-9.]+,"1"\])");
  const Reply up = poll(
      api + "?query=up", [&](const Reply& r) { return std::regex_search(r.body, up_is_one); }, 60s);
  EXPECT_TRUE(std::regex_search(up.body, up_is_one))
      << up.status << " " << up.body << "\n"
      << run_shell("cat " + shell_quote(options.output_file));
  const Reply passes = poll(
      api + "?query=rookwatchd_passes_total",
      [](const Reply& r) {
        return r.body.find("\"__name__\":\"rookwatchd_passes_total\"") != std::string::npos;
      },
      30s);
  EXPECT_NE(passes.body.find("\"__name__\":\"rookwatchd_passes_total\""), std::string::npos)
      << passes.body;
  prometheus.stop(10s);

  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  stack.expect_every_change_alerted_once_in_order();
}

TEST(StatusEndpoint, HealthFailsWhileTheCheckStoreIsAwayAndRecovers) {
  const int port = free_port();
  const std::string health_url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  DaemonStack stack(with_status(port, 1));
  stack.start();
  const auto is = [](long status) {
    return [status](const Reply& r) { return r.status == status; };
  };
  ASSERT_EQ(poll(health_url, is(200), 20s).body, "ok\n") << stack.diagnostics();

  stack.check_redis().stop();
  const Reply down = poll(health_url, is(503), 30s);
  EXPECT_EQ(down.status, 503) << stack.diagnostics();
  EXPECT_NE(down.body.find("the last pass that read the check store finished"), std::string::npos)
      << down.body;
  const Reply metrics = get("http://127.0.0.1:" + std::to_string(port) + "/metrics");
  EXPECT_GE(sample(metrics.body, "rookwatchd_check_store_failures_total"), 1) << metrics.body;
  // Every pass's listing is refused: two intervals after the first refusal the store
  // itself is named, beside the missing pass.
  const Reply store_down = poll(health_url, names("check store down: every command failed"), 10s);
  EXPECT_NE(store_down.body.find("check store down"), std::string::npos) << store_down.body;
  const std::string reasons = get("http://127.0.0.1:" + std::to_string(port) + "/metrics").body;
  EXPECT_EQ(sample(reasons, "rookwatchd_health_problem{reason=\"no_pass\"}"), 1) << reasons;
  EXPECT_EQ(sample(reasons, "rookwatchd_health_problem{reason=\"check_store_down\"}"), 1)
      << reasons;
  EXPECT_EQ(sample(reasons, "rookwatchd_health_problem{reason=\"state_store_down\"}"), 0)
      << reasons;

  stack.check_redis().start();
  EXPECT_EQ(poll(health_url, is(200), 30s).body, "ok\n") << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
}

// The page's Rules table lists every rule the runs hash holds, not only those this
// process ran: an entry an earlier process (or another daemon) left shows from the start,
// and the daemon's own runs reach the hash, where the next process will find them.
TEST(StatusEndpoint, ThePagesRulesComeFromTheRunsHash) {
  const int port = free_port();
  DaemonStack stack(with_status(port, 1));
  put_genres_rule(stack);
  Value retired = DaemonStack::aggregate_rule("retired", "old-*");
  retired["enabled"] = false;
  stack.put_rule("retired", retired);
  const std::string hash = std::string(DaemonStack::kStatePrefix) + ":runs";
  stack.state_redis().cli({"HSET", hash, "logquery:retired",
                           R"({"outcome": "error", "time": 1798904073.5, "seconds": 0.5, )"
                           R"("cause": "search answered 404: <no index>"})"});
  stack.start();

  const auto end = std::chrono::steady_clock::now() + 30s;
  std::string own;
  while (own.find(R"("outcome": "ok")") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    own = stack.state_redis().cli({"HGET", hash, "logquery:genres"});
  }
  EXPECT_NE(own.find(R"("results": 3)"), std::string::npos) << own << stack.diagnostics();
  const Reply page = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_EQ(page.status, 200);
  for (const char* row :
       {"<td class=\"id\"><a href=\"?rule=logquery%3Agenres\">logquery:genres</a></td>",
        "<td class=\"id\"><a href=\"?rule=logquery%3Aretired\">logquery:retired</a></td>",
        "search answered 404: &lt;no index&gt;"}) {
    EXPECT_NE(page.body.find(row), std::string::npos) << row << "\n" << page.body;
  }
  ASSERT_EQ(stack.stop(SIGINT), 0) << stack.diagnostics();
}

// A frozen state store holds every worker in its first command: no run ends, and
// /health says so two intervals after the last run, well before the store's 10 s command
// time-out would fail anything. A state store that refuses connections fails every
// command at once; two intervals on /health names it.
TEST(StatusEndpoint, HealthFailsWhileTheStateStoreIsFrozenOrDownAndRecovers) {
  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string health_url = base + "/health";
  StackOptions options = with_status(port, 1);
  options.separate_state_store = true;
  DaemonStack stack(options);
  put_genres_rule(stack);
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, 30s)) << stack.diagnostics();
  const auto ok = [](const Reply& r) { return r.status == 200; };
  ASSERT_EQ(poll(health_url, ok, 20s).body, "ok\n") << stack.diagnostics();

  stack.state_redis().freeze();
  const Reply stalled = poll(health_url, names("rule runs stalled"), 9s);
  EXPECT_NE(stalled.body.find("rule runs stalled: no rule run has ended for"), std::string::npos)
      << stalled.status << " " << stalled.body << "\n"
      << stack.diagnostics();
  EXPECT_NE(stalled.body.find("with 1 enabled rule to run"), std::string::npos) << stalled.body;
  const std::string metrics = get(base + "/metrics").body;
  EXPECT_EQ(sample(metrics, "rookwatchd_health_problem{reason=\"runs_stalled\"}"), 1) << metrics;
  EXPECT_EQ(sample(metrics, "rookwatchd_health_problem{reason=\"no_pass\"}"), 0) << metrics;
  EXPECT_EQ(sample(metrics, "rookwatchd_pass_rules_enabled"), 1) << metrics;
  stack.state_redis().thaw();
  EXPECT_EQ(poll(health_url, ok, 20s).body, "ok\n") << stack.diagnostics();

  stack.state_redis().stop();
  const Reply down = poll(health_url, names("state store down"), 15s);
  EXPECT_NE(down.body.find("state store down: every command failed for"), std::string::npos)
      << down.status << " " << down.body << "\n"
      << stack.diagnostics();
  EXPECT_EQ(down.body.find("rule runs stalled"), std::string::npos) << down.body;  // runs fail fast
  stack.state_redis().start();
  EXPECT_EQ(poll(health_url, ok, 20s).body, "ok\n") << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
}

// The receiver away: the alerts of a new rule wait in the spool, and two intervals later
// /health names them; once the receiver is back, the client's next retry (1 s doubling)
// delivers them and /health is ok again.
TEST(StatusEndpoint, HealthFailsWhileAlertsWaitForTheReceiverAndRecovers) {
  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string health_url = base + "/health";
  DaemonStack stack(with_status(port, 1));
  const Value genres = put_genres_rule(stack);
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, 30s)) << stack.diagnostics();
  const auto ok = [](const Reply& r) { return r.status == 200; };
  ASSERT_EQ(poll(health_url, ok, 20s).body, "ok\n") << stack.diagnostics();

  stack.receiver().stop();
  Value other = genres;
  other["alert_object"] = "other";
  stack.put_rule("other", other);
  const Reply waiting = poll(health_url, names("alerts undelivered"), 15s);
  EXPECT_NE(waiting.body.find("alerts undelivered: 3 alerts waiting in the spool and none "
                              "delivered for"),
            std::string::npos)
      << waiting.status << " " << waiting.body << "\n"
      << stack.diagnostics();
  const std::string metrics = get(base + "/metrics").body;
  EXPECT_EQ(sample(metrics, "rookwatchd_health_problem{reason=\"alerts_undelivered\"}"), 1)
      << metrics;
  EXPECT_EQ(sample(metrics, "rookwatchd_alert_spool_length"), 3) << metrics;

  stack.receiver().start();
  EXPECT_EQ(poll(health_url, ok, 30s).body, "ok\n") << stack.diagnostics();
  EXPECT_TRUE(stack.wait_for_alerts(6, 10s)) << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  stack.expect_every_change_alerted_once_in_order();
}

// 200 sockets from one address, each sending a header line every 2 s, against a running
// daemon: /metrics still answers another address at once, the daemon says what it
// refused, and it stops in order with the sockets still open.
TEST(StatusEndpoint, SlowClientsFromOneAddressLeaveMetricsToOthers) {
  const int port = free_port();
  DaemonStack stack(with_status(port, 1));
  stack.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  const auto ok = [](const Reply& r) { return r.status == 200; };
  ASSERT_EQ(poll(url, ok, 20s).status, 200) << stack.diagnostics();

  const auto start = std::chrono::steady_clock::now();
  SlowClients slow("127.0.0.2", port, 200, 2s);
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  const Reply metrics = get(url);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(metrics.status, 200) << stack.diagnostics();
  EXPECT_NE(metrics.body.find("rookwatchd_passes_total"), std::string::npos);
  EXPECT_LT(took.count(), 5.0);
  // Past the limit they are closed (some once the server's threads next wake, at the
  // first trickled line); the 16 held are closed 5 s after their start.
  while (slow.open() > 16 && std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(slow.open(), 16);

  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(stack.daemon().err_text().find(
                "[WARNING] rookwatchd - Status endpoint: 127.0.0.2 holds 16 connections"),
            std::string::npos)
      << stack.diagnostics();
}

TEST(StatusEndpoint, APortInUseStopsTheStartNamingIt) {
  const int port = free_port();
  // This socket holds the port before the daemon starts. Being declared before the stack, it is
  // closed after the stack is gone.
  const UniqueFd taken(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken.get(), 1), 0);
  DaemonStack stack(with_status(port, 2));
  const auto status = stack.start().wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(stack.daemon().err_text().find("rookwatchd: status: cannot listen on 127.0.0.1:" +
                                           std::to_string(port) + ": Address already in use"),
            std::string::npos)
      << stack.diagnostics();
}

// A reloaded configuration starts the endpoint again at the next pass, here on another
// port; the counters carry over (a reload is not a restart to Prometheus), and the old
// port is closed.
TEST(StatusEndpoint, ReloadMovesItAndKeepsTheCounters) {
  const int before = free_port();
  const int after = free_port();
  DaemonStack stack(with_status(before, 2));
  put_genres_rule(stack);
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, 30s)) << stack.diagnostics();
  const std::string sent = "rookwatchd_alerts_total{outcome=\"sent\"}";
  const Reply first = poll(
      "http://127.0.0.1:" + std::to_string(before) + "/metrics",
      [&](const Reply& r) { return sample(r.body, sent) >= 3; }, 20s);
  ASSERT_GE(sample(first.body, sent), 3) << stack.diagnostics();
  const double passes = sample(first.body, "rookwatchd_passes_total");

  Value changed = stack.config();
  changed["status"]["port"] = after;
  stack.rewrite_config_file(changed.dump());
  stack.daemon().send_signal(SIGHUP);
  const Reply moved = poll(
      "http://127.0.0.1:" + std::to_string(after) + "/metrics",
      [&](const Reply& r) {
        return r.status == 200 && sample(r.body, "rookwatchd_passes_total") > passes;
      },
      30s);
  ASSERT_EQ(moved.status, 200) << stack.diagnostics();
  EXPECT_GE(sample(moved.body, sent), 3) << moved.body;
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(before) + "/health").status, 0)
      << "nothing answers on the old port";
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace rookwatchd::testing
