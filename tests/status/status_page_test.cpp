// The status page's text: what every value becomes in HTML, the one script the page may
// run (its hash in the policy), the order of the objects and the JSON for other tools.
#include "status/status_page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace rookwatchd::status {
namespace {

TEST(StatusPage, HtmlEscapeLeavesNoMarkupAndOnlyValidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b \"c\" 'd'", "a &amp; b &quot;c&quot; &#39;d&#39;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x94\xA5", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x94\xA5"},
      {std::string("nul\0byte", 8),
       "nul\xEF\xBF\xBD"
       "byte"},
      {"stray \xFF\xC3", "stray \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three strays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

TEST(StatusPage, SeverityFollowsTheStoredRc) {
  const std::vector<std::pair<Value, Severity>> cases = {
      {0, Severity::kOk},         {0.0, Severity::kOk},       {1, Severity::kWarning},
      {2, Severity::kCritical},   {2.0, Severity::kCritical}, {3, Severity::kError},
      {-1, Severity::kError},     {502, Severity::kError},    {504, Severity::kError},
      {1.5, Severity::kError},    {"2", Severity::kError},    {true, Severity::kError},
      {nullptr, Severity::kError}};
  for (const auto& [rc, severity] : cases) {
    EXPECT_EQ(severity_name(severity_of(rc)), std::string(severity_name(severity))) << rc.dump();
  }
}

TEST(StatusPage, AgesAndOrder) {
  const std::vector<std::pair<double, std::string>> ages = {
      {-5, "0s"},     {0.9, "0s"},     {45, "45s"},  {60, "1m"},
      {725, "12m5s"}, {7980, "2h13m"}, {7200, "2h"}, {3 * 86400 + 4 * 3600 + 59, "3d4h"}};
  for (const auto& [seconds, text] : ages) EXPECT_EQ(age_text(seconds), text) << seconds;

  const auto object = [](const char* id, Severity s, double change) {
    TrackedObject o;
    o.objid = id;
    o.severity = s;
    o.last_change = change;
    return o;
  };
  std::vector<TrackedObject> objects = {object("ok", Severity::kOk, 1),
                                        object("warn-new", Severity::kWarning, 50),
                                        object("err", Severity::kError, 10),
                                        object("crit-new", Severity::kCritical, 40),
                                        object("warn-old", Severity::kWarning, 5),
                                        object("crit-old", Severity::kCritical, 20)};
  sort_worst_first(objects);
  std::vector<std::string> ids;
  for (const TrackedObject& o : objects) ids.push_back(o.objid);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"crit-old", "crit-new", "err", "warn-old", "warn-new", "ok"}));
}

// Every field a store, a rule or a document fills, holding markup.
PageInput hostile_page() {
  const std::string evil = "<script>document.title='x'</script><img src=x onerror=alert(1)>\"'";
  PageInput in;
  in.now = 1.8e9;
  TrackedObject o;
  o.objid = "logquery:" + evil + ":h:o";
  o.rule_key = "logquery:" + evil;
  o.host = evil;
  o.object = evil;
  o.rc_text = evil;
  o.severity = Severity::kCritical;
  o.last_change = o.last_touched = 1.8e9 - 100;
  in.objects.objects.push_back(o);
  TrackedObject bad = o;
  bad.unreadable = "unreadable state record " + evil;
  bad.severity = Severity::kError;
  in.objects.objects.push_back(bad);
  TrackedObject fine = o;
  fine.severity = Severity::kOk;
  in.objects.objects.push_back(fine);
  in.runs.push_back(
      RuleRun{"logquery:" + evil, evil, 1.8e9 - 5, 0.25, RunOutcome::kError, 3, evil});
  in.heartbeat.health_problem = evil;
  in.heartbeat.health_problems = {evil};
  in.heartbeat.coordination = "instance " + evil + ", 0 peers, running 1 of 1 enabled rules";
  return in;
}

std::string sha256_base64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

