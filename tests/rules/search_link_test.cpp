// The documents link: each filled value percent-encoded (the template's own text left
// alone), the window's ends in both forms, and a template that does not fill answered
// with its cause, never a partial link.
#include "rules/search_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rules/search_request.h"

namespace rookwatchd {
namespace {

// The host is a Value, not text, so that a number and a null can be cases too: 42 is written as
// its digits and null as None, not as an empty string.
struct EncodeCase {
  const char* name;
  Value host;
  const char* link;  // of "https://ui.example/d?h={alert_hostname}&x=1#/a"
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class LinkEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(LinkEncoding, EachValueIsEncodedTheTemplateIsNot) {
  Value fields = Value::object();
  fields["alert_hostname"] = GetParam().host;
  // The template has its own ?, =, &, # and /, characters that some of the hosts contain as well.
  // They must stay raw in the template and be escaped in the value, so encoding the finished link
  // as a whole would fail here.
  const FilledLink filled = fill_link("https://ui.example/d?h={alert_hostname}&x=1#/a", fields);
  ASSERT_TRUE(filled.link.has_value()) << filled.problem;
  EXPECT_EQ(*filled.link, GetParam().link);
  EXPECT_EQ(filled.problem, "");
}

// Escapes go byte by byte over the UTF-8 text: é is C3 A9 and becomes %C3%A9. A percent sign is
// escaped even where the value already looks encoded, so 100%25 becomes 100%2525 and a single
// decoding gives back the original value.
INSTANTIATE_TEST_SUITE_P(
    Hosts, LinkEncoding,
    ::testing::Values(
        EncodeCase{"plain", "web-01.example_a~b",
                   "https://ui.example/d?h=web-01.example_a~b&x=1#/a"},
        EncodeCase{"ampersand", "a&b=c", "https://ui.example/d?h=a%26b%3Dc&x=1#/a"},
        EncodeCase{"hash", "a#b", "https://ui.example/d?h=a%23b&x=1#/a"},
        EncodeCase{"space", "a b", "https://ui.example/d?h=a%20b&x=1#/a"},
        EncodeCase{"slash_question", "a/b?c", "https://ui.example/d?h=a%2Fb%3Fc&x=1#/a"},
        EncodeCase{"percent", "100%25", "https://ui.example/d?h=100%2525&x=1#/a"},
        EncodeCase{"accent", "caf\xc3\xa9", "https://ui.example/d?h=caf%C3%A9&x=1#/a"},
        EncodeCase{"cjk", "\xe6\x97\xa5\xe6\x9c\xac",
                   "https://ui.example/d?h=%E6%97%A5%E6%9C%AC&x=1#/a"},
        EncodeCase{"quote_angle", "\"<x>'", "https://ui.example/d?h=%22%3Cx%3E%27&x=1#/a"},
        EncodeCase{"empty", "", "https://ui.example/d?h=&x=1#/a"},
        EncodeCase{"number", 42, "https://ui.example/d?h=42&x=1#/a"},
        EncodeCase{"null", nullptr, "https://ui.example/d?h=None&x=1#/a"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LinkFields, RuleAndWindowMembers) {
  // index is in both the record and the rule. The link must show logs-%2A, so the rule's member
  // wins over the record's.
  const Value record =
      Value::parse(R"({"alert_hostname": "h", "alert_object": "o", "rc": 2, "index": "shadowed"})");
  const Value rule =
      Value::parse(R"({"index": "logs-*", "query": "level:error AND host:\"a b\""})");
  // 2026-12-15T10:00:00Z back to 09:45:00Z
  const TimePoint to = std::chrono::system_clock::from_time_t(1797328800);
  // 15 minutes are 900 s, so the start is 1797328800 - 900 = 1797327900, which {from_ms} writes as
  // 1797327900000.
  const SearchWindow window{to - std::chrono::minutes(15), to};
  const Value fields = link_fields(record, rule, window);
  const FilledLink filled = fill_link(
      "https://ui.example/app#/?index={index}&query={query}&from={from}&to={to}"
      "&f={from_ms}&t={to_ms}&o={alert_object}&rc={rc}",
      fields);
  ASSERT_TRUE(filled.link.has_value()) << filled.problem;
  EXPECT_EQ(*filled.link,
            "https://ui.example/app#/?index=logs-%2A&query=level%3Aerror%20AND%20host%3A%22a%20b%22"
            "&from=2026-12-15T09%3A45%3A00Z&to=2026-12-15T10%3A00%3A00Z"
            "&f=1797327900000&t=1797328800000&o=o&rc=2");
}

TEST(FillLink, TemplatesThatDoNotFill) {
  const Value fields = Value::parse(R"({"alert_hostname": "h"})");
  struct Case {
    const char* tmpl;
    const char* problem;
  };
  // The first template has a field that fills before the one that does not, so a half-filled link
  // would be noticed. An unclosed brace and an unsupported !x suffix share one cause.
  for (const Case& c :
       {Case{"https://ui.example/?h={alert_hostname}&x={nope}", "unknown field 'nope'"},
        Case{"https://ui.example/?h={alert_hostname", "invalid format string"},
        Case{"https://ui.example/?h={alert_hostname!x}", "invalid format string"}}) {
    const FilledLink filled = fill_link(c.tmpl, fields);
    EXPECT_FALSE(filled.link.has_value()) << c.tmpl;
    EXPECT_EQ(filled.problem, c.problem) << c.tmpl;
  }
}

TEST(IsWebLink, OnlyHttpAndHttps) {
  EXPECT_TRUE(is_web_link("http://a"));
  EXPECT_TRUE(is_web_link("HTTPS://a/{x}"));
  // The scheme must be spelled out in the template itself: "{url}" is refused because a field
  // would supply it, while a placeholder after the scheme is fine. "https:/a" fails for its single
  // slash.
  for (const char* url :
       {"javascript:alert(1)", "data:text/html,x", "//a", "{url}", "ftp://a", "https:/a", ""}) {
    EXPECT_FALSE(is_web_link(url)) << url;
  }
}

}  // namespace
}  // namespace rookwatchd
