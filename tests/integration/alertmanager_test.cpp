// The whole daemon with its Alertmanager output against a real Alertmanager: a rule's
// alert becomes active with the right labels, a silence on its rule hides it, its rc 0
// resolves it; a restarted Alertmanager gets the firing alerts again; with it down
// while alerts happen, what was undelivered (within alerting.spool_max) arrives once it
// is back, and the TLS receiver is never held up meanwhile. Objects that resolve while
// every POST is refused with 400 end resolved once Alertmanager takes alerts again; an
// alert Alertmanager refuses is dropped with its reason and the others of its batch
// arrive. With links.search_ui each alert carries the object's documents link, its
// values percent-encoded, as generatorURL and as the annotation search.
#include "delivery/alertmanager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/errors.h"
#include "common/logging.h"
#include "daemon_stack.h"
#include "free_port.h"
#include "http/http.h"
#include "http_stub.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

// A real Alertmanager on a loopback port with one receiver that sends nothing; its
// storage in a directory of its own, so a restart keeps its silences.
class AlertmanagerServer {
 public:
  AlertmanagerServer() : dir_("rw-alertmanager"), port_(free_port()) {
    config_ = dir_.write("alertmanager.yml",
                         "route:\n  receiver: none\n  group_wait: 1s\n"
                         "receivers:\n  - name: none\n");
    start();
  }
  ~AlertmanagerServer() { stop(); }
  AlertmanagerServer(const AlertmanagerServer&) = delete;
  AlertmanagerServer& operator=(const AlertmanagerServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void start() {
    ChildOptions child;
    child.argv = {"/usr/bin/prometheus-alertmanager",
                  "--config.file=" + config_,
                  "--storage.path=" + dir_.path() + "/data",
                  "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                  "--cluster.listen-address=",
                  "--log.level=warn"};
    child.output_file = dir_.path() + "/alertmanager.log";
    process_.start(child);
    const auto ready = [this] {
      try {
        return get("/-/ready").status == 200;
      } catch (const Error&) {
        return false;
      }
    };
    if (process_.wait_ready(ready, 30s, 100ms) != ChildProcess::Readiness::ready) {
      throw std::runtime_error("alertmanager did not start on " + url());
    }
  }
  void stop() { process_.stop(5s); }

  HttpResponse get(const std::string& path) {
    return http_.request(HttpMethod::kGet, url() + path, {}, std::nullopt, 5s);
  }

  // The alerts GET /api/v2/alerts lists with `query`, of the rule.
  std::vector<Value> alerts(const std::string& rule, const std::string& query = "") {
    const HttpResponse r = get("/api/v2/alerts" + query);
    if (r.status != 200) throw std::runtime_error("GET alerts: status " + std::to_string(r.status));
    std::vector<Value> out;
    for (const Value& a : Value::parse(r.body)) {
      if (a["labels"].value("rule", "") == rule) out.push_back(a);
    }
    return out;
  }

  // Runs amtool against this server; its exit status and output.
  std::pair<int, std::string> amtool(std::vector<std::string> args) {
    args.insert(args.begin(), {"amtool", "--alertmanager.url=" + url()});
    ChildOptions child;
    child.argv = std::move(args);
    child.output_file = dir_.path() + "/amtool.out";
    ChildProcess p;
    p.start(child);
    const std::optional<int> status = p.wait_exit(30s);
    std::ifstream in(child.output_file);
    std::string text;
    for (std::string line; std::getline(in, line);) text += line + "\n";
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, text};
  }

 private:
  TempDir dir_;
  int port_;
  std::string config_;
  ChildProcess process_;
  HttpClient http_;
};

