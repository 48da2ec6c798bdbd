// The metrics stage: the two debug lines per pair, the idle flush with its back-off
// (driven step by step with a clock the test sets), and the thread body on a Config.
// The metrics database is a closed loopback port: any request to it fails at once, so
// a flush attempt shows as an error line and its absence as silence.
#include "delivery/metrics_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "free_port.h"

namespace rookwatchd {
namespace {

using Harness = testing::LoggedConfig;

InfluxdbClientOptions closed_port_options() {
  InfluxdbClientOptions o;
  o.hostname = "127.0.0.1";
  o.port = testing::free_port();
  o.dbname = "d";
  return o;
}

Value closed_port_section() {
  Value section = Value::object();
  section["host"] = "127.0.0.1";
  section["port"] = testing::free_port();
  section["dbname"] = "d";
  section["write_uri"] = "/write";
  return section;
}

// The message the client's own flush fails with right now.
std::string flush_error(InfluxdbClient& client) {
  try {
    client.flush_measurements();
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "flush did not fail";
  return {};
}

ResultPair pair(const std::string& rule, int rc) {
  Value result = Value::object();
  result["alert_hostname"] = "web01";
  result["rc"] = rc;
  result["rc_text"] = "Größe über Grenze";
  return ResultPair{WorkItem{"logquery:" + rule, Value::parse(R"({"name": ")" + rule + "\"}")},
                    result};
}

// ---------------------------------------------------------------------------------
// log_metric

TEST(LogMetric, TwoDebugLinesWithRuleKeyAndRecordInPlainText) {
  Harness h;
  log_metric(h.config, pair("größe", 2));
  const auto messages = h.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("[DEBUG] metric qi=", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("logquery:größe"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1].rfind("[DEBUG] metric res=", 0), 0u) << messages[1];
  EXPECT_NE(messages[1].find("Größe über Grenze"), std::string::npos) << messages[1];
  EXPECT_NE(messages[1].find("web01"), std::string::npos) << messages[1];
}

TEST(LogMetric, NothingAboveDebugThreshold) {
  Harness h(spdlog::level::info);
  log_metric(h.config, pair("a", 0));
  EXPECT_TRUE(h.messages().empty());
}

TEST(MetricsClientOptions, BuiltFromTheMetricsSection) {
  const InfluxdbClient client(metrics_client_options(
      Value::parse(R"({"host": "m", "port": 8087, "dbname": "db", "write_uri": "write"})")));
  EXPECT_EQ(client.postdata_url(), "http://m:8087/write?db=db&precision=u");
  EXPECT_EQ(client.postdata_headers().size(), 1u);  // Content-Type only, no credentials
}

// ---------------------------------------------------------------------------------
// MetricsFlusher

TEST(MetricsFlusher, EmptyQueueContactsNothing) {
  Harness h;
  InfluxdbClient client(closed_port_options());
  MetricsFlusher flusher(h.config, client, 1000);
  flusher.on_idle(1005);
  flusher.on_idle(1010);
  flusher.on_exit();
  EXPECT_EQ(h.messages(),
            (std::vector<std::string>{"[DEBUG] Flushing Metrics", "[DEBUG] Flushing Metrics"}));
  EXPECT_TRUE(flusher.enabled());
}

// The transport's text carries how long the attempt took ("after 0 ms"), which varies
// from one attempt to the next; everything else must match exactly.
std::string without_timing(const std::string& text) {
  static const std::regex kTiming(R"(after \d+ ms)");
  return std::regex_replace(text, kTiming, "after N ms");
}

std::vector<std::string> without_timing(std::vector<std::string> lines) {
  for (auto& line : lines) line = without_timing(line);
  return lines;
}

TEST(MetricsFlusher, FailedFlushPausesFlushingForTheBackOff) {
  Harness h;
  InfluxdbClient client(closed_port_options());
  client.submit_raw_line("m,t=a v=1 1");
  const std::string error = without_timing(flush_error(client));
  MetricsFlusher flusher(h.config, client, 1000);

  flusher.on_idle(1000);
  EXPECT_EQ(without_timing(h.messages()),
            (std::vector<std::string>{"[DEBUG] Flushing Metrics", "[ERROR] " + error,
                                      "[ERROR] Metrics submission has been disabled for 300 "
                                      "seconds"}));
  EXPECT_FALSE(flusher.enabled());
  EXPECT_EQ(client.queued_metrics(), std::vector<std::string>{"m,t=a v=1 1"});

  // Within the pause, up to and including its last instant: nothing at all.
  for (const double now : {1005.0, 1200.0, 1300.0}) flusher.on_idle(now);
  EXPECT_EQ(h.messages().size(), 3u);
  EXPECT_FALSE(flusher.enabled());

  // The first idle take after it enables without flushing; the next one flushes.
  flusher.on_idle(1300.5);
  EXPECT_TRUE(flusher.enabled());
  EXPECT_EQ(h.messages().size(), 3u);

  flusher.on_idle(1305.5);
  const auto messages = without_timing(h.messages());
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[3], "[DEBUG] Flushing Metrics");
  EXPECT_EQ(messages[4], "[ERROR] " + error);
  EXPECT_FALSE(flusher.enabled());

