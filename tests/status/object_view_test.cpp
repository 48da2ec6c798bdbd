// The object view's text: the timeline strip's segments and their SVG, the evidence of
// each change as text, the API's JSON, and a page that lets no script run.
#include "status/object_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "status/status_page.h"

namespace rookwatchd::status {
namespace {

// Checks how one object and its stored changes turn into output: timeline segments and their SVG,
// the full HTML view, the page for an object that isn't tracked, the API's JSON and the
// percent-encoded path segment. The timeline test runs a table of histories, comparing first the
// computed segments and then the SVG drawn from the same history. The HTML and JSON tests share
// one object whose text fields hold markup, so a field written out unescaped shows up as a tag or
// a raw angle bracket.
constexpr double kNow = 1.8e9;
constexpr double kHour = 3600;

// A change `hours_ago` before kNow with the stored rc.
HistoryEntry change(double hours_ago, const std::string& rc) {
  // "time" must stay the first field, since the timeline test overwrites fields[0] to make an
  // unreadable time. A negative `hours_ago` gives a time after kNow.
  return HistoryEntry{{{"time", std::to_string(static_cast<long long>(kNow - hours_ago * kHour))},
                       {"why", "change"},
                       {"rc", rc}},
                      std::nullopt};
}

// Bounds are in hours before kNow, so {24, 0} is the whole window. The strip is 960 units wide, 40
// an hour: a change 2 h ago starts at x = (24 - 2) * 40 = 880 and runs 80 to the right edge.
struct Expected {
  double from_hours_ago;
  double to_hours_ago;
  const char* severity;  // nullptr: blank
  const char* x;         // the rect's x and width in the SVG, for drawn segments
  const char* width;
};

struct TimelineCase {
  const char* name;
  std::vector<HistoryEntry> history;  // newest first, as stored
  std::vector<Expected> segments;     // oldest first
};

TEST(ObjectView, TimelineHasOneSegmentPerChangeInTheLastDay) {
  HistoryEntry bad_time = change(3, "2");
  bad_time.fields[0].second = "soon";
  // In the fourth case the change 30 h ago supplies the state from 24 h to 12 h ago, and the one
  // 40 h ago plays no part. In the last case the future and unreadable entries are skipped, the
  // time before the first usable change is blank, and two neighbouring ERROR segments stay
  // separate because segments follow changes, not states.
  const std::vector<TimelineCase> cases = {
      {"no history", {}, {{24, 0, nullptr, "", ""}}},
      {"one entry",
       {change(2, "2")},
       {{24, 2, nullptr, "", ""}, {2, 0, "CRITICAL", "880.00", "80.00"}}},
      {"only older than 24 h: its state fills the window",
       {change(30, "1")},
       {{24, 0, "WARNING", "0.00", "960.00"}}},
      {"the newest before the window gives the state before the first change",
       {change(1, "0"), change(6, "1"), change(12, "2"), change(30, "0"), change(40, "2")},
       {{24, 12, "OK", "0.00", "480.00"},
        {12, 6, "CRITICAL", "480.00", "240.00"},
        {6, 1, "WARNING", "720.00", "200.00"},
        {1, 0, "OK", "920.00", "40.00"}}},
      {"an error rc, text, and entries of no readable or a future time",
       {change(-1, "2"), change(3, "504"), bad_time, change(6, "\"x\"")},
       {{24, 6, nullptr, "", ""},
        {6, 3, "ERROR", "720.00", "120.00"},
        {3, 0, "ERROR", "840.00", "120.00"}}},
  };
  for (const TimelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TimelineSegment> segments = timeline_segments(kNow, c.history);
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(segments.size(), c.segments.size());
    std::size_t drawn = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Expected& e = c.segments[i];
      EXPECT_DOUBLE_EQ(segments[i].start, kNow - e.from_hours_ago * kHour) << i;
      EXPECT_DOUBLE_EQ(segments[i].end, kNow - e.to_hours_ago * kHour) << i;
      EXPECT_EQ(segments[i].blank, e.severity == nullptr) << i;
      if (e.severity != nullptr) {
        EXPECT_STREQ(severity_name(segments[i].severity), e.severity) << i;
        ++drawn;
      }
    }
    // The SVG: one rect per segment whose state is known, in order, with its colour.
    const std::string svg = timeline_svg(kNow, c.history);
    // The groups are severity, x, width and fill, read below as 1 to 4. The regex needs a name of
    // its own because the iterator keeps a pointer to it.
    const std::regex rect(
        "<rect class=\"segment\" data-severity=\"([A-Z]+)\" x=\"([0-9.]+)\" y=\"0\" "
        "width=\"([0-9.]+)\" height=\"24\" fill=\"(#[0-9a-f]{6})\">");
    std::vector<std::smatch> rects;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator();
         ++it) {
      // A match holds iterators into `svg`, not copies, so `svg` must stay alive and unchanged
      // while `rects` is used.
      rects.push_back(*it);
    }
    ASSERT_EQ(rects.size(), drawn) << svg;
    std::size_t r = 0;
    for (const Expected& e : c.segments) {
      // A blank segment has no rect, so r advances only for drawn ones while the loop walks all
      // expected segments.
      if (e.severity == nullptr) continue;
      EXPECT_EQ(rects[r][1], e.severity) << svg;
      EXPECT_EQ(rects[r][2], e.x) << svg;
      EXPECT_EQ(rects[r][3], e.width) << svg;
      // The last colour is the one for ERROR, the only other severity the cases use.
      const char* colour = std::string(e.severity) == "CRITICAL"  ? "#c62828"
                           : std::string(e.severity) == "WARNING" ? "#ef8f00"
                           : std::string(e.severity) == "OK"      ? "#2e7d32"
                                                                  : "#6a1b9a";
      EXPECT_EQ(rects[r][4], colour) << svg;
      ++r;
    }
  }
}

