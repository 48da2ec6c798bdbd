// One object's view of a running daemon: GET /api/objects/<id> against the real state
// store, and GET /objects/<id> in headless Chromium. The test seeds objects and their
// histories as the workers store them (a Redis stream per object, the search body as a
// blob), reads the timeline's segments from the DOM Chromium built, checks that markup
// in every history field stayed text, and keeps a screenshot under the build folder
// (test-artifacts/object-view.png, the one docs/ shows).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "chromium.h"
#include "common/clock.h"
#include "common/percent_encoding.h"
#include "daemon_stack.h"
#include "free_port.h"
#include "statetracker/state_tracker.h"
#include "stores/store_redis.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Either half, if it ran as markup, would set data-injected on the body element: the script when
// parsed, the image when its source x fails to load. The value tells which one ran.
const std::string kInjected =
    "<script>document.body.setAttribute('data-injected','script')</script>"
    "<img src=x onerror=\"document.body.setAttribute('data-injected','img')\">";
const std::string kWeb = "logquery:web:web1:http-5xx";
// The id itself carries the payload, so its markup also travels through the request path and the
// JSON answer.
const std::string kXss = "logquery:seeded:xss:" + kInjected;

std::string encoded(const std::string& objid) { return percent_encode(objid, "", false); }

// The status code and the body of a GET.
std::pair<std::string, std::string> get(const std::string& url) {
  // curl writes the status after the body on a line of its own, and rfind takes the last newline,
  // so newlines inside the body do no harm: "a\nb\n404" gives "404" and "a\nb". An error status
  // still returns its body, as curl runs without -f.
  const std::string out =
      run_shell("curl -s --max-time 10 -w '\\n%{http_code}' " + shell_quote(url));
  const std::size_t nl = out.rfind('\n');
  return {out.substr(nl + 1), out.substr(0, nl)};
}

// The severities of the timeline's segments in a serialized DOM, in order.
std::vector<std::string> segments(const std::string& dom) {
  std::vector<std::string> out;
  // The [^>]* keeps a match inside one tag. The attributes must come in this order, class,
  // data-severity and later fill; a rect written otherwise is left out and shows up as a missing
  // entry in the compared list.
  const std::regex rect(
      "<rect class=\"segment\" data-severity=\"([A-Z]+)\"[^>]* fill=\"(#[0-9a-f]+)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), rect); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return out;
}

// Each test gets its own port, daemon and seeded store, so neither sees what the other left
// behind.
class ObjectViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.check_interval = 2;
    // Puts the status endpoint on the port that url_ was built from.
    options_.config_patch = Value{{"status", {{"host", "127.0.0.1"}, {"port", port_}}}};
    stack_ = std::make_unique<DaemonStack>(options_);
    const double now = wall_seconds();
    // Every entry counts back from the same now, so the gaps between changes are exact; 0.5 gives
    // a time 1800 seconds back, in whole epoch seconds.
    const auto at = [now](double hours_ago) {
      return std::to_string(static_cast<long long>(now - hours_ago * 3600));
    };
    const auto entry = [&](double hours_ago, const char* why, const char* rc, const char* text,
                           const char* crossed) {
      return HistoryWrite{history_name(kWeb),
                          {{"time", at(hours_ago)},
                           {"why", why},
                           {"rc", rc},
                           {"text", text},
                           {"crossed", crossed},
                           {"rule_version", "0123456789abcdef"},
                           {"from", "2026-12-01T09:45:00Z"},
                           {"to", "2026-12-01T10:00:00Z"},
                           {"index", "web-*"},
                           {"body", "body:b1"}}};
    };
    stack_->seed_state(kWeb,
                       Value{{"rule_name", "web"},
                             {"alert_hostname", "web1"},
                             {"alert_object", "http-5xx"},
                             {"rc", 2},
                             {"rc_text", "143 errors"}},
                       1800);
    stack_->seed_state(kXss,
                       Value{{"rule_name", "seeded"},
                             {"alert_hostname", "xss"},
                             {"alert_object", kInjected},
                             {"rc", 1},
                             {"rc_text", kInjected}},
                       600);
    RedisStore store(stack_->state_store_options());
    // Oldest first, as the workers append them; read back newest first.
    HistoryWrite hostile{history_name(kXss), {{"time", at(0.2)}, {"rc", "1"}}};
    for (const char* field :
         {"why", "text", "crossed", "rule_version", "from", "to", "index", "hit", "body"}) {
      // The std::string makes this a comparison of text; two const char* would compare addresses.
      // The body field has to name a stored blob, so its payload goes into the blob body:evil
      // instead. That blob opens with </pre> to break out of a pre element, and the payload's
      // double quotes end the JSON string early, so it is a body that does not parse as JSON.
      hostile.fields.emplace_back(field, field == std::string("body") ? "body:evil" : kInjected);
    }
    store.append_history(
        {entry(30, "first sighting", "0", "0 errors", "measure 0"),
         entry(10, "change", "2", "150 errors on web1", "measure 150 > critical 100"),
         entry(5, "change", "1", "40 errors on web1", "measure 40 > warning 10"),
         entry(2, "change", "0", "2 errors", "measure 2"),
         entry(0.5, "change", "2", "143 errors on web1", "measure 143 > critical 100"), hostile},
        50,
        {{"body:b1",
          R"({"query":{"bool":{"filter":[{"range":{"@timestamp":{"gte":"now-15m"}}}]}},"size":0})"},
         {"body:evil", "{\"q\": \"" + std::string("</pre>") + kInjected + "\"}"}},
        3600);
    // Started only after seeding, so the daemon finds the objects and histories in place from its
    // first pass.
    stack_->start();
    ASSERT_TRUE(stack_->wait_for_passes(1, 30s)) << stack_->diagnostics();
  }

  // Must stay above url_, whose initializer reads it: members are initialized in order of
  // declaration.
  int port_ = free_port();
  std::string url_ = "http://127.0.0.1:" + std::to_string(port_);
  StackOptions options_;
  std::unique_ptr<DaemonStack> stack_;
};

