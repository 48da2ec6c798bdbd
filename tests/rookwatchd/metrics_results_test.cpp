// Results and passes written to a real InfluxDB: the lines of one result, what the
// flusher does with a batch InfluxDB refuses and with an InfluxDB that is away for longer
// than the bound allows, and the metrics thread writing what the workers and the
// scheduler hand it, read back with InfluxQL.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "delivery/metrics_loop.h"
#include "influxdb_server.h"

namespace rookwatchd {
namespace {

using Harness = testing::LoggedConfig;
using testing::InfluxdbServer;

Value metrics_section(const InfluxdbServer& server, bool write_results) {
  Value section = Value::object();
  section["host"] = server.host();
  section["port"] = server.port();
  section["dbname"] = "rw";
  section["write_uri"] = "/write";
  section["write_results"] = write_results;
  return section;
}

ResultPair result_pair(const std::string& key, Value result) {
  return ResultPair{WorkItem{key, Value::parse(R"({"name": "n"})")}, std::move(result)};
}

// ---------------------------------------------------------------------------------
// The line of one result

struct ResultLineCase {
  const char* label;
  const char* result;  // JSON
  const char* line;    // without the time stamp; "" when no line is made
};
void PrintTo(const ResultLineCase& c, std::ostream* os) { *os << c.label; }

class ResultLine : public ::testing::TestWithParam<ResultLineCase> {};

TEST_P(ResultLine, TagsAndNumericFieldsOfTheResult) {
  const ResultLineCase& c = GetParam();
  InfluxdbClient client(InfluxdbClientOptions{});
  queue_result(client, result_pair("logquery:disk,full", Value::parse(c.result)));
  if (std::string(c.line).empty()) {
    EXPECT_TRUE(client.queued_metrics().empty());
    return;
  }
  ASSERT_EQ(client.queued_metrics().size(), 1u);
  const std::string& queued = client.queued_metrics()[0];
  EXPECT_EQ(queued.substr(0, queued.rfind(' ')), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ResultLine,
    ::testing::Values(
        ResultLineCase{"bucket",
                       R"({"alert_hostname": "web 01", "alert_object": "/var,x=1", "rc": 2,
                           "elapsed_time": 0.25, "measure": 97, "rc_text": "full",
                           "warning": 80, "critical": 90})",
                       R"(rookwatchd_result,rule=logquery:disk\,full,host=web\ 01,)"
                       R"(object=/var\,x\=1 rc=2,measure=97,elapsed_time=0.25)"},
        ResultLineCase{"failed_search_has_no_measure",
                       R"({"alert_hostname": "rookwatchd", "alert_object": "rookwatchd",
                           "rc": 503, "rc_text": "x", "elapsed_time": 1.5})",
                       "rookwatchd_result,rule=logquery:disk\\,full,host=rookwatchd,"
                       "object=rookwatchd rc=503,elapsed_time=1.5"},
        ResultLineCase{"measure_that_is_not_a_number_left_out",
                       R"({"alert_hostname": "h", "alert_object": 7, "rc": 1,
                           "elapsed_time": 0, "measure": "lots"})",
                       "rookwatchd_result,rule=logquery:disk\\,full,host=h,object=7 "
                       "rc=1,elapsed_time=0"},
        ResultLineCase{
            "empty_host_tag_left_out",
            R"({"alert_hostname": "", "alert_object": "o", "rc": 0,
                           "elapsed_time": 0.5})",
            "rookwatchd_result,rule=logquery:disk\\,full,object=o rc=0,elapsed_time=0.5"},
        ResultLineCase{"no_number_at_all_makes_no_line",
                       R"({"alert_hostname": "h", "alert_object": "o", "rc": "x"})", ""},
        ResultLineCase{"not_a_record", R"(["rc", 1])", ""}),
    [](const ::testing::TestParamInfo<ResultLineCase>& p) { return p.param.label; });

// ---------------------------------------------------------------------------------
// Against the server

class MetricsResultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<InfluxdbServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    server_->start();  // a test may have left it stopped
    ASSERT_EQ(server_->query("DROP DATABASE rw").status, 200);
    ASSERT_EQ(server_->query("CREATE DATABASE rw").status, 200);
  }

  static Value rows(const std::string& select) {
    const InfluxdbServer::Reply reply = server_->query(select, "rw");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Value body = Value::parse(reply.body);
    const Value& result = body.at("results").at(0);
    if (!result.contains("series")) return Value::array();
    return result.at("series").at(0).at("values");
  }
  static long long count(const std::string& measurement, const std::string& field) {
    const Value r = rows("SELECT COUNT(" + field + ") FROM " + measurement);
    return r.empty() ? 0 : r.at(0).at(1).get<long long>();
  }
  static InfluxdbClient client() {
    return InfluxdbClient(metrics_client_options(metrics_section(*server_, true)));
  }

  static std::unique_ptr<InfluxdbServer> server_;
};

std::unique_ptr<InfluxdbServer> MetricsResultsTest::server_;

