// The registry's text, and what /health decides.
#include "status/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "status/daemon_metrics.h"

namespace rookwatchd::status {
namespace {

// The whole text is compared, so the order matters as well: families appear as they were first
// registered, not by name, and HELP and TYPE stand once above the series that share a name.
TEST(MetricsRegistry, RendersFamiliesInTheExpositionFormat) {
  MetricsRegistry r;
  r.counter("rw_runs_total", "Runs by outcome.", {{"outcome", "ok"}}).inc(3);
  r.counter("rw_runs_total", "Runs by outcome.", {{"outcome", "error"}}).inc();
  r.gauge("rw_last_seconds", "A \\ back\nslash.").set(1.5);
  // The function supplies the sample when the text is rendered, so no set call is needed.
  r.gauge_function("rw_queue_length", "Read at scrape.", [] { return 7.0; }, {{"queue", "work"}});
  // Buckets are cumulative. 0.05 and 0.1 fall under 0.1, giving 2; 0.5 raises the bucket for 1 to
  // 3; 5 is above both bounds and counts only in +Inf, giving 4. The sum is 0.05 + 0.1 + 0.5 + 5 =
  // 5.65.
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
  // Only the quote, the backslash and the newline are escaped. Braces, commas, equals signs and
  // non-ASCII letters pass unchanged, since they are harmless inside the quotes.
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
  // Large whole numbers, such as a time in seconds, are written out in full and not in exponent
  // form, which would drop digits.
  EXPECT_EQ(sample_value_text(1781625600), "1781625600");
}

TEST(MetricsRegistry, SameNameAndLabelsIsTheSameSeriesAndAnotherTypeIsRefused) {
  MetricsRegistry r;
  r.counter("rw_x_total", "X.", {{"rc", "1"}}).inc();
  r.counter("rw_x_total", "X.", {{"rc", "1"}}).inc();
  // Asking again with the same name and labels returns the existing counter, so the two increments
  // above add up to 2 and this third request does not reset it.
  EXPECT_EQ(r.counter("rw_x_total", "X.", {{"rc", "1"}}).value(), 2);
  // The type belongs to the name and not to the single series: the request is refused although its
  // labels differ from those of the counter.
  EXPECT_THROW(r.gauge("rw_x_total", "X."), std::logic_error);
}

TEST(MetricsRegistry, CountsFromManyThreadsWhileScraped) {
  MetricsRegistry r;
  // Both references are taken once and used by the threads while the registry is being rendered,
  // so rendering must not move or replace the metrics.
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
  // Scrapes from this thread while the others may still be counting. The text is thrown away; what
  // matters is that rendering neither disturbs the counts nor races with them.
  for (int i = 0; i < 50; ++i) (void)r.render();
  // The totals are exact only once the writers have ended, so the joins come before the checks.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 40000);
  // The last cumulative bucket is +Inf and so holds the number of observations, 4 * 10000.
  EXPECT_EQ(h.snapshot().cumulative.back(), 40000u);
  // 0.5 is exact in binary, so 40000 additions give exactly 20000 and plain equality works.
  EXPECT_EQ(h.snapshot().sum, 20000);
}

TEST(DaemonMetrics, ResultsAreCountedByRc) {
  DaemonMetrics m;
  m.result(Value{{"rc", 2}});
  // 2 and 2.0 are counted under the same label, rc="2". Text such as "x" is no return code and
  // goes to rc="none" instead of creating a series of its own.
  m.result(Value{{"rc", 2.0}});
  m.result(Value{{"rc", "x"}});
  const std::string text = m.registry.render();
  EXPECT_NE(text.find("rookwatchd_results_total{rc=\"2\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rookwatchd_results_total{rc=\"none\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("rookwatchd_build_info{version=\"") + kBuildVersion + "\"} 1\n"),
            std::string::npos);
}

// Started at 1000, check interval 10 s: two periods are 20 s. A healthy base (a pass
// and a run 5 s ago, both stores answering) that each case changes.
HealthInputs healthy_at(double now) {
  HealthInputs in;
  in.now = now;
  in.started = 1000;
  in.check_interval = 10;
  in.last_pass_end = now - 5;
  in.enabled_rules = 3;
  in.runs_due_since = 1001;
  in.last_run_end = now - 5;
  // The third number is when the current run of failures began, 0 when there is none; the failure
  // cases below count their seconds from it.
  in.check_store = {now - 5, 0, 0};
  in.state_store = {now - 5, 0, 0};
  return in;
}

// Times are compared strictly: with an interval of 10 seconds an age of 20 is still healthy and 21
// is not. Most of the conditions are therefore tried on both sides of that line.
TEST(Health, NamesEveryReasonThatHoldsWithTwoIntervalsAsTheBoundary) {
  struct Case {
    const char* what;
    // Applied to a healthy base, so a case states only what differs and a reason it does not
    // expect points to that difference.
    std::function<void(HealthInputs&)> change;
    double now;
    std::vector<HealthReason> reasons;  // in the order /health names them
    const char* text;                   // a part of the answer; null when healthy
  };
  using R = HealthReason;
  // A zero time means that the event has not happened, and the age is then counted from the start
  // at 1000. The three cases using this give 15, 20 and 21 seconds, and only the last is a
  // problem.
  const auto fresh = [](HealthInputs& in) {  // nothing has happened since the start
    in.last_pass_end = in.last_run_end = in.runs_due_since = in.enabled_rules = 0;
    in.check_store = in.state_store = {};
  };
  const std::vector<Case> cases = {
      {"healthy", [](HealthInputs&) {}, 5000, {}, nullptr},
      // No pass, and the alert loop (the reasons /health always had).
      {"starting, within the grace", fresh, 1015, {}, nullptr},
      {"starting, exactly two intervals", fresh, 1020, {}, nullptr},
      {"no pass after the grace", fresh, 1021, {R::kNoPass}, "no pass has read the check store"},
      {"recent pass", [](HealthInputs& in) { in.last_pass_end = 1085; }, 1100, {}, nullptr},
      {"pass exactly two intervals ago",
       [](HealthInputs& in) { in.last_pass_end = 1080; },
       1100,
       {},
       nullptr},
      {"pass too old",
       [](HealthInputs& in) { in.last_pass_end = 1079; },
       1100,
       {R::kNoPass},
       "the last pass that read the check store finished 21 seconds ago (more than two check "
       "intervals, 20 seconds)"},
      {"alert queue moving",
       [](HealthInputs& in) {
         // The alert loop has a longer limit than two intervals: here 50 seconds without a handled
         // alert are healthy, while 150 and, counted from the start, 130 seconds are not.
         in.alert_queue_length = 5;
         in.last_alert_handled = 1250;
       },
       1300,
       {},
       nullptr},
      {"alert queue stuck",
       [](HealthInputs& in) {
         in.alert_queue_length = 5;
         in.last_alert_handled = 1150;
       },
       1300,
       {R::kAlertLoopStalled},
       "alert loop stalled: 5 alerts queued and none taken for 150"},
      {"alert queue stuck since the start",
       [](HealthInputs& in) { in.alert_queue_length = 1; },
       1130,
       {R::kAlertLoopStalled},
       "alert loop stalled"},
      {"empty alert queue, no alert for long",
       [](HealthInputs& in) { in.last_alert_handled = 1100; },
       5000,
       {},
       nullptr},
      // Rule runs.
      {"runs ended exactly two intervals ago",
       [](HealthInputs& in) { in.last_run_end = 1080; },
       1100,
       {},
       nullptr},
      {"no run ended for more than two intervals",
       [](HealthInputs& in) { in.last_run_end = 1079; },
       1100,
       {R::kRunsStalled},
       "rule runs stalled: no rule run has ended for 21 seconds with 3 enabled rules to run "
       "(more than two check intervals, 20 seconds)"},
      {"no enabled rule: nothing has to end",
       [](HealthInputs& in) {
         // With no rule enabled, a missing run is no problem, however long ago the start was.
         in.enabled_rules = 0;
         in.last_run_end = 0;
       },
       5000,
       {},
       nullptr},
      {"no run yet, counted from the start",
       [](HealthInputs& in) {
         in.last_run_end = 0;
         in.runs_due_since = 1002;
       },
       1020,
       {},
       nullptr},
      {"no run since the start",
       [](HealthInputs& in) { in.last_run_end = in.runs_due_since = 0; },
       1021,
       {R::kRunsStalled},
       "no rule run has ended for 21 seconds"},
      {"rules enabled lately: counted from the pass that found them",
       [](HealthInputs& in) {
         // The later of the two times counts. The last run is 3900 seconds old, but runs have been
         // due only since 4990, which makes 10 seconds.
         in.last_run_end = 1100;
         in.runs_due_since = 4990;
         in.enabled_rules = 1;
       },
       5000,
       {},
       nullptr},
      {"rules enabled lately, no run since",
       [](HealthInputs& in) {
         in.last_run_end = 1100;
         // 5000 - 4979 = 21, one second past the limit. The count of one also checks the singular
         // "rule" in the text.
         in.runs_due_since = 4979;
         in.enabled_rules = 1;
       },
       5000,
       {R::kRunsStalled},
       "for 21 seconds with 1 enabled rule to run"},
      // The stores.
      {"state store failing for exactly two intervals",
       [](HealthInputs& in) {
         // Failing since 1080 makes exactly 20 seconds. Counting from the last answer at 1050
         // would give 50 and report the store wrongly.
         in.state_store = {1050, 1099, 1080};
       },
       1100,
       {},
       nullptr},
      {"state store failing for longer",
       [](HealthInputs& in) {
         in.state_store = {1050, 1099, 1079};
       },
       1100,
       {R::kStateStoreDown},
       "state store down: every command failed for 21 seconds (more than two check intervals, "
       "20 seconds)"},
      {"state store answered after failing",
       [](HealthInputs& in) {
         // An answer newer than the last failure ends the run of failures, so its start is back at
         // 0.
         in.state_store = {1099, 1098, 0};
       },
       1100,
       {},
       nullptr},
      {"state store never answered since the start",
       [](HealthInputs& in) {
         // A store that never answered is still measured from its first failure: 1100 - 1001 = 99
         // seconds, not 100 from the start.
         in.state_store = {0, 1090, 1001};
       },
       1100,
       {R::kStateStoreDown},
       "state store down: every command failed for 99 seconds"},
      {"check store failing",
       [](HealthInputs& in) {
         // The base still has a pass that ended 5 seconds ago, so the failing check store is named
         // alone, without kNoPass.
         in.check_store = {1010, 1095, 1030};
       },
       1100,
       {R::kCheckStoreDown},
       "check store down: every command failed for 70 seconds"},
      // The alert spool.
      {"spool waiting exactly two intervals",
       [](HealthInputs& in) {
         in.alert_spool_length = 4;
         // The wait counts from the later of two times, when the spool last filled and when an
         // alert was last delivered. Here that is 1080, not 1010, so 20 seconds.
         in.alert_spool_since = 1080;
         in.last_alert_delivered = 1010;
       },
       1100,
       {},
       nullptr},
      {"spool waiting longer, none delivered",
       [](HealthInputs& in) {
         in.alert_spool_length = 4;
         in.alert_spool_since = 1079;
         in.last_alert_delivered = 1010;
       },
       1100,
       {R::kAlertsUndelivered},
       "alerts undelivered: 4 alerts waiting in the spool and none delivered for 21 seconds "
       "(more than two check intervals, 20 seconds)"},
      {"spool long, but alerts still go out",
       [](HealthInputs& in) {
         in.alert_spool_length = 40;
         in.alert_spool_since = 1010;
         // A spool that has not been empty for 90 seconds is healthy as long as deliveries
         // continue; the last one was 5 seconds ago.
         in.last_alert_delivered = 1095;
       },
       1100,
       {},
       nullptr},
      {"empty spool after an old delivery",
       [](HealthInputs& in) { in.last_alert_delivered = 1010; },
       5000,
       {},
       nullptr},
      {"one alert spooled since the start",
       [](HealthInputs& in) { in.alert_spool_length = 1; },
       1030,
       {R::kAlertsUndelivered},
       "1 alert waiting in the spool and none delivered for 30 seconds"},
      // Several at once: every one, in order, on one line.
      {"a frozen state store behind a dead receiver",
       [](HealthInputs& in) {
         // Three ages from 1100: 38 for the store since 1062, 30 for the runs since 1070 and 35
         // for the spool since 1065. The answer keeps its fixed order of reasons and does not sort
         // by age.
         in.last_run_end = 1070;
         in.state_store = {1060, 1095, 1062};
         in.alert_spool_length = 2;
         in.alert_spool_since = 1065;
       },
       1100,
       {R::kStateStoreDown, R::kRunsStalled, R::kAlertsUndelivered},
       "state store down: every command failed for 38 seconds (more than two check intervals, 20 "
       "seconds); rule runs stalled: no rule run has ended for 30 seconds with 3 enabled rules to "
       "run (more than two check intervals, 20 seconds); alerts undelivered: 2 alerts waiting in "
       "the spool and none delivered for 35 seconds (more than two check intervals, 20 seconds)"},
  };
  for (const Case& c : cases) {
    HealthInputs in = healthy_at(c.now);
    c.change(in);
    std::vector<HealthReason> reasons;
    for (const HealthProblem& p : health_problems(in)) reasons.push_back(p.reason);
    // Compares the complete list, so a reason too many fails as well; the text below is only
    // searched for a part.
    EXPECT_EQ(reasons, c.reasons) << c.what;
    const auto problem = health_problem(in);
    if (c.text == nullptr) {
      EXPECT_FALSE(problem) << c.what << ": " << *problem;
    } else {
      // An assertion rather than an expectation, because the next line dereferences the answer. A
      // failure here ends the test and the remaining cases do not run.
      ASSERT_TRUE(problem) << c.what;
      EXPECT_NE(problem->find(c.text), std::string::npos) << c.what << ": " << *problem;
      EXPECT_EQ(problem->find('\n'), std::string::npos) << c.what;
    }
  }
}

// What the threads note becomes the inputs: runs are due from the first pass that found
// an enabled rule, and the spool waits from when it last became non-empty.
TEST(Health, InputsFollowPassesRunsAndTheSpool) {
  DaemonMetrics m;
  // The object sets its own start time, so the times below are offsets from it.
  const double t = m.started;
  // Takes the inputs anew at each call, so a check sees what was noted just before it.
  const auto in = [&] { return m.health_inputs(t + 100, 10, 0); };
  // The last argument is the number of enabled rules. A pass that finds none leaves runs_due_since
  // at 0.
  m.pass_finished(t + 1, 0.1, 0, 0, 0);
  EXPECT_EQ(in().runs_due_since, 0);
  m.pass_finished(t + 11, 0.1, 2, 0, 3);
  // A further pass with rules enabled must not move the time, or frequent passes would keep a
  // stalled runner looking healthy.
  m.pass_finished(t + 21, 0.1, 1, 0, 3);
  EXPECT_EQ(in().runs_due_since, t + 11);
  EXPECT_EQ(in().enabled_rules, 3);
  // Finding no rules clears the time, so the next pass that finds one starts the count afresh at t
  // + 41 instead of t + 11.
  m.pass_finished(t + 31, 0.1, 0, 0, 0);
  m.pass_finished(t + 41, 0.1, 1, 0, 1);
  EXPECT_EQ(in().runs_due_since, t + 41);
  m.rule_run(RunOutcome::kTimeout);
  // rule_run takes no time from the caller, so only a lower bound can be checked. A run that timed
  // out counts as ended too.
  EXPECT_GE(in().last_run_end, t);

  m.alert_spool(t + 50, 0, false);
  EXPECT_EQ(in().alert_spool_since, 0);
  m.alert_spool(t + 51, 3, false);
  // A delivery that shortens the spool without emptying it updates the delivery time, but the wait
  // still dates from t + 51.
  m.alert_spool(t + 55, 2, true);
  EXPECT_EQ(in().alert_spool_since, t + 51);
  EXPECT_EQ(in().last_alert_delivered, t + 55);
  EXPECT_EQ(in().alert_spool_length, 2);
  m.alert_spool(t + 56, 0, true);
  // The spool was emptied at t + 56, so this alert begins a new wait at t + 60.
  m.alert_spool(t + 60, 1, false);
  EXPECT_EQ(in().alert_spool_since, t + 60);

  // Outcomes are kept per store: a failure of the state store leaves the check store's at 0.
  m.state_store_outcomes->failed_at(t + 70);
  EXPECT_EQ(in().state_store.failing_since, t + 70);
  EXPECT_EQ(in().check_store.failing_since, 0);
}

}  // namespace
}  // namespace rookwatchd::status
