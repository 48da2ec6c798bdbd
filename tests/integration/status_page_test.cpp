// The status page of a running daemon in a real browser: headless Chromium loads GET /
// and the test reads the DOM it built. The daemon's own rule makes objects, the test
// seeds others of every severity (markup meant to run, wide text, a record that does not
// decode) and checks the rows, their order, that no injected script ran while the page's
// own did, and keeps a screenshot under the build folder (test-artifacts/) for a person.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "chromium.h"
#include "daemon_stack.h"
#include "free_port.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The script would mark <body>; the image would too, through its error handler.
const std::string kInjected =
    "<script>document.body.setAttribute('data-injected','script')</script>"
    "<img src=x onerror=\"document.body.setAttribute('data-injected','img')\">";

struct Row {
  std::string severity;
  std::vector<std::string> cells;  // the text of each cell after the severity, as serialized
};

// The rows of the table with `id` in a serialized DOM.
std::vector<Row> table_rows(const std::string& dom, const std::string& id) {
  std::vector<Row> rows;
  const std::size_t table = dom.find("<table id=\"" + id + "\"");
  if (table == std::string::npos) return rows;
  const std::size_t end = dom.find("</table>", table);
  const std::string marker = "<tr data-severity=\"";
  for (std::size_t at = dom.find(marker, table); at != std::string::npos && at < end;
       at = dom.find(marker, at + 1)) {
    Row row;
    const std::size_t sev = at + marker.size();
    row.severity = dom.substr(sev, dom.find('"', sev) - sev);
    const std::size_t row_end = dom.find("</tr>", at);
    // The first cell holds the severity badge; the others are plain text.
    std::size_t cell = dom.find("</td>", at) + 5;
    while ((cell = dom.find("<td", cell)) != std::string::npos && cell < row_end) {
      const std::size_t text = dom.find('>', cell) + 1;
      const std::size_t close = dom.find("</td>", text);
      // Only the page's own markup (a wrapper) can be in a cell: values are escaped.
      row.cells.push_back(
          std::regex_replace(dom.substr(text, close - text), std::regex("<[^>]*>"), ""));
      cell = close;
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(StatusPage, ChromiumShowsOneRowPerAlertingObjectWorstFirstAndRunsNoInjectedScript) {
  const int port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  StackOptions options;
  options.check_interval = 2;
  options.config_patch = Value{{"status", {{"host", "127.0.0.1"}, {"port", port}}}};
  DaemonStack stack(options);
  // electronic 6 (critical), rock 3 (warning), jazz 2 (normal).
  stack.search().set_sample("weblogs-*", "terms-agg-8x.json");
  Value rule = DaemonStack::aggregate_rule("genres", "weblogs-*");
  rule["aggrs"]["aname"] = "genres";
  stack.put_rule("genres", rule);
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, 30s)) << stack.diagnostics();
  // After the first expiry feed, which would remove the unreadable record.
  ASSERT_TRUE(stack.wait_for_passes(2, 30s)) << stack.diagnostics();

  const auto result = [](const std::string& host, const std::string& object, int rc,
                         const std::string& text) {
    return Value{{"rule_name", "seeded"},  {"alert_hostname", host},
                 {"alert_object", object}, {"rc", rc},
                 {"rc_text", text},        {"measure", 1}};
  };
  std::string wide;
  for (int i = 0; i < 40; ++i)
    wide += "wide message text that goes on and on " + std::to_string(i) + " ";
  stack.seed_state("logquery:seeded:web1:http-5xx", result("web1", "http-5xx", 2, "500 errors"),
                   600);
  stack.seed_state("logquery:seeded:xss:" + kInjected, result("xss", kInjected, 1, kInjected), 300);
  stack.seed_state("logquery:seeded:db1:disk", result("db1", "disk", 1, wide), 200);
  stack.seed_state("logquery:seeded:rookwatchd:rookwatchd",
                   result("rookwatchd", "rookwatchd", 504, "Timeout occurred"), 120);
  stack.seed_state("logquery:seeded:calm:disk", result("calm", "disk", 0, "fine"), 100);
  stack.state_redis().cli({"SET", "st:logquery:seeded:bad:x"}, "\xC1");

  const std::string dom = chromium_dump_dom(url + "/");
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "chromium gave:\n" << dom;

  // Rule, host and object of each alerting row, in order.
  const std::vector<std::vector<std::string>> expected = {
      {"CRITICAL", "logquery:seeded", "web1", "http-5xx"},
      {"CRITICAL", "logquery:genres", "electronic", "genres"},
      {"ERROR", "logquery:seeded", "", "bad:x"},
      {"ERROR", "logquery:seeded", "rookwatchd", "rookwatchd"},
      {"WARNING", "logquery:seeded", "xss", "&lt;script&gt;"},
      {"WARNING", "logquery:seeded", "db1", "disk"},
      {"WARNING", "logquery:genres", "rock", "genres"},
  };
  const std::vector<Row> rows = table_rows(dom, "alerting");
  ASSERT_EQ(rows.size(), expected.size()) << dom;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].cells.size(), 6u) << i;
    EXPECT_EQ(rows[i].severity, expected[i][0]) << i;
    EXPECT_EQ(rows[i].cells[0], expected[i][1]) << i;
    EXPECT_EQ(rows[i].cells[1], expected[i][2]) << i;
    EXPECT_EQ(rows[i].cells[2].substr(0, expected[i][3].size()), expected[i][3]) << i;
  }
  EXPECT_EQ(rows[4].cells[5],
            "&lt;script&gt;document.body.setAttribute('data-injected','script')&lt;/script&gt;"
            "&lt;img src=x onerror=\"document.body.setAttribute('data-injected','img')\"&gt;");
  EXPECT_NE(rows[2].cells[5].find("unreadable state record logquery:seeded:bad:x"),
            std::string::npos);
  EXPECT_EQ(table_rows(dom, "ok").size(), 2u);  // jazz and calm

  // The injected markup stayed text: no script of it ran and no image was made; the
  // page's own script did run (the policy allows it by its hash).
  EXPECT_FALSE(std::regex_search(dom, std::regex("<body[^>]*data-injected"))) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_TRUE(std::regex_search(dom, std::regex("<html[^>]* data-rendered-ms=\"[0-9]+\""))) << dom;

  // The rule's last run and the heartbeat.
  const std::vector<std::string> runs = [&] {
    const std::size_t at = dom.find(
        "<td class=\"id\"><a href=\"?rule=logquery%3Agenres\">logquery:genres</a></td><td "
        "class=\"text\">genres");
    return std::vector<std::string>{
        at == std::string::npos ? "" : dom.substr(at, dom.find("</tr>", at) - at)};
  }();
  EXPECT_TRUE(std::regex_search(
      runs[0],
      std::regex(
          "<td class=\"id\">ok</td><td class=\"time\">[0-9.]+ s</td><td class=\"id\">3</td>")))
      << runs[0];
  EXPECT_TRUE(std::regex_search(dom, std::regex("<dt>Passes</dt><dd>[1-9][0-9]*</dd>"))) << dom;
  EXPECT_NE(dom.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);

  // /api/objects: the same objects, worst first, with the stored values as they are.
  const Json api =
      Json::parse(run_shell("curl -s --max-time 10 " + shell_quote(url + "/api/objects")));
  std::vector<std::string> severities;
  for (const Json& o : api.at("objects")) severities.push_back(o.at("severity"));
  EXPECT_EQ(severities, (std::vector<std::string>{"CRITICAL", "CRITICAL", "ERROR", "ERROR",
                                                  "WARNING", "WARNING", "WARNING", "OK", "OK"}));
  const Json& xss = api.at("objects").at(4);
  EXPECT_EQ(xss.at("data").at("rc_text"), kInjected);
  EXPECT_EQ(xss.at("state"), 1);

  const std::string artifacts = std::string(TEST_ARTIFACTS_DIR);
  ::mkdir(artifacts.c_str(), 0755);
  const std::string png = artifacts + "/status-page.png";
  ASSERT_TRUE(chromium_screenshot(url + "/", png));
  const std::string magic = run_shell("head -c 8 " + shell_quote(png) + " | od -An -tx1");
  EXPECT_NE(magic.find("89 50 4e 47 0d 0a 1a 0a"), std::string::npos) << magic;
  std::printf("screenshot: %s\n", png.c_str());
}

}  // namespace
}  // namespace rookwatchd::testing