// A search answer: the document count per host of the rule's "hosts" aggregation.
std::string counts(const std::vector<std::pair<std::string, int>>& hosts) {
  Value buckets = Value::array();
  for (const auto& [host, n] : hosts) buckets.push_back({{"key", host}, {"doc_count", n}});
  return Value{{"aggregations", {{"hosts", {{"buckets", buckets}}}}}}.dump();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

TEST(Alertmanager, AlertBecomesActiveIsSilencedAndResolves) {
  AlertmanagerServer am;
  StackOptions options;
  options.config_patch = {{"alertmanager", {{"url", am.url()}, {"timeout", 5}}}};
  DaemonStack stack(options);
  const std::string index = "amdisk-*";
  const std::string rule = "logquery:amdisk";
  stack.search().set_response(index, 200, counts({{"am-web", 9}}));
  stack.put_rule("amdisk", DaemonStack::aggregate_rule("amdisk", index));
  stack.start();

  ASSERT_TRUE(eventually([&] { return !am.alerts(rule, "?active=true").empty(); }, 30s))
      << stack.diagnostics();
  std::vector<Value> active = am.alerts(rule, "?active=true");
  ASSERT_EQ(active.size(), 1U);  // the other severities went as resolved
  using Labels = std::map<std::string, std::string>;
  const Labels labels = {{"alertname", "amdisk"},
                         {"rule", rule},
                         {"host", "am-web"},
                         {"object", "amdisk"},
                         {"severity", "critical"}};
  EXPECT_EQ(active[0]["labels"].get<Labels>(), labels);
  EXPECT_EQ(active[0]["annotations"]["summary"], "9 on am-web (critical)");
  EXPECT_EQ(active[0]["status"]["state"], "active");

  const auto [status, output] =
      am.amtool({"silence", "add", "--comment=maintenance", "--author=test", "rule=" + rule});
  ASSERT_EQ(status, 0) << output;
  ASSERT_TRUE(eventually([&] { return am.alerts(rule, "?silenced=false").empty(); }, 10s));
  const std::vector<Value> silenced = am.alerts(rule);
  ASSERT_EQ(silenced.size(), 1U);
  EXPECT_EQ(silenced[0]["status"]["state"], "suppressed");

  stack.search().set_response(index, 200, counts({{"am-web", 1}}));
  // Resolved alerts are listed by no filter of the API.
  EXPECT_TRUE(eventually([&] { return am.alerts(rule).empty(); }, 30s)) << stack.diagnostics();

  ASSERT_TRUE(stack.wait_for_alerts(2, 10s));
  const auto received = stack.alerts();
  EXPECT_EQ(received[0].rc, 2U);
  EXPECT_EQ(received[1].rc, 0U);
  EXPECT_EQ(stack.stop(), 0);
}

TEST(Alertmanager, FiringAlertsComeBackAfterAnAlertmanagerRestart) {
  AlertmanagerServer am;
  StackOptions options;
  // Firing alerts go again every resend_interval (60 s unless set): 3 s here.
  options.config_patch = {{"alertmanager", {{"url", am.url()}, {"resend_interval", 3}}}};
  DaemonStack stack(options);
  const std::string index = "amkeep-*";
  const std::string rule = "logquery:amkeep";
  stack.search().set_response(index, 200, counts({{"keep-a", 4}}));
  stack.put_rule("amkeep", DaemonStack::aggregate_rule("amkeep", index));
  stack.start();
  ASSERT_TRUE(eventually([&] { return am.alerts(rule, "?active=true").size() == 1; }, 30s))
      << stack.diagnostics();

  // Alertmanager keeps alerts in memory only: restarted, it has none until the daemon
  // sends the firing ones again; nothing changed, so the receiver gets nothing new.
  am.stop();
  am.start();
  ASSERT_TRUE(am.alerts(rule).empty());
  ASSERT_TRUE(eventually([&] { return am.alerts(rule, "?active=true").size() == 1; }, 90s))
      << stack.diagnostics();
  EXPECT_EQ(am.alerts(rule, "?active=true")[0]["labels"]["severity"], "warning");
  EXPECT_EQ(stack.alerts().size(), 1U);
  EXPECT_EQ(stack.stop(), 0);
}

TEST(Alertmanager, UndeliveredAlertsArriveOnceItIsBackAndTheReceiverNeverWaits) {
  AlertmanagerServer am;
  StackOptions options;
  // Credentials in the URL and in the section: neither may show in a log line.
  std::string url = am.url();
  url.insert(url.find("//") + 2, "rw:urlsecret@");
  options.config_patch = {
      {"alertmanager",
       {{"url", url}, {"username", "rw"}, {"password", "cfgsecret"}, {"timeout", 2}}},
      // Five alerts while it is down: the two oldest are dropped.
      {"alerting", {{"spool_max", 3}}}};
  DaemonStack stack(options);
  const std::string index = "amflap-*";
  const std::string rule = "logquery:amflap";
  stack.search().set_response(index, 200, counts({{"fa", 1}, {"fb", 3}}));
  stack.put_rule("amflap", DaemonStack::aggregate_rule("amflap", index));
  am.stop();
  stack.start();

  // Changes at every pass while Alertmanager is down; the receiver gets each at once.
  const std::vector<std::string> passes = {counts({{"fa", 6}, {"fb", 3}}),
                                           counts({{"fa", 6}, {"fb", 7}}),
                                           counts({{"fa", 3}, {"fb", 7}})};
  std::size_t expected = 2;  // first sightings
  ASSERT_TRUE(stack.wait_for_alerts(expected, 30s)) << stack.diagnostics();
  for (const std::string& answer : passes) {
    stack.search().set_response(index, 200, answer);
    ++expected;
    ASSERT_TRUE(stack.wait_for_alerts(expected, 30s)) << stack.diagnostics();
  }
  ASSERT_TRUE(stack.wait_for_log("Alertmanager delivery to .* failed", 1, 10s));
  EXPECT_TRUE(stack.wait_for_log(
      "Alertmanager queue full \\(3 alerts\\): dropped the oldest, .* 2 dropped so far", 1, 10s))
      << stack.diagnostics();

  am.start();
  // fa ends warning, fb critical; each earlier severity was resolved on the way.
  const auto severities = [&] {
    std::vector<std::string> out;
    for (const Value& a : am.alerts(rule, "?active=true")) {
      out.push_back(a["labels"]["host"].get<std::string>() + ":" +
                    a["labels"]["severity"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(eventually(
      [&] {
        return severities() == std::vector<std::string>{"fa:warning", "fb:critical"};
      },
      90s))
      << ::testing::PrintToString(severities()) << "\n"
      << stack.diagnostics();
  EXPECT_TRUE(stack.wait_for_log("Alertmanager delivery to .* works again", 1, 10s));

  EXPECT_EQ(stack.stop(), 0);
  stack.expect_every_change_alerted_once_in_order();
  const std::string log = stack.diagnostics();
  EXPECT_EQ(log.find("urlsecret"), std::string::npos);
  EXPECT_EQ(log.find("cfgsecret"), std::string::npos);
}

// A proxy in front of Alertmanager that answers 400 to every POST while `refusing`, as a
// validating gateway in front of it does, and forwards everything otherwise.
class RefusingProxy {
 public:
  explicit RefusingProxy(std::string target)
      : target_(std::move(target)), stub_([this](const HttpStub::Request& r) { return on(r); }) {}

  std::string url() const { return stub_.url(); }
  std::atomic<bool> refusing{false};
  std::atomic<int> refused{0};

 private:
  HttpStub::Reply on(const HttpStub::Request& request) {
    if (refusing) {
      ++refused;
      return {400, "\"alert refused by the gateway\""};
    }
    try {
      const HttpResponse r = http_.request(
          request.method == "POST" ? HttpMethod::kPost : HttpMethod::kGet, target_ + request.target,
          {{"Content-Type", "application/json"}}, request.body, 5s);
      return {static_cast<int>(r.status), r.body};
    } catch (const Error& e) {
      return {502, e.what()};
    }
  }

  std::string target_;
  HttpClient http_;  // on the stub's one thread
  HttpStub stub_;
};

TEST(Alertmanager, ObjectsResolvedWhileEveryPostIsRefusedEndResolvedOnceItTakesThemAgain) {
  AlertmanagerServer am;
  RefusingProxy proxy(am.url());
  StackOptions options;
  options.config_patch = {
      {"alertmanager", {{"url", proxy.url()}, {"timeout", 5}, {"resend_interval", 2}}}};
  DaemonStack stack(options);
  const std::string index = "amheal-*";
  const std::string rule = "logquery:amheal";
  const std::vector<std::string> hosts = {"r1", "r2", "r3", "r4"};
  const auto all = [&](int n) {
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& h : hosts) out.emplace_back(h, n);
    return counts(out);
  };
  stack.search().set_response(index, 200, all(6));
  stack.put_rule("amheal", DaemonStack::aggregate_rule("amheal", index));
  stack.start();
  ASSERT_TRUE(
      eventually([&] { return am.alerts(rule, "?active=true").size() == hosts.size(); }, 30s))
      << stack.diagnostics();

  // Every object resolves while the POSTs are refused: the first sending and at least one
  // resend of each resolution are refused, each with its line.
  proxy.refusing = true;
  stack.search().set_response(index, 200, all(1));
  ASSERT_TRUE(stack.wait_for_alerts(2 * hosts.size(), 30s)) << stack.diagnostics();
  for (const std::string& h : hosts) {
    EXPECT_TRUE(
        stack.wait_for_log("Alertmanager http://127\\.0\\.0\\.1:[0-9]+/api/v2/alerts "
                           "refused the alert logquery:amheal host=" +
                               h +
                               " object=amheal severity=critical resolved: status 400: "
                               "\"alert refused by the gateway\"; dropped",
                           2, 20s))
        << h << "\n"
        << stack.diagnostics();
  }
  EXPECT_EQ(am.alerts(rule, "?active=true").size(), hosts.size());  // held back so far

  proxy.refusing = false;
  EXPECT_TRUE(eventually([&] { return am.alerts(rule).empty(); }, 15s))
      << am.alerts(rule).size() << " still listed\n"
      << stack.diagnostics();
  EXPECT_EQ(stack.stop(), 0);
  stack.expect_every_change_alerted_once_in_order();
}

TEST(Alertmanager, AnAlertItRefusesIsDroppedWithItsReasonAndTheOthersArrive) {
  AlertmanagerServer am;
  auto sink = std::make_shared<CapturingSink>();
  AlertmanagerOptions options;
  options.url = am.url();
  options.spool_max = 100;
  options.logger = make_logger(spdlog::level::debug, sink);
  AlertmanagerClient client(options);
  const auto now = std::chrono::system_clock::now();
  const auto firing = [&](const std::string& host, std::chrono::system_clock::time_point starts,
                          std::chrono::system_clock::time_point ends) {
    return Value{{"labels",
                  {{"alertname", "split"},
                   {"rule", "logquery:amsplit"},
                   {"host", host},
                   {"object", "o"},
                   {"severity", "critical"}}},
                 {"startsAt", rfc3339(starts)},
                 {"endsAt", rfc3339(ends)}};
  };
  for (int i = 0; i < 6; ++i) {
    const std::string host = "s" + std::to_string(i);
    // One alert ends before it starts, which Alertmanager never takes.
    client.add(Value::array({i == 4 ? firing(host, now + 2 * kAlertmanagerFiringHorizon,
                                             now + kAlertmanagerFiringHorizon)
                                    : firing(host, now, now + kAlertmanagerFiringHorizon)}));
  }
  client.run_due();
  EXPECT_EQ(client.waiting(), 0U);
  EXPECT_EQ(client.refused(), 1U);
  std::vector<std::string> active;
  for (const Value& a : am.alerts("logquery:amsplit", "?active=true")) {
    active.push_back(a["labels"]["host"].get<std::string>());
  }
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s5"}));
  const std::vector<std::string> lines =
      sink->lines_with({"[ERROR]",
                        "Alertmanager " + am.url() +
                            "/api/v2/alerts refused the alert logquery:amsplit host=s4 object=o "
                            "severity=critical: status 400: ",
                        "start time must be before end time", "; dropped"});
  EXPECT_EQ(lines.size(), 1U) << ::testing::PrintToString(sink->lines());
  EXPECT_EQ(sink->lines_with({"refused the alert"}).size(), 1U);
}

TEST(Alertmanager, GeneratorUrlAndSearchAnnotationHoldTheEncodedDocumentsLink) {
  AlertmanagerServer am;
  StackOptions options;
  options.config_patch = {
      {"alertmanager", {{"url", am.url()}, {"timeout", 5}}},
      {"links",
       {{"search_ui",
         "https://search-ui.example/app/discover#/"
         "?index={index}&host={alert_hostname}&from={from}&to={to}&t={to_ms}"}}}};
  DaemonStack stack(options);
  const std::string index = "amlink-*";
  const std::string rule = "logquery:amlink";
  const std::string host = "a&b #c \xc3\xa9\xe6\x97\xa5";
  stack.search().set_response(index, 200, counts({{host, 9}}));
  stack.put_rule("amlink", DaemonStack::aggregate_rule("amlink", index));
  stack.start();

  ASSERT_TRUE(eventually([&] { return !am.alerts(rule, "?active=true").empty(); }, 30s))
      << stack.diagnostics();
  const std::vector<Value> active = am.alerts(rule, "?active=true");
  ASSERT_EQ(active.size(), 1U);
  EXPECT_EQ(active[0]["labels"]["host"], host);
  const std::string link = active[0].value("generatorURL", "");
  EXPECT_EQ(active[0]["annotations"].value("search", ""), link);
  const std::string start =
      "https://search-ui.example/app/discover#/?index=amlink-%2A&host=a%26b%20%23c%20%C3%A9%E6%97%"
      "A5&from=";
  ASSERT_EQ(link.rfind(start, 0), 0U) << link;
  // from and to as the search body writes them, the colons encoded, and to in milliseconds.
  const std::regex rest(
      "([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}%3A[0-9]{2}%3A[0-9]{2}Z)&to="
      "([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}%3A[0-9]{2}%3A[0-9]{2}Z)&t=[0-9]{13}");
  EXPECT_TRUE(std::regex_match(link.substr(start.size()), rest)) << link;
  EXPECT_EQ(stack.stop(), 0);
}

}  // namespace
}  // namespace rookwatchd::testing