TEST(StatusPage, ValuesNeverBecomeMarkupAndOnlyThePagesOwnScriptMayRun) {
  const std::string page = render_status_page(hostile_page());
  // The page's own script is the only one, and the only element that could run code.
  EXPECT_EQ(page.find("<script>"), page.rfind("<script>"));
  EXPECT_EQ(page.find("<img"), std::string::npos);
  const std::string shown =
      "&lt;script&gt;document.title=&#39;x&#39;&lt;/script&gt;&lt;img src=x "
      "onerror=alert(1)&gt;&quot;&#39;";
  std::size_t count = 0;
  for (std::size_t at = page.find(shown); at != std::string::npos; at = page.find(shown, at + 1)) {
    ++count;
  }
  // Rule, host, object and message of three rows, the unreadable cause, the rule's key
  // and name, the health text, the coordination line.
  EXPECT_GE(count, 13u) << page;
  EXPECT_NE(page.find("<dt>Coordination</dt>"), std::string::npos);
  PageInput alone = hostile_page();
  alone.heartbeat.coordination.clear();
  EXPECT_EQ(render_status_page(alone).find("<dt>Coordination</dt>"), std::string::npos);

  const std::size_t open = page.find("<script>") + 8;
  const std::string script = page.substr(open, page.find("</script>", open) - open);
  EXPECT_EQ(script, status_page_script());
  std::string policy;
  for (const auto& [name, value] : page_headers()) {
    if (name == "Content-Security-Policy") policy = value;
  }
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'sha256-" + sha256_base64(script) + "'"), std::string::npos)
      << policy;
  // Nothing on the page loads from elsewhere or sends anything anywhere.
  for (const char* outside : {"http://", "https://", "<form", "<link", "<iframe", "src=\""}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // The only links are the page's own: each object's view, each rule's objects and the
  // whole page again, all relative, their ids percent-encoded (no quote, no markup).
  const std::regex link("href=\"([^\"]*)\"");
  std::size_t links = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator();
       ++it, ++links) {
    EXPECT_TRUE(std::regex_match(
        (*it)[1].str(), std::regex("objects/[A-Za-z0-9%._~-]+|\\?rule=[A-Za-z0-9%._~-]+|\\./")))
        << (*it)[1];
  }
  EXPECT_EQ(links, 3u + 1 + 1);  // three object rows, one rule, the rule filter's way back
  EXPECT_NE(
      page.find("<a href=\"objects/logquery%3A%3Cscript%3Edocument.title%3D%27x%27%3C%2Fscript%3E"),
      std::string::npos);
}

// Each object row opens the object's view; each rule of the Rules table its objects.
TEST(StatusPage, RowsLinkToTheirObjectAndRulesToTheirObjects) {
  PageInput in;
  in.now = 1.8e9;
  TrackedObject o;
  o.objid = "logquery:web:host 1:disk/sda";
  o.rule_key = "logquery:web";
  o.host = "host 1";
  o.object = "disk/sda";
  o.severity = Severity::kWarning;
  in.objects.objects.push_back(o);
  TrackedObject unnamed = o;
  unnamed.objid = "logquery:web:host 1:";
  unnamed.object = "";
  in.objects.objects.push_back(unnamed);
  in.runs.push_back(RuleRun{"logquery:web", "web", 1.8e9 - 5, 0.25, RunOutcome::kOk, 3, ""});
  const std::string page = render_status_page(in);
  EXPECT_NE(page.find("<tr data-severity=\"WARNING\" data-rule=\"logquery:web\">"),
            std::string::npos)
      << page;
  EXPECT_NE(
      page.find("<td class=\"text\"><a href=\"objects/logquery%3Aweb%3Ahost%201%3Adisk%2Fsda\">"
                "disk/sda</a></td>"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"objects/logquery%3Aweb%3Ahost%201%3A\">(none)</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"id\"><a href=\"?rule=logquery%3Aweb\">logquery:web</a></td>"),
            std::string::npos);
}