TEST_F(ObjectViewTest, ApiGivesTheObjectAndItsHistoryNewestFirstAndUnknownIdsAre404) {
  const auto [status, body] = get(url_ + "/api/objects/" + encoded(kWeb));
  ASSERT_EQ(status, "200") << body;
  const Json api = Json::parse(body);
  EXPECT_EQ(api.at("object").at("id"), kWeb);
  EXPECT_EQ(api.at("object").at("severity"), "CRITICAL");
  EXPECT_EQ(api.at("object").at("data").at("rc_text"), "143 errors");
  std::vector<std::string> rcs;
  for (const Json& e : api.at("history")) rcs.push_back(e.at("rc"));
  // The seeded rcs 0, 2, 1, 0, 2 in reverse. The change of 30 hours ago is included.
  EXPECT_EQ(rcs, (std::vector<std::string>{"2", "0", "1", "2", "0"}));
  const Json& newest = api.at("history").at(0);
  EXPECT_EQ(newest.at("crossed"), "measure 143 > critical 100");
  EXPECT_EQ(newest.at("index"), "web-*");
  EXPECT_EQ(newest.at("body"), "body:b1");
  // The blob arrives as a string that itself holds JSON, hence the second parse.
  EXPECT_EQ(Json::parse(newest.at("body_text").get<std::string>()).at("size"), 0);

  const auto [xss_status, xss_body] = get(url_ + "/api/objects/" + encoded(kXss));
  ASSERT_EQ(xss_status, "200");
  // No raw < may appear anywhere in the answer, even inside JSON strings, while the next check
  // shows that parsing gives back the exact payload: it is escaped, not stripped.
  EXPECT_EQ(xss_body.find('<'), std::string::npos);
  EXPECT_EQ(Json::parse(xss_body).at("history").at(0).at("hit"), kInjected);

  // Not tracked, not an object's name, malformed escapes, nothing: a clear 404.
  for (const std::string& path :
       {"/api/objects/" + encoded("logquery:web:web2:none"),
        "/api/objects/" + encoded("history:" + kWeb), std::string("/api/objects/%ZZ%"),
        std::string("/api/objects/logquery%00x")}) {
    const auto [code, text] = get(url_ + path);
    EXPECT_EQ(code, "404") << path;
    EXPECT_EQ(Json::parse(text), Json::parse(R"({"error": "no such object"})")) << path;
  }
  EXPECT_EQ(get(url_ + "/objects/" + encoded("logquery:web:web2:none")).first, "404");
  EXPECT_EQ(get(url_ + "/api/objects/").first, "404");
}

