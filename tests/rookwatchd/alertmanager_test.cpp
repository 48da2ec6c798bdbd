/*
 * Pins down what is sent to Alertmanager for a rule result, and what happens when delivery fails
 * or must be repeated. The payload tests pass a ResultPair, a fixed result time and a chosen
 * current time to alertmanager_alerts, so their timestamps do not depend on the real clock. The
 * queue test drives a client whose connection is refused and reads the log through a capturing
 * sink. The resend tests note changes and ask what is due later, so the order of their calls is
 * part of each scenario. The last group takes the 'alertmanager' section through validate_config
 * and alertmanager_options.
 */
#include "delivery/alertmanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "corvane/corvane_client.h"
#include "free_port.h"
#include "log_capture.h"
#include "rookwatchd/config.h"

namespace rookwatchd {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-16T15:57:11Z
const system_clock::time_point kResultTime = system_clock::from_time_t(1797436631);

// The key is fixed, so "logquery:disk" is both the expected "rule" label and the last fallback for
// the alertname in the tests below.
ResultPair pair_of(Value rule, Value record) {
  return ResultPair{WorkItem{"logquery:disk", std::move(rule)}, std::move(record)};
}

// The alerts of a list by severity.
Value by_severity(const Value& alerts, const std::string& severity) {
  for (const Value& a : alerts) {
    if (a["labels"]["severity"] == severity) return a;
  }
  // A null Value lets the caller tell a missing severity from a found one with is_object().
  return Value();
}

struct PayloadCase {
  const char* label;
  // Passed both inside the record and as the separate argument of alertmanager_alerts, so the two
  // agree in this table.
  long long rc;
  const char* firing;  // the severity that fires; null: none
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.label; }

class AlertmanagerPayload : public ::testing::TestWithParam<PayloadCase> {};

// Each result yields one alert for each of the three severities. The one matching the return code
// fires and the others are sent as resolved, which ends an alert left over from an earlier state
// of the same object.
TEST_P(AlertmanagerPayload, FiresOneSeverityAndResolvesTheOthers) {
  const PayloadCase& c = GetParam();
  const Value record = {{"alert_hostname", "web1"},
                        {"alert_object", "/var"},
                        {"rc", c.rc},
                        {"rc_text", "disk at 97%"}};
  // Three seconds after the result, so an endsAt taken from the current time (15:57:14) can be
  // told from one taken from the result time (15:57:11).
  const auto now = kResultTime + seconds(3);
  const Value alerts =
      alertmanager_alerts(pair_of({{"name", "Disk full"}}, record), c.rc, kResultTime, now);
  ASSERT_EQ(alerts.size(), 3U) << alerts.dump();
  for (const char* severity : {"warning", "critical", "error"}) {
    const Value a = by_severity(alerts, severity);
    ASSERT_TRUE(a.is_object()) << severity << " missing: " << alerts.dump();
    // The whole label set is compared, so an extra label fails as well. Alertmanager identifies an
    // alert by its labels, and a resolution with a different set would not end the alert that
    // fired.
    const Value labels = {{"alertname", "Disk full"},
                          {"rule", "logquery:disk"},
                          {"host", "web1"},
                          {"object", "/var"},
                          {"severity", severity}};
    EXPECT_EQ(a["labels"], labels);
    EXPECT_EQ(a["annotations"], Value({{"summary", "disk at 97%"}}));
    EXPECT_EQ(a["startsAt"], "2026-12-16T15:57:11.000Z");
    // The null test has to come first, since a std::string cannot be built from a null pointer.
    // Building the string also makes this a comparison of text, not of addresses.
    const bool fires = c.firing != nullptr && std::string(c.firing) == severity;
    // Resolved means endsAt now; a warning or critical fires for the horizon; an error
    // is left to Alertmanager's resolve_timeout, as it comes again at every pass.
    if (!fires) {
      EXPECT_EQ(a["endsAt"], "2026-12-16T15:57:14.000Z") << severity;
    } else if (c.rc == 1 || c.rc == 2) {
      // Seven days after the result time. Counted from the current time it would end in 15:57:14,
      // so this also fixes where the horizon starts.
      EXPECT_EQ(a["endsAt"], "2026-12-23T15:57:11.000Z") << severity;
    } else {
      EXPECT_FALSE(a.contains("endsAt")) << a.dump();
    }
  }
  if (c.firing != nullptr) {
    // The firing alert stands first in the list. The tests below that read alerts[0] rely on this
    // order.
    EXPECT_EQ(alerts[0]["labels"]["severity"], c.firing);
  }
}

// 0, 1 and 2 have meanings of their own. The samples 3, 504 and -1 show that codes above and below
// that range are treated as errors.
INSTANTIATE_TEST_SUITE_P(Table, AlertmanagerPayload,
                         ::testing::Values(PayloadCase{"rc0_resolves_all", 0, nullptr},
                                           PayloadCase{"rc1_warning", 1, "warning"},
                                           PayloadCase{"rc2_critical", 2, "critical"},
                                           PayloadCase{"rc3_error", 3, "error"},
                                           PayloadCase{"rc504_error", 504, "error"},
                                           PayloadCase{"rc_negative_error", -1, "error"}));

TEST(AlertmanagerPayload, NonTextHostAndObjectGoAsTheReceiverShowsThem) {
  // Label and annotation values go out as text: the numbers 17 and 2.5 become "17" and "2.5", and
  // a JSON null becomes "None".
  const Value record = {
      {"alert_hostname", 17}, {"alert_object", 2.5}, {"rc", 2}, {"rc_text", nullptr}};
  const Value alerts =
      alertmanager_alerts(pair_of({{"name", "n"}}, record), 2, kResultTime, kResultTime);
  EXPECT_EQ(alerts[0]["labels"]["host"], "17");
  EXPECT_EQ(alerts[0]["labels"]["object"], "2.5");
  EXPECT_EQ(alerts[0]["annotations"]["summary"], "None");
  // A record without host or object (never tracked) still gets label values.
  const Value bare =
      alertmanager_alerts(pair_of({{"name", "n"}}, {{"rc", 2}}), 2, kResultTime, kResultTime);
  EXPECT_EQ(bare[0]["labels"]["host"], "None");
  EXPECT_EQ(bare[0]["labels"]["object"], "None");
}

TEST(AlertmanagerPayload, AlertnameFallsBackToTheRecordThenTheKey) {
  // Carries a rule_name, which is the second choice after the definition's own name. The rows with
  // a record of only "rc" leave nothing but the work item's key.
  const Value record = {{"alert_hostname", "h"}, {"rc", 500}, {"rule_name", "From record"}};
  struct Case {
    Value rule;
    Value record;
    const char* alertname;
  };
  // The order of choice is the definition's name, the record's rule_name, then the key. An empty
  // name counts as no name, and a null definition is handled like an empty object.
  const std::vector<Case> cases = {
      {{{"name", "Own name"}}, record, "Own name"},
      {Value::object(), record, "From record"},
      {Value(), record, "From record"},                  // expiry items carry no definition
      {{{"name", ""}}, {{"rc", 500}}, "logquery:disk"},  // error results have no rule_name
      {Value::object(), {{"rc", 500}}, "logquery:disk"},
  };
  for (const Case& c : cases) {
    const Value alerts =
        alertmanager_alerts(pair_of(c.rule, c.record), 500, kResultTime, kResultTime);
    EXPECT_EQ(alerts[0]["labels"]["alertname"], c.alertname) << c.rule.dump();
  }
}

TEST(AlertmanagerPayload, EndsAtIsNeverBeforeStartsAt) {
  // A wall clock stepped back between the result and the send must not make Alertmanager
  // refuse the batch ("start time must be before end time").
  const Value alerts = alertmanager_alerts(pair_of({{"name", "n"}}, {{"rc", 0}}), 0, kResultTime,
                                           kResultTime - seconds(30));
  // With rc 0 all three alerts are resolutions. The send time is 15:56:41, half a minute before
  // startsAt, so endsAt is raised to 15:57:11 and the two are equal.
  for (const Value& a : alerts) EXPECT_EQ(a["endsAt"], a["startsAt"]);
}

// Milliseconds are padded to three digits, so 7 ms is written as .007, and whole seconds still
// carry .000. The last value falls on a leap day.
TEST(Rfc3339, UtcWithMilliseconds) {
  EXPECT_EQ(rfc3339(system_clock::from_time_t(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339(kResultTime + std::chrono::milliseconds(7)), "2026-12-16T15:57:11.007Z");
  EXPECT_EQ(rfc3339(system_clock::from_time_t(951782400)), "2000-02-29T00:00:00.000Z");
}

TEST(AlertmanagerUrl, UserInformationIsLeftOut) {
  // User information ends at the last "@" before the path, so the password "p@ss" goes completely.
  // An "@" inside the path belongs to the path and stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://am:9093", "http://am:9093"},
      {"http://bob:s3cret@am:9093/x", "http://am:9093/x"},
      {"https://bob:p@ss@am", "https://am"},
      {"http://am/path@with-at", "http://am/path@with-at"},
  };
  for (const auto& [url, printable] : cases) {
    EXPECT_EQ(printable_url(url), printable);
  }
}

// ---------------------------------------------------------------------------------
// The client's queue while Alertmanager cannot be reached

// A long run of drops names its first 10 and counts the others, once the run ends.
TEST(AlertmanagerClientQueue, NamesTheFirstTenDropsOfARunAndCountsTheRest) {
  auto sink = std::make_shared<testing::CapturingSink>();
  AlertmanagerOptions options;
  // The test counts on nothing listening on this port, so that the first send is refused.
  options.url = "http://127.0.0.1:" + std::to_string(testing::free_port());
  options.timeout = std::chrono::milliseconds(2000);
  options.spool_max = 3;
  // Longer than the test can run, so the periodic summary cannot appear and the only summary comes
  // from end_drop_run.
  options.drop_summary_every = std::chrono::hours(1);
  options.logger = make_logger(spdlog::level::debug, sink);
  AlertmanagerClient client(options);
  const Value list = Value::array({Value{{"labels", {{"rule", "logquery:disk"}}}}});
  // Queued before the first attempt, so that run_due has something to send and fail with. The list
  // stays in the queue after the failure.
  client.add(list);
  client.run_due();  // refused: the queue is held from now on
  ASSERT_EQ(sink->lines_with({"Alertmanager delivery to ", " failed: "}).size(), 1u);
  for (int i = 0; i < 27; ++i) client.add(list);
  // The held list and the 27 added ones make 28. The queue keeps three, so 25 are dropped: ten are
  // named one by one and 15 are left for the summary.
  EXPECT_EQ(client.dropped(), 25u);
  EXPECT_EQ(client.waiting(), 3u);
  EXPECT_EQ(sink->lines_with({"[ERROR]", "Alertmanager queue full (3 alerts): dropped the oldest"})
                .size(),
            10u);
  client.run_due();  // still backing off; an hour has not passed
  EXPECT_TRUE(sink->lines_with({"more alerts dropped"}).empty());
  // Closes the run without a delivery, which is what makes the summary line appear here. Its 15
  // counts the drops not named, its 25 the whole run.
  client.end_drop_run();
  EXPECT_EQ(sink->lines_with({"[ERROR]",
                              "- ... and 15 more alerts dropped from the full "
                              "Alertmanager queue; 25 dropped since the last delivery"})
                .size(),
            1u);
}

// ---------------------------------------------------------------------------------
// What is sent again: firing alerts, and resolutions for 15 minutes

class AlertmanagerResend : public ::testing::Test {
 protected:
  using Steady = AlertmanagerResends::Clock;

  // The lists of one object's alert with `rc`, noted `at` after the start.
  void change(const std::string& host, long long rc, std::chrono::seconds at) {
    // The steady and the wall clock move by the same offset from their own starting points, so a
    // test needs to give just one time for both.
    const Value record = {{"alert_hostname", host}, {"alert_object", "/var"}, {"rc", rc}};
    resends.note(alertmanager_alerts(pair_of({{"name", "n"}}, record), rc, kResultTime + at,
                                     kResultTime + at),
                 start + at, kResultTime + at);
  }
  // What a resend `at` after the start sends: "<host> <severity> firing|resolved" each.
  std::vector<std::string> due(std::chrono::seconds at) {
    std::vector<std::string> out;
    // Asking is not a pure query: due() also forgets resolutions that have grown too old, so calls
    // must be made in rising order of time.
    for (const Value& list : resends.due(start + at, kResultTime + at)) {
      for (const Value& a : list) {
        const bool fires = alertmanager_fires(a, kResultTime + at);
        out.push_back(a["labels"]["host"].get<std::string>() + " " +
                      a["labels"]["severity"].get<std::string>() +
                      (fires ? " firing" : " resolved"));
        if (fires) {
          // A firing alert is sent again with a new endsAt, a full horizon from the resend and not
          // from the original result. Otherwise an alert that goes on for longer than the horizon
          // would end by itself.
          EXPECT_EQ(a["endsAt"], rfc3339(kResultTime + at + kAlertmanagerFiringHorizon));
        }
      }
      EXPECT_FALSE(list.empty());
    }
    return out;
  }

  using Sent = std::vector<std::string>;
  // Just a base for offsets. Nothing sleeps, so a quarter of an hour is tested at once.
  const Steady::time_point start = Steady::now();
  AlertmanagerResends resends;
};

TEST_F(AlertmanagerResend, AResolutionGoesAgainAtEveryResendForFifteenMinutes) {
  change("web1", 1, seconds(0));
  EXPECT_EQ(due(seconds(60)), Sent{"web1 warning firing"});
  change("web1", 0, seconds(90));
  EXPECT_EQ(resends.firing(), 0U);
  EXPECT_EQ(resends.resolved(), 1U);  // the warning that fired, not the severities that never did
  // The wall time given here lies before the resolution was made, and both timestamps still come
  // back as 15:58:41. A resolution is therefore repeated as stored, not stamped anew.
  const Value resolution = resends.due(start + seconds(100), kResultTime)[0][0];
  EXPECT_EQ(resolution["endsAt"], "2026-12-16T15:58:41.000Z");  // as first sent, 90 s in
  EXPECT_EQ(resolution["startsAt"], "2026-12-16T15:58:41.000Z");
  for (int minute = 2; minute <= 16; ++minute) {
    // The age counts from the change at 90 s, not from the first firing. Minute 16 is 960 s, which
    // gives an age of 870 s and is still inside the fifteen minutes.
    const bool within = seconds(minute * 60) - seconds(90) < kAlertmanagerResolvedResend;
    EXPECT_EQ(due(seconds(minute * 60)), within ? Sent{"web1 warning resolved"} : Sent{})
        << "minute " << minute;
  }
  // The limit is exclusive: one second before it the resolution is sent, and at the limit itself
  // it is gone.
  EXPECT_EQ(due(seconds(90) + kAlertmanagerResolvedResend - seconds(1)),
            Sent{"web1 warning resolved"});
  EXPECT_EQ(due(seconds(90) + kAlertmanagerResolvedResend), Sent{});
  EXPECT_EQ(resends.resolved(), 0U);  // forgotten
  EXPECT_EQ(due(seconds(17 * 60)), Sent{});
}

// The steps share one AlertmanagerResends, so each expectation depends on the steps before it.
// Firing alerts come before resolutions, and each group is sorted by labels.
TEST_F(AlertmanagerResend, WhatFiresAndWhatResolvesFollowsEachChange) {
  struct Step {
    const char* host;
    long long rc;
    Sent sent;  // by the resend a second later, objects in label order
  };
  // An error is not repeated while it fires, but it is remembered, which is why "b error resolved"
  // appears once b returns to 0. Host c never fired, so its resolutions are not kept.
  const std::vector<Step> steps = {
      {"a", 1, {"a warning firing"}},
      // Turned critical: the warning's resolution goes with the critical alert.
      {"a", 2, {"a critical firing", "a warning resolved"}},
      {"b", 3, {"a critical firing", "a warning resolved"}},  // an error is raised by every pass
      {"a", 0, {"a critical resolved", "a warning resolved"}},
      // Firing again forgets its resolution, which would end the new alert.
      {"a", 1, {"a warning firing", "a critical resolved"}},
      {"b", 0, {"a warning firing", "a critical resolved", "b error resolved"}},
      {"c", 0, {"a warning firing", "a critical resolved", "b error resolved"}},  // never fired
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Ten seconds apart, the last step is asked at 61 s, well inside the fifteen minutes, so no
    // resolution expires during the table.
    const auto at = seconds(10 * static_cast<long long>(i));
    change(steps[i].host, steps[i].rc, at);
    EXPECT_EQ(due(at + seconds(1)), steps[i].sent) << "step " << i;
  }
}

TEST(AlertmanagerFires, AResolutionIsToldFromAFiringAlertWhateverTheClockDid) {
  const Value record = {{"alert_hostname", "h"}, {"rc", 2}};
  // The result an hour in the future (a clock stepped back since): its resolutions end
  // then, still resolutions.
  const Value alerts = alertmanager_alerts(pair_of({{"name", "n"}}, record), 2,
                                           kResultTime + std::chrono::hours(1), kResultTime);
  EXPECT_TRUE(alertmanager_fires(by_severity(alerts, "critical"), kResultTime));
  // This warning's endsAt is an hour ahead of the current time, so comparing endsAt with the clock
  // alone would take it for a firing alert.
  EXPECT_FALSE(alertmanager_fires(by_severity(alerts, "warning"), kResultTime));
  const Value error =
      alertmanager_alerts(pair_of({{"name", "n"}}, {{"rc", 500}}), 500, kResultTime, kResultTime);
  // An error alert has no endsAt, and a missing one counts as firing.
  EXPECT_TRUE(alertmanager_fires(by_severity(error, "error"), kResultTime));
}

// ---------------------------------------------------------------------------------
// Configuration

Value document_with(const Value& alertmanager) {
  Value doc = Value::parse(R"({
    "check_store": {"host": "127.0.0.1", "prefix": "rw"},
    "state_store": {"host": "127.0.0.1", "prefix": "st"},
    "alerting": {"host": "alerts", "ssl_cert": "c.pem", "ssl_key": "k.pem", "spool_max": 7},
    "metrics": {"host": "influx", "port": 8086, "dbname": "db", "write_uri": "/write"},
    "elasticsearch": {"hostname": "es", "timestamp_field": "@timestamp"}
  })");
  // Assigned as given, even when it is not an object, so that the tests can pass malformed
  // sections.
  doc["alertmanager"] = alertmanager;
  return doc;
}

TEST(AlertmanagerConfig, RejectsNamingTheMemberWithoutThePassword) {
  // Each row pairs a section with a piece of the expected message. "hunter2" marks the passwords,
  // and the rows with a URL that holds one expect the URL to be shown without its user
  // information.
  const std::vector<std::pair<Value, const char*>> cases = {
      {"http://am:9093", "'alertmanager' must be a JSON object"},
      {Value::object(), "'alertmanager.url' is missing"},
      {{{"url", 9093}}, "'alertmanager.url' must be text"},
      {{{"url", "am:9093"}}, "'alertmanager.url' must be an http or https URL"},
      {{{"url", "ftp://u:hunter2@am"}}, "not 'ftp://am'"},
      {{{"url", "http://u:hunter2@am /x"}}, "'http://am /x' must not hold blanks"},
      {{{"url", "http://am"}, {"username", "u"}}, "go together"},
      {{{"url", "http://am"}, {"password", "hunter2"}}, "go together"},
      {{{"url", "http://am"}, {"username", "u"}, {"password", 5}},
       "'alertmanager.password' must be text"},
      {{{"url", "http://am"}, {"timeout", 0}}, "'alertmanager.timeout'"},
      {{{"url", "http://am"}, {"timeout", "10"}}, "'alertmanager.timeout'"},
      {{{"url", "http://am"}, {"timeout", 301}}, "'alertmanager.timeout'"},
      {{{"url", "http://am"}, {"resend_interval", 0}}, "'alertmanager.resend_interval'"},
      {{{"url", "http://am"}, {"resend_interval", 2.5}}, "'alertmanager.resend_interval'"},
      {{{"url", "http://am"}, {"resend_interval", 3601}}, "'alertmanager.resend_interval'"},
      {{{"url", "http://am"}, {"resend_interval", "60"}}, "'alertmanager.resend_interval'"},
  };
  for (const auto& [section, names] : cases) {
    try {
      validate_config(document_with(section));
      // Records the failure and goes on, so one accepted section does not hide the rows after it.
      ADD_FAILURE() << section.dump() << " accepted";
    } catch (const StartupError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(names), std::string::npos) << message;
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    }
  }
}

