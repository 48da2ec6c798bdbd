// links.in_text: the documents link ends rc_text only when the whole of it fits in the
// alert record's text room; the configured template is read from the links section.
#include "runtime/search_links.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "rookwatchd/config.h"

namespace rookwatchd {
namespace {

// Pins three behaviours of the links settings: how the link joins the record's text, when the
// section counts as enabled, and what start-up validation refuses. The first case works at the
// exact byte limit, since text and link must share kRecordTextRoom.
TEST(SearchLinks, LinkEndsTheTextOnlyWhenItAllFits) {
  const std::string link = "https://ui.example/d?h=a%26b";
  struct Case {
    std::size_t text_bytes;
    bool appended;
  };
  // The 1 is the space put between text and link. With this 28-byte link, a text of room bytes
  // ends at exactly kRecordTextRoom, and one byte more must leave the link out.
  const std::size_t room = kRecordTextRoom - 1 - link.size();
  for (const Case& c : {Case{0, true}, Case{10, true}, Case{room, true}, Case{room + 1, false},
                        Case{kRecordTextRoom, false}}) {
    Value record = Value::object();
    record["rc_text"] = std::string(c.text_bytes, 'x');
    EXPECT_EQ(append_link_to_text(record, link), c.appended) << c.text_bytes;
    const std::string text = record["rc_text"].get<std::string>();
    // The separating space is written even when the text is empty, and a link that does not fit is
    // dropped whole, never cut.
    EXPECT_EQ(text, c.appended ? std::string(c.text_bytes, 'x') + " " + link
                               : std::string(c.text_bytes, 'x'));
    EXPECT_LE(text.size(), kRecordTextRoom);
  }
  // An rc_text that is not a string is left as it was, and the call reports false.
  Value no_text = Value::object();
  no_text["rc_text"] = Value::array({"a", "b"});
  EXPECT_FALSE(append_link_to_text(no_text, link));
  EXPECT_EQ(no_text["rc_text"], Value::array({"a", "b"}));
}

TEST(SearchLinks, SettingsOfTheLinksSection) {
  EXPECT_FALSE(SearchLinks(Value::object()).enabled());
  const SearchLinks links(
      Value::parse(R"({"links": {"search_ui": "https://ui.example/{index}", "in_text": true}})"));
  EXPECT_TRUE(links.enabled());
  EXPECT_TRUE(links.in_text());
  // in_text alone enables nothing; it takes a search_ui template.
  EXPECT_FALSE(SearchLinks(Value::parse(R"({"links": {"in_text": true}})")).enabled());
}

// Everything but links is a configuration that validate_config accepts, so a refusal comes from
// the section under test.
Value document_with_links(const Value& links) {
  Value doc = Value::parse(R"({
    "check_store": {"host": "127.0.0.1", "prefix": "ck"},
    "state_store": {"host": "127.0.0.1", "prefix": "st"},
    "alerting": {"host": "alerts", "ssl_cert": "c.pem", "ssl_key": "k.pem"},
    "metrics": {"host": "influx", "port": 8086, "dbname": "db", "write_uri": "/write"},
    "elasticsearch": {"hostname": "es", "timestamp_field": "@timestamp"}
  })");
  doc["links"] = links;
  return doc;
}

TEST(SearchLinks, TheSectionIsCheckedAtStartUp) {
  // Each text is a fragment looked for in the error message, so the wording around it may change
  // freely.
  const std::vector<std::pair<Value, const char*>> refused = {
      {"https://ui", "'links' must be a JSON object"},
      {{{"search_ui", 5}}, "'links.search_ui' must be text"},
      {{{"search_ui", "javascript:alert(1)//{index}"}}, "must start with http:// or https://"},
      {{{"search_ui", "{index}"}}, "must start with http:// or https://"},
      {{{"search_ui", "https://ui/{index"}}, "'links.search_ui' does not parse"},
      {{{"search_ui", "https://ui/"}, {"in_text", "yes"}}, "'links.in_text' must be true or false"},
  };
  for (const auto& [links, names] : refused) {
    try {
      validate_config(document_with_links(links));
      ADD_FAILURE() << links.dump() << " accepted";
    } catch (const StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(names), std::string::npos) << e.what();
    }
  }
  // The scheme is matched without regard to case, and several placeholders may follow a '#'.
  EXPECT_NO_THROW(validate_config(
      document_with_links({{"search_ui", "HTTPS://ui.example/d#/?i={index}&q={query}&f={from_ms}"},
                           {"in_text", true}})));
}

}  // namespace
}  // namespace rookwatchd