TEST_F(ObjectViewTest, ChromiumShowsOneSegmentPerChangeAndEveryHistoryFieldAsText) {
  const std::string dom = chromium_dump_dom(url_ + "/objects/" + encoded(kWeb));
  // Stops here on an empty or cut-off dump, which would make the checks below hard to read.
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "chromium gave:\n" << dom;
  // The state before the window (the change 30 h ago), then the four changes since.
  EXPECT_EQ(segments(dom),
            (std::vector<std::string>{"OK #2e7d32", "CRITICAL #c62828", "WARNING #ef8f00",
                                      "OK #2e7d32", "CRITICAL #c62828"}))
      << dom;
  EXPECT_NE(dom.find("measure 150 &gt; critical 100"), std::string::npos);
  // The blob was seeded on one line, so the line break and the two-space indent show that the page
  // reformats it.
  EXPECT_NE(dom.find("<pre class=\"body\">{\n  \"query\": {"), std::string::npos) << dom;

  const std::string xss = chromium_dump_dom(url_ + "/objects/" + encoded(kXss));
  // Needed before the checks for absence below, which would all pass on an empty dump.
  ASSERT_NE(xss.find("</html>"), std::string::npos) << "chromium gave:\n" << xss;
  EXPECT_EQ(segments(xss), (std::vector<std::string>{"WARNING #ef8f00"}));
  // Looks only inside the body tag, since the payload shown as text contains the word
  // data-injected too.
  EXPECT_FALSE(std::regex_search(xss, std::regex("<body[^>]*data-injected"))) << xss;
  // Chromium serializes a < in text as &lt;, so a literal <img or <script here would be a real
  // element. This catches markup that got into the page even if a content policy kept it from
  // running.
  EXPECT_EQ(xss.find("<img"), std::string::npos);
  EXPECT_EQ(xss.find("<script"), std::string::npos);
  // The script half of the payload as a text node is serialized: angle brackets escaped, single
  // quotes left alone.
  const std::string shown =
      "&lt;script&gt;document.body.setAttribute('data-injected','script')&lt;/script&gt;";
  std::size_t count = 0;
  for (std::size_t at = xss.find(shown); at != std::string::npos; at = xss.find(shown, at + 1)) {
    ++count;
  }
  // Host, object and text of the object; why, text, crossed, rule version, from, to,
  // index, hit of its change; the body's text.
  EXPECT_GE(count, 3u + 8 + 1) << xss;

  const auto [status, page] = get(url_ + "/objects/" + encoded(kWeb));
  EXPECT_EQ(status, "200");
  // Sends the headers to stdout and drops the body, so the match below can come only from a
  // header.
  const std::string head = run_shell("curl -s -D - -o /dev/null --max-time 10 " +
                                     shell_quote(url_ + "/objects/" + encoded(kWeb)));
  EXPECT_NE(head.find("script-src 'none'"), std::string::npos) << head;

  // The status page links each row to its view, and a rule to its objects only.
  const std::string front = chromium_dump_dom(url_ + "/?rule=" + encoded("logquery:web"));
  // The link is relative and uses the same encoding as the requests above; its text is the
  // object's name, not the whole id.
  EXPECT_NE(front.find("<a href=\"objects/" + encoded(kWeb) + "\">http-5xx</a>"), std::string::npos)
      << front;
  // The tag must close right after data-rule, so a hidden attribute on this row would fail the
  // match. The other rule's row below stays in the DOM but carries hidden.
  EXPECT_TRUE(std::regex_search(
      front, std::regex("<tr data-severity=\"CRITICAL\" data-rule=\"logquery:web\">")))
      << front;
  EXPECT_TRUE(std::regex_search(
      front,
      std::regex("<tr data-severity=\"WARNING\" data-rule=\"logquery:seeded\" hidden=\"\">")))
      << front;
  EXPECT_NE(front.find("<code id=\"rule-filter-key\">logquery:web</code>"), std::string::npos);

  // The result of mkdir is ignored because the folder may exist from an earlier run.
  const std::string artifacts = std::string(TEST_ARTIFACTS_DIR);
  ::mkdir(artifacts.c_str(), 0755);
  const std::string png = artifacts + "/object-view.png";
  ASSERT_TRUE(chromium_screenshot(url_ + "/objects/" + encoded(kWeb), png));
  std::printf("screenshot: %s\n", png.c_str());
}

}  // namespace
}  // namespace rookwatchd::testing