// With links.search_ui each object row links to its documents: the link an attribute value
// escaped like any text, and only an http or https one shown. Nothing else on the page
// points elsewhere.
TEST(StatusPage, DocumentsLinksAreEscapedAndOnlyWebAddresses) {
  PageInput in = hostile_page();
  in.objects.objects[0].link = "https://ui.example/d?h=\"><script>alert(1)</script>&q=a'b";
  in.objects.objects[1].link = "https://ui.example/unreadable-row-shows-none";
  in.objects.objects[2].link = "javascript:alert(document.cookie)";
  const std::string page = render_status_page(in);
  EXPECT_EQ(page.find("<script>"), page.rfind("<script>"));
  EXPECT_NE(page.find("<a class=\"docs\" rel=\"noopener noreferrer\" "
                      "href=\"https://ui.example/d?h=&quot;&gt;&lt;script&gt;alert(1)&lt;/"
                      "script&gt;&amp;q=a&#39;b\">documents</a>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
  EXPECT_EQ(page.find("unreadable-row-shows-none"), std::string::npos);
  // Besides the page's own links (objects/..., ?rule=..., ./), the one documents link.
  std::size_t outside_links = 0;
  for (std::size_t at = page.find("href=\""); at != std::string::npos;
       at = page.find("href=\"", at + 1)) {
    const std::string_view target = std::string_view(page).substr(at + 6);
    if (target.rfind("objects/", 0) == 0 || target.rfind("?rule=", 0) == 0 ||
        target.rfind("./", 0) == 0) {
      continue;
    }
    ++outside_links;
  }
  EXPECT_EQ(outside_links, 1u);
  for (const char* outside : {"http://", "<form", "<link", "<iframe", "src=\""}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

// While /health reports problems the page opens with them, one item each, before any
// table; a healthy daemon's page has no banner.
TEST(StatusPage, HealthProblemsOpenThePage) {
  PageInput in = hostile_page();
  in.heartbeat.health_problems = {"state store down: <b>x</b>", "rule runs stalled: & more"};
  const std::string page = render_status_page(in);
  const auto banner = page.find("<div id=\"health-problems\" role=\"alert\">");
  ASSERT_NE(banner, std::string::npos) << page;
  EXPECT_LT(banner, page.find("<h2>"));
  const std::string shown = page.substr(banner, page.find("</div>", banner) - banner);
  EXPECT_NE(shown.find("503 (2 problems)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<li>state store down: &lt;b&gt;x&lt;/b&gt;</li><li>rule runs stalled: "
                       "&amp; more</li>"),
            std::string::npos)
      << shown;
  in.heartbeat.health_problems.clear();
  in.heartbeat.health_problem.reset();
  EXPECT_EQ(render_status_page(in).find("health-problems\""), std::string::npos);
}

TEST(StatusPage, ObjectsJsonEscapesLessThanAndRoundTrips) {
  const PageInput in = hostile_page();
  ObjectsView view = in.objects;
  view.objects[0].record = Value{{"id", view.objects[0].objid},
                                 {"state", 2},
                                 {"data", {{"rc_text", view.objects[0].rc_text}}}};
  const std::string text = objects_api_json(in.now, view);
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(parsed.at("counts"),
            nlohmann::ordered_json::parse(R"({"CRITICAL": 1, "ERROR": 1, "WARNING": 0, "OK": 1})"));
  EXPECT_EQ(parsed.at("objects").at(0).at("data").at("rc_text"), view.objects[0].rc_text);
  EXPECT_EQ(parsed.at("objects").at(1).at("unreadable"), view.objects[1].unreadable);
  ObjectsView down;
  down.error = "state store h: <down>";
  EXPECT_EQ(nlohmann::ordered_json::parse(objects_api_json(1, down)).at("error"),
            "state store h: <down>");
}

}  // namespace
}  // namespace rookwatchd::status