TEST(AlertmanagerConfig, AcceptedSectionsGiveTheOptions) {
  // The trailing slash and the fractional timeout are deliberate: the endpoint below must not get
  // a double slash, and 2.5 s must become 2500 ms without rounding.
  const Value doc = document_with({{"url", "https://am.example:9093/"},
                                   {"username", "u"},
                                   {"password", "p"},
                                   {"timeout", 2.5},
                                   {"resend_interval", 5}});
  EXPECT_NO_THROW(validate_config(doc));
  const AlertmanagerOptions o = alertmanager_options(doc, nullptr);
  EXPECT_EQ(o.url, "https://am.example:9093/");
  EXPECT_EQ(o.username, "u");
  EXPECT_EQ(o.password, "p");
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(o.resend_interval, std::chrono::seconds(5));
  EXPECT_EQ(o.spool_max, 7U);  // bounded like the receiver's spool
  AlertmanagerClient client(o);
  EXPECT_EQ(client.endpoint(), "https://am.example:9093/api/v2/alerts");

  Value defaults = document_with({{"url", "http://am"}});
  // The queue bound is taken from the 'alerting' section, so the member has to go from there for
  // the default to show.
  defaults["alerting"].erase("spool_max");
  EXPECT_NO_THROW(validate_config(defaults));
  const AlertmanagerOptions d = alertmanager_options(defaults, nullptr);
  EXPECT_EQ(d.timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(d.resend_interval, kAlertmanagerResendInterval);
  EXPECT_EQ(d.spool_max, kCorvaneSpoolMaxDefault);
  EXPECT_FALSE(d.username);
}

}  // namespace
}  // namespace rookwatchd
