// The whole daemon with its Alertmanager output against a real Alertmanager: a rule's
// alert becomes active with the right labels, a silence on its rule hides it, its rc 0
// resolves it; a restarted Alertmanager gets the firing alerts again; with it down
// while alerts happen, what was undelivered (within alerting.spool_max) arrives once it
// is back, and the TLS receiver is never held up meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/errors.h"
#include "common/http.h"
#include "daemon_stack.h"
#include "free_port.h"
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
  options.config_patch = {{"alertmanager", {{"url", am.url()}}}};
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

}  // namespace
}  // namespace rookwatchd::testing