  // The new pause counts from this failure.
  flusher.on_idle(1605.0);
  EXPECT_FALSE(flusher.enabled());
  flusher.on_idle(1605.6);
  EXPECT_TRUE(flusher.enabled());
  EXPECT_EQ(h.messages().size(), 6u);
}

TEST(MetricsFlusher, ExitFlushesOnceMoreOnlyWhenEnabled) {
  Harness h;
  InfluxdbClient client(closed_port_options());
  client.submit_raw_line("m,t=a v=1 1");
  const std::string error = without_timing(flush_error(client));

  MetricsFlusher enabled(h.config, client, 1000);
  enabled.on_exit();
  auto messages = without_timing(h.messages());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("[ERROR] ", 0), 0u);
  EXPECT_NE(messages[0].find(error), std::string::npos) << messages[0];

  MetricsFlusher disabled(h.config, client, 1000);
  disabled.on_idle(1000);  // fails, disables
  ASSERT_FALSE(disabled.enabled());
  const size_t before = h.messages().size();
  disabled.on_exit();
  EXPECT_EQ(h.messages().size(), before);
  EXPECT_EQ(client.queued_metrics().size(), 1u);
}

// ---------------------------------------------------------------------------------
// metrics_thread

TEST(MetricsThread, LogsAndMarksEveryPairThenEndsAtTheDrainBit) {
  Value daemon_config = Value::object();
  daemon_config["metrics"] = closed_port_section();
  Harness h(spdlog::level::debug, daemon_config);
  for (int rc = 0; rc < 3; ++rc) h.config.metric_queue.put(pair("rule" + std::to_string(rc), rc));

  std::thread thread([&] { metrics_thread(h.config); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (h.config.metric_queue.unfinished() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h.config.metric_queue.unfinished(), 0u);
  // The exit bit alone does not end it: workers may still be finishing their runs.
  h.config.request_exit();
  h.config.metric_queue.put(pair("rule3", 1));
  while (h.config.metric_queue.unfinished() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h.config.metric_queue.unfinished(), 0u) << "a result queued after the exit bit";
  h.config.request_drain();
  thread.join();

  const auto messages = h.messages();
  ASSERT_GE(messages.size(), 9u);
  EXPECT_EQ(messages[0].rfind("[INFO] [tid=", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("] Metrics thread started"), std::string::npos) << messages[0];
  std::vector<std::string> keys;
  for (const std::string& m : messages) {
    if (m.rfind("[DEBUG] metric qi=", 0) != 0) continue;
    const auto at = m.find("logquery:rule");
    ASSERT_NE(at, std::string::npos) << m;
    keys.push_back(m.substr(at, 14));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"logquery:rule0", "logquery:rule1", "logquery:rule2",
                                            "logquery:rule3"}));
  EXPECT_EQ(h.sink->lines_with({"[DEBUG]", "metric res="}).size(), 4u);
  EXPECT_TRUE(h.sink->lines_with({"[ERROR]"}).empty());
}

TEST(MetricsThread, WhenDrainingHandlesWhatIsQueuedAndEnds) {
  Value daemon_config = Value::object();
  daemon_config["metrics"] = closed_port_section();
  Harness h(spdlog::level::debug, daemon_config);
  h.config.request_exit();
  h.config.request_drain();
  h.config.metric_queue.put(pair("late", 1));

  metrics_thread(h.config);  // handles the pair, then ends at the empty take

  EXPECT_EQ(h.config.metric_queue.unfinished(), 0u);
  const auto messages = h.messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_NE(messages[0].find("Metrics thread started"), std::string::npos);
  EXPECT_NE(messages[1].find("logquery:late"), std::string::npos) << messages[1];
}

}  // namespace
}  // namespace rookwatchd