// Holds both kinds of quote as well as tags, so it would also break out of an attribute value.
const std::string kEvil = "<script>document.title='x'</script><img src=x onerror=alert(1)>\"'";
const std::string kShown =
    "&lt;script&gt;document.title=&#39;x&#39;&lt;/script&gt;&lt;img src=x "
    "onerror=alert(1)&gt;&quot;&#39;";

// Every field an object and its history hold, holding markup.
ObjectDetail hostile_detail() {
  ObjectDetail d;
  TrackedObject& o = d.object;
  o.objid = "logquery:" + kEvil + ":h:o";
  o.rule_key = "logquery:" + kEvil;
  o.host = kEvil;
  o.object = kEvil;
  o.rc_text = kEvil;
  o.condition = kEvil;
  o.severity = Severity::kCritical;
  o.last_change = o.last_touched = kNow - 100;
  o.record = Value{{"id", o.objid}, {"state", 2}, {"data", {{"rc_text", kEvil}}}};
  // Two changes with the same fields and the same time; only the rc, and below the body text,
  // differ.
  for (const char* rc : {"2", "1"}) {
    HistoryEntry e;
    for (const char* name : {"why", "text", "crossed", "rule_version", "from", "to", "index",
                             "body", "hit", "extra"}) {
      e.fields.emplace_back(name, kEvil);
    }
    // Both inserts go to the front, so the final order is time, rc, then the rest.
    e.fields.insert(e.fields.begin(), {"rc", rc});
    e.fields.insert(e.fields.begin(), {"time", std::to_string(static_cast<long long>(kNow) - 50)});
    // Valid JSON, so that the view has something to pretty-print, with markup inside a string
    // value.
    e.body_text = "{\"query\": \"" + std::string("<script>x</script>") + "\"}";
    d.history.push_back(e);
  }
  // The second change keeps its "body" name but has no text, which is the case the view reports as
  // no longer kept.
  d.history[1].body_text.reset();
  return d;
}

TEST(ObjectView, EveryStoredValueStaysTextAndNoScriptMayRun) {
  const std::string page = render_object_view(kNow, hostile_detail());
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // Counts the escaped form, which shows that the values are displayed and not merely dropped. The
  // bound is 7 + 2 * 9 + 1 = 26, a minimum, so the page may repeat a value more often.
  std::size_t count = 0;
  for (std::size_t at = page.find(kShown); at != std::string::npos;
       at = page.find(kShown, at + 1)) {
    ++count;
  }
  // The id (title and heading), condition, rule, host, object and text; in each of the two
  // changes why, text, crossed, window (from and to), index, rule version, the hit, the
  // extra field; the second change's body name.
  EXPECT_GE(count, 7u + 2 * 9 + 1) << page;
  // The body pretty-printed in its own <pre>, still text.
  EXPECT_NE(page.find("<pre class=\"body\">{\n  &quot;query&quot;: &quot;&lt;script&gt;x&lt;/"
                      "script&gt;&quot;\n}</pre>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(kShown + ": no longer kept"), std::string::npos);
  // The stored values contain src=x without a quote, so the src=" pattern matches only a real
  // quoted attribute.
  for (const char* outside : {"http://", "https://", "<form", "<link", "<iframe", "src=\""}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // Stays empty if the header is absent, and the two checks for required directives then fail.
  std::string policy;
  for (const auto& [name, value] : object_view_headers()) {
    if (name == "Content-Security-Policy") policy = value;
  }
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'none'"), std::string::npos);
  // Unlike the status page, whose policy admits its own script by hash, this view has no script to
  // admit.
  EXPECT_EQ(policy.find("sha256-"), std::string::npos);

  const std::string missing = render_object_missing(kEvil, "no such object is tracked");
  EXPECT_EQ(missing.find("<script"), std::string::npos);
  EXPECT_NE(missing.find(kShown + ": no such object is tracked"), std::string::npos);
}

TEST(ObjectView, ApiJsonHoldsTheObjectAndEachEntryAsStored) {
  const ObjectDetail d = hostile_detail();
  const std::string text = object_api_json(d);
  // The values do contain '<', so it has to be written as a JSON escape; parsing turns it back,
  // which the "hit" comparison below confirms.
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(parsed.at("object"), object_json(d.object));
  ASSERT_EQ(parsed.at("history").size(), 2u);
  const auto& first = parsed.at("history").at(0);
  // The rc stays the stored string and is not turned into a number.
  EXPECT_EQ(first.at("rc"), "2");
  EXPECT_EQ(first.at("hit"), kEvil);
  EXPECT_EQ(first.at("body_text"), *d.history[0].body_text);
  // With no body text the key is left out, not written as null.
  EXPECT_FALSE(parsed.at("history").at(1).contains("body_text"));
  EXPECT_EQ(nlohmann::ordered_json::parse(object_api_error("no such object")),
            nlohmann::ordered_json::parse(R"({"error": "no such object"})"));
}

// Letters, digits and -._~ pass through; each other byte becomes % and two uppercase hex digits.
// Encoding works per byte, so the two-byte é gives %C3%A9, and a slash becomes %2F, which keeps an
// id within one path segment.
TEST(ObjectView, PathSegmentKeepsOnlyUnreservedBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"logquery:web:h1:disk", "logquery%3Aweb%3Ah1%3Adisk"},
      {"a b/c?d#e&f\"<'", "a%20b%2Fc%3Fd%23e%26f%22%3C%27"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"-._~", "-._~"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(object_path_segment(in), out) << in;
}

}  // namespace
}  // namespace rookwatchd::status
