// The whole daemon against documents that the search service makes searchable late:
// with searchdelay longer than the lateness every window counts all of its documents,
// without it the newest are missing; with catch_up the first window after a search
// outage starts where the last successful one ended, so the outage's documents are
// counted once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_stack.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kArrival = 40s;
const char* const kIndex = "events";
const char* const kHosts[] = {"web1", "web2"};

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ISO-8601 UTC text of `t` with milliseconds, as a shipper stamps documents.
std::string iso(double t) {
  const auto whole = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const int millis = static_cast<int>(std::lround((t - static_cast<double>(whole)) * 1000)) % 1000;
  return std::string(buf) + "." + (millis < 100 ? (millis < 10 ? "00" : "0") : "") +
         std::to_string(millis) + "Z";
}

// "%Y-%m-%dT%H:%M:%SZ" as the daemon sends it, in seconds since the epoch.
double epoch_of(const std::string& text) {
  std::tm tm{};
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) {
    ADD_FAILURE() << "not a window time: " << text;
    return 0;
  }
  return static_cast<double>(timegm(&tm));
}

struct Event {
  std::string host;
  double at = 0;          // its time stamp
  double indexed_at = 0;  // when the search service shows it
};

// One event per host at every half second past a whole second, from 10 s before now to
// 90 s after; web1's are searchable 2 s late, web2's 0.3 to 1.7 s.
std::vector<Event> load_events(SearchDouble& search) {
  const double start = std::floor(epoch_now()) - 10;
  std::vector<Event> events;
  Value documents = Value::array();
  const double web2_lateness[] = {0.3, 1.0, 1.7};
  for (int i = 0; i < 100; ++i) {
    const double at = start + i + 0.5;
    events.push_back(Event{kHosts[0], at, at + 2.0});
    events.push_back(Event{kHosts[1], at, at + web2_lateness[i % 3]});
  }
  for (const Event& e : events) {
    documents.push_back(Value{{"_source", {{"@timestamp", iso(e.at)}, {"host", e.host}}},
                              {"indexed_at", e.indexed_at}});
  }
  search.add_documents(kIndex, documents);
  return events;
}

// One search of the rule as the double received it.
struct Search {
  double from = 0;
  double to = 0;
  double time = 0;  // when it arrived
  int status = 0;   // 0: no answer
};

std::vector<Search> searches(SearchDouble& search) {
  std::vector<Search> out;
  for (const Value& r : search.requests()) {
    if (r.value("index", Value()) != kIndex || !r["body"].is_string()) continue;
    const Value body = Value::parse(r["body"].get<std::string>());
    const Value& range = body["query"]["bool"]["filter"][0]["range"]["@timestamp"];
    out.push_back(Search{epoch_of(range["gte"].get<std::string>()),
                         epoch_of(range["lte"].get<std::string>()), r["time"].get<double>(),
                         r["status"].is_number() ? r["status"].get<int>() : 0});
  }
  std::sort(out.begin(), out.end(),
            [](const Search& a, const Search& b) { return a.time < b.time; });
  return out;
}

std::vector<Search> answered(const std::vector<Search>& all) {
  std::vector<Search> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [](const Search& s) { return s.status == 200; });
  return out;
}

// Events of `host` inside the window; with `visible`, only those searchable when it arrived.
int count_in(const std::vector<Event>& events, const Search& s, const std::string& host,
             bool visible) {
  int n = 0;
  for (const Event& e : events) {
    n += e.host == host && e.at >= s.from && e.at <= s.to && (!visible || e.indexed_at <= s.time);
  }
  return n;
}

std::string describe(const Search& s) {
  return "window " + iso(s.from) + ".." + iso(s.to) + " searched at " + iso(s.time);
}

// Every successful window starts no later than the one before it ended.
void expect_windows_cover_the_timeline(const std::vector<Search>& ok) {
  for (std::size_t i = 1; i < ok.size(); ++i) {
    EXPECT_LE(ok[i].from, ok[i - 1].to)
        << "a gap between " << describe(ok[i - 1]) << " and " << describe(ok[i]);
  }
}

Value late_rule(const Value& patch) {
  Value rule = DaemonStack::aggregate_rule("late", kIndex);
  rule["searchtime"] = "-3s";
  rule.merge_patch(patch);
  return rule;
}

// Runs the daemon with the rule for `passes` passes; the searches it made.
std::vector<Search> run_passes(const Value& patch, std::size_t passes, std::vector<Event>* events) {
  StackOptions options;
  options.check_interval = 1;
  DaemonStack stack(options);
  *events = load_events(stack.search());
  stack.put_rule("late", late_rule(patch));
  stack.start();
  EXPECT_TRUE(stack.wait_for_log("Query for rule logquery:late executed", passes, kArrival))
      << stack.diagnostics();
  const auto status = stack.stop();
  EXPECT_TRUE(status.has_value() && *status == 0) << stack.diagnostics();
  return searches(stack.search());
}