// A malformed line would be refused again at every flush and hold up every line behind
// it: the batch goes, InfluxDB keeps what it could read, and flushing goes on.
TEST_F(MetricsResultsTest, RefusedBatchIsDroppedAndFlushingGoesOn) {
  Harness h(spdlog::level::info);
  InfluxdbClient c = client();
  MetricsFlusher flusher(h.config, c, 1000);
  c.submit_raw_line("m,t=a v=1 1");
  c.submit_raw_line("m,t=a v=");
  flusher.on_idle(1000);
  EXPECT_TRUE(flusher.enabled());
  EXPECT_TRUE(c.queued_metrics().empty());
  const auto messages = h.messages();
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "[ERROR] Failed to submit measurements! rc=400");
  EXPECT_EQ(messages[1].rfind("[ERROR] InfluxDB refused 2 measurement lines, dropped: ", 0), 0u)
      << messages[1];
  EXPECT_NE(messages[1].find("unable to parse"), std::string::npos) << messages[1];

  c.submit_raw_line("m,t=a v=2 2");
  flusher.on_idle(1005);
  EXPECT_TRUE(c.queued_metrics().empty());
  EXPECT_EQ(count("m", "v"), 2);
}

// InfluxDB away: lines wait up to the bound, the oldest going first, with one line when
// dropping starts; once it is back and the pause is over, what waited arrives and the
// number dropped is logged.
TEST_F(MetricsResultsTest, AwayServerBoundsTheWaitingLinesAndGetsTheNewestOnceBack) {
  Harness h(spdlog::level::info);
  InfluxdbClient c = client();
  MetricsFlusher flusher(h.config, c, 1000);
  server_->stop();
  const std::size_t total = kMetricLinesMax + 250;
  for (std::size_t i = 1; i <= total; ++i) {
    c.queue_measurement("m", Value{{"v", i}}, Value{{"t", "a"}}, static_cast<long long>(i));
    flusher.after_queue(1000);
  }
  EXPECT_FALSE(flusher.enabled()) << "the first full batch failed and paused flushing";
  EXPECT_EQ(c.queued_metrics().size(), kMetricLinesMax);
  EXPECT_EQ(c.queued_metrics().front(), "m,t=a v=251 251");
  EXPECT_EQ(h.sink->lines_with({"lines wait, the oldest are dropped"}).size(), 1u);

  server_->start();
  flusher.on_idle(1000 + METRIC_BACKOFF_SECS + 1);  // the pause is over
  flusher.on_idle(1000 + METRIC_BACKOFF_SECS + 6);  // flushes
  EXPECT_TRUE(c.queued_metrics().empty());
  EXPECT_EQ(count("m", "v"), static_cast<long long>(kMetricLinesMax));
  EXPECT_EQ(rows("SELECT MIN(v) FROM m").at(0).at(1).get<long long>(), 251);
  EXPECT_EQ(h.sink->lines_with({"250 measurement lines were dropped while InfluxDB"}).size(), 1u)
      << ::testing::PrintToString(h.messages());
}

// The thread writes what it is handed: every result, and the pass summaries the
// scheduler leaves, once the queue is idle.
TEST_F(MetricsResultsTest, ThreadWritesResultsAndPasses) {
  Value daemon_config = Value::object();
  daemon_config["metrics"] = metrics_section(*server_, true);
  Harness h(spdlog::level::info, daemon_config);
  ASSERT_TRUE(h.config.write_results());
  for (int rc = 0; rc < 3; ++rc) {
    h.config.metric_queue.put(result_pair(
        "logquery:r" + std::to_string(rc),
        Value::parse(R"({"alert_hostname": "h", "alert_object": "o", "elapsed_time": 0.5, "rc": )" +
                     std::to_string(rc) + "}")));
  }
  PassSummary pass;
  pass.rules_queued = 3;
  pass.fed_to_expiry = 2;
  pass.runs_failed = 1;
  pass.metric_queue = 3;
  pass.seconds = 0.125;
  h.config.pass_queue.put(pass);

  std::thread thread([&] { metrics_thread(h.config); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((count("rookwatchd_result", "rc") < 3 || count("rookwatchd_pass", "seconds") < 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  h.config.request_exit();
  h.config.request_drain();
  thread.join();

  EXPECT_EQ(rows(R"(SELECT rc FROM rookwatchd_result WHERE "rule" = 'logquery:r2')").size(), 1u);
  EXPECT_EQ(count("rookwatchd_result", "rc"), 3);
  const Value passes = rows(
      "SELECT rules_queued, fed_to_expiry, runs_failed, work_queue, alert_queue, metric_queue, "
      "expire_queue, seconds, daemon FROM rookwatchd_pass");
  ASSERT_EQ(passes.size(), 1u) << passes.dump();
  Value fields = passes.at(0);
  fields.erase(0);  // the time
  EXPECT_EQ(fields.at(8).get<std::string>().empty(), false) << "the daemon tag names the machine";
  fields.erase(8);
  EXPECT_EQ(fields.dump(), "[3,2,1,0,0,3,0,0.125]");
  EXPECT_TRUE(h.sink->lines_with({"[ERROR]"}).empty()) << ::testing::PrintToString(h.messages());
}

// Without write_results nothing is queued and the database is never written.
TEST_F(MetricsResultsTest, WithoutTheSwitchNothingIsWritten) {
  Value daemon_config = Value::object();
  daemon_config["metrics"] = metrics_section(*server_, false);
  Harness h(spdlog::level::info, daemon_config);
  h.config.metric_queue.put(result_pair(
      "logquery:r", Value::parse(R"({"alert_hostname": "h", "alert_object": "o", "rc": 1})")));
  std::thread thread([&] { metrics_thread(h.config); });
  while (h.config.metric_queue.unfinished() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  h.config.request_exit();
  h.config.request_drain();
  thread.join();
  EXPECT_TRUE(rows("SHOW MEASUREMENTS").empty());
}

}  // namespace
}  // namespace rookwatchd
