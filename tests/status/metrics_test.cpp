// The registry's text, and what /health decides.
#include "status/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "status/daemon_metrics.h"

namespace rookwatchd::status {
namespace {

// Families appear in the order they were first registered, each with one HELP and one TYPE line,
// even when it holds several series like rw_runs_total.
TEST(MetricsRegistry, RendersFamiliesInTheExpositionFormat) {
  MetricsRegistry r;
  r.counter("rw_runs_total", "Runs by outcome.", {{"outcome", "ok"}}).inc(3);
  r.counter("rw_runs_total", "Runs by outcome.", {{"outcome", "error"}}).inc();
  // The help text holds a real backslash and a real newline. Both are escaped in the output, as a
  // raw newline would break the line-based format.
  r.gauge("rw_last_seconds", "A \\ back\nslash.").set(1.5);
  r.gauge_function("rw_queue_length", "Read at scrape.", [] { return 7.0; }, {{"queue", "work"}});
  // Buckets are cumulative. 0.05 and 0.1 fall under le="0.1", giving 2; 0.5 raises le="1" to 3; 5
  // exceeds both bounds and counts only in +Inf, giving 4. The sum is 0.05 + 0.1 + 0.5 + 5 = 5.65.
  Histogram& h = r.histogram("rw_duration_seconds", "Durations.", {0.1, 1});
  h.observe(0.05);
  h.observe(0.1);  // a bound is inclusive
  h.observe(0.5);
  h.observe(5);
  EXPECT_EQ(r.render(),
            "# HELP rw_runs_total Runs by outcome.\n"
            "# TYPE rw_runs_total counter\n"
            "rw_runs_total{outcome=\"ok\"} 3\n"
            "rw_runs_total{outcome=\"error\"} 1\n"
            "# HELP rw_last_seconds A \\\\ back\\nslash.\n"
            "# TYPE rw_last_seconds gauge\n"
            "rw_last_seconds 1.5\n"
            "# HELP rw_queue_length Read at scrape.\n"
            "# TYPE rw_queue_length gauge\n"
            "rw_queue_length{queue=\"work\"} 7\n"
            "# HELP rw_duration_seconds Durations.\n"
            "# TYPE rw_duration_seconds histogram\n"
            "rw_duration_seconds_bucket{le=\"0.1\"} 2\n"
            "rw_duration_seconds_bucket{le=\"1\"} 3\n"
            "rw_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "rw_duration_seconds_sum 5.65\n"
            "rw_duration_seconds_count 4\n");
}

TEST(MetricsRegistry, EscapesLabelValuesAndSpecialSamples) {
  struct Case {
    std::string value;
    std::string escaped;
  };
  // Only backslash, double quote and newline change; braces, equals signs, commas and UTF-8
  // letters pass through as they are.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"two\nlines", "two\\nlines"},
      {"ünïcode {}=,", "ünïcode {}=,"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_label_value(c.value), c.escaped) << c.value;
  EXPECT_EQ(sample_value_text(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(sample_value_text(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(sample_value_text(std::nan("")), "NaN");
  EXPECT_EQ(sample_value_text(1e-05), "1e-05");
  // A large whole number such as a Unix time is written out in full, not with an exponent.
  EXPECT_EQ(sample_value_text(1781625600), "1781625600");
}

TEST(MetricsRegistry, SameNameAndLabelsIsTheSameSeriesAndAnotherTypeIsRefused) {
  MetricsRegistry r;
  r.counter("rw_x_total", "X.", {{"rc", "1"}}).inc();
  r.counter("rw_x_total", "X.", {{"rc", "1"}}).inc();
  // Asking again with the same name and labels returns the existing counter, so the two increments
  // above add up to 2.
  EXPECT_EQ(r.counter("rw_x_total", "X.", {{"rc", "1"}}).value(), 2);
  // The name is already a counter, and one family can have only one type, so asking for a gauge
  // throws.
  EXPECT_THROW(r.gauge("rw_x_total", "X."), std::logic_error);
}

TEST(MetricsRegistry, CountsFromManyThreadsWhileScraped) {
  MetricsRegistry r;
  // Series are looked up once, before the threads start; the references must stay valid while
  // render runs beside the updates.
  Counter& c = r.counter("rw_n_total", "N.");
  Histogram& h = r.histogram("rw_d_seconds", "D.", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.inc();
        h.observe(0.5);
      }
    });
  }
  for (int i = 0; i < 50; ++i) (void)r.render();
  for (auto& t : threads) t.join();
  // 4 threads times 10000 rounds make 40000. Sums of 0.5 are exact in a double, so the histogram
  // sum can be compared with 20000 directly.
  EXPECT_EQ(c.value(), 40000);
  EXPECT_EQ(h.snapshot().cumulative.back(), 40000u);
  EXPECT_EQ(h.snapshot().sum, 20000);
}

TEST(DaemonMetrics, ResultsAreCountedByRc) {
  DaemonMetrics m;
  m.result(Value{{"rc", 2}});
  // 2.0 counts under the same label as 2, while an rc that is not a number goes to "none".
  m.result(Value{{"rc", 2.0}});
  m.result(Value{{"rc", "x"}});
  const std::string text = m.registry.render();
  EXPECT_NE(text.find("rookwatchd_results_total{rc=\"2\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rookwatchd_results_total{rc=\"none\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("rookwatchd_build_info{version=\"") + kBuildVersion + "\"} 1\n"),
            std::string::npos);
}

// The numbers stand for the current time, the start, the end of the last pass (0 for none), the
// check interval, the alerts queued and the time of the last alert. A pass that ended at 1085 is
// 15 seconds old at 1100 and passes; one from 1079 is 21 seconds old, over the 20 allowed.
TEST(Health, DecidesFromTheLastPassAndTheAlertQueue) {
  struct Case {
    const char* what;
    HealthInputs in;
    const char* reason;  // a part of the reason; null when healthy
  };
  // Started at 1000, check interval 10 s: two periods are 20 s.
  const std::vector<Case> cases = {
      {"starting, within the grace", {1015, 1000, 0, 10, 0, 0}, nullptr},
      {"no pass after the grace", {1021, 1000, 0, 10, 0, 0}, "no pass has read the check store"},
      {"recent pass", {1100, 1000, 1085, 10, 0, 0}, nullptr},
      {"pass too old", {1100, 1000, 1079, 10, 0, 0}, "finished 21 seconds ago"},
      {"queue moving", {1300, 1000, 1295, 10, 5, 1250}, nullptr},
      {"queue stuck", {1300, 1000, 1295, 10, 5, 1150}, "alert loop stalled: 5 alerts queued"},
      {"queue stuck since the start", {1130, 1000, 1125, 10, 1, 0}, "alert loop stalled"},
      {"empty queue, no alert for long", {5000, 1000, 4995, 10, 0, 1100}, nullptr},
  };
  for (const Case& c : cases) {
    const auto problem = health_problem(c.in);
    if (c.reason == nullptr) {
      // The streamed text is evaluated only when the check fails, so an empty optional is not
      // dereferenced here.
      EXPECT_FALSE(problem) << c.what << ": " << *problem;
    } else {
      // ASSERT leaves the test on an empty optional, before the next line dereferences it.
      ASSERT_TRUE(problem) << c.what;
      EXPECT_NE(problem->find(c.reason), std::string::npos) << c.what << ": " << *problem;
    }
  }
}

}  // namespace
}  // namespace rookwatchd::status