TEST(LateData, WithASearchDelayEveryWindowCountsAllItsEvents) {
  std::vector<Event> events;
  const std::vector<Search> ok = answered(run_passes(Value{{"searchdelay", "-3s"}}, 5, &events));
  ASSERT_GE(ok.size(), 5u);
  for (const Search& s : ok) {
    SCOPED_TRACE(describe(s));
    EXPECT_NEAR(s.to, s.time - 3, 1.5);
    for (const char* host : kHosts) {
      EXPECT_EQ(count_in(events, s, host, true), count_in(events, s, host, false)) << host;
      EXPECT_EQ(count_in(events, s, host, false), 3) << host;
    }
  }
  expect_windows_cover_the_timeline(ok);
}

TEST(LateData, WithoutASearchDelayTheNewestEventsOfEachWindowAreMissing) {
  std::vector<Event> events;
  const std::vector<Search> ok = answered(run_passes(Value::object(), 5, &events));
  ASSERT_GE(ok.size(), 5u);
  for (const Search& s : ok) {
    SCOPED_TRACE(describe(s));
    // web1's last event of the window, half a second before its end, is 2 s late. The
    // double looks a little after the arrival, hence the margin.
    int missing = 0;
    for (const Event& e : events) {
      missing +=
          e.host == kHosts[0] && e.at >= s.from && e.at <= s.to && e.indexed_at > s.time + 0.2;
    }
    EXPECT_GE(missing, 1);
    EXPECT_LT(count_in(events, s, kHosts[0], true), count_in(events, s, kHosts[0], false));
  }
}

// The measure of the first alert of `host` with rc at least 1, or -1.
long long raised_measure(const DaemonStack& stack, const std::string& host) {
  for (const ReceivedAlert& a : stack.alerts()) {
    if (a.host == host && a.rc >= 1) return std::stoll(a.data);
  }
  return -1;
}

TEST(LateData, CatchUpCountsTheEventsOfASearchOutageOnce) {
  StackOptions options;
  options.check_interval = 1;
  DaemonStack stack(options);
  const std::vector<Event> events = load_events(stack.search());
  // Ordinary windows hold 2 events per host (not above warning 2); the caught-up one more.
  stack.put_rule(
      "late", late_rule(Value{{"searchtime", "-2s"}, {"searchdelay", "-3s"}, {"catch_up", "-1m"}}));
  stack.start();
  const std::string executed = "Query for rule logquery:late executed";
  ASSERT_TRUE(stack.wait_for_log(executed, 3, kArrival)) << stack.diagnostics();
  stack.search().set_response(kIndex, 503, R"({"error": "unavailable", "status": 503})");
  ASSERT_TRUE(stack.wait_for_log("Search for rule logquery:late answered 503", 4, kArrival))
      << stack.diagnostics();
  stack.search().clear_scenarios();
  const std::string caught_up =
      "Rule logquery:late catches up: window from (\\S+) to (\\S+) after ([0-9]+) failed run";
  ASSERT_TRUE(stack.wait_for_log(caught_up, 1, kArrival)) << stack.diagnostics();
  const auto deadline = std::chrono::steady_clock::now() + kArrival;
  while ((raised_measure(stack, kHosts[0]) < 0 || raised_measure(stack, kHosts[1]) < 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(stack.wait_for_log(executed, 3 + 3, kArrival)) << stack.diagnostics();
  const auto status = stack.stop();
  ASSERT_TRUE(status.has_value() && *status == 0) << stack.diagnostics();

  std::smatch line;
  std::string from_text;
  std::string to_text;
  int lines = 0;
  for (const std::string& l : stack.daemon().err_lines()) {
    if (std::regex_search(l, line, std::regex(caught_up))) {
      ++lines;
      from_text = line[1];
      to_text = line[2];
      EXPECT_GE(std::stoi(line[3]), 4) << l;
    }
  }
  EXPECT_EQ(lines, 1);
  const std::vector<Search> all = searches(stack.search());
  const std::vector<Search> ok = answered(all);
  // The caught-up search, and the successful one before it, whose end it starts at.
  const auto wide = std::find_if(ok.begin(), ok.end(), [&](const Search& s) {
    return s.from == epoch_of(from_text) && s.to == epoch_of(to_text);
  });
  std::string seen;
  for (const Search& s : all) seen += describe(s) + " status " + std::to_string(s.status) + "\n";
  ASSERT_NE(wide, ok.end()) << "no search over " << from_text << ".." << to_text << " in\n"
                            << seen << stack.diagnostics();
  ASSERT_NE(wide, ok.begin());
  EXPECT_EQ(wide->from, std::prev(wide)->to);
  EXPECT_GE(wide->to - wide->from, 5);  // a second for each failed run and its own
  const auto failed = std::count_if(all.begin(), all.end(), [&](const Search& s) {
    return s.status == 503 && s.time > std::prev(wide)->time && s.time < wide->time;
  });
  EXPECT_GE(failed, 4);

  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    // The alert the caught-up window raised counts each of its events once.
    EXPECT_EQ(raised_measure(stack, host), count_in(events, *wide, host, false));
    for (const Search& s : ok) {
      EXPECT_EQ(count_in(events, s, host, true), count_in(events, s, host, false)) << describe(s);
      if (&s != &*wide) {
        EXPECT_EQ(count_in(events, s, host, false), 2) << describe(s);
      }
    }
  }
  expect_windows_cover_the_timeline(ok);
}

}  // namespace
}  // namespace rookwatchd::testing
