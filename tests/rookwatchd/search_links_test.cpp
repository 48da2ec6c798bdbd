// links.in_text: the documents link ends rc_text only when the whole of it fits in the
// alert record's text room; the configured template is read from the links section.
#include <gtest/gtest.h>

#include <string>

#include "runtime/search_links.h"

namespace rookwatchd {
namespace {

TEST(SearchLinks, LinkEndsTheTextOnlyWhenItAllFits) {
  const std::string link = "https://ui.example/d?h=a%26b";
  struct Case {
    std::size_t text_bytes;
    bool appended;
  };
  const std::size_t room = kRecordTextRoom - 1 - link.size();
  for (const Case& c : {Case{0, true}, Case{10, true}, Case{room, true}, Case{room + 1, false},
                        Case{kRecordTextRoom, false}}) {
    Value record = Value::object();
    record["rc_text"] = std::string(c.text_bytes, 'x');
    EXPECT_EQ(append_link_to_text(record, link), c.appended) << c.text_bytes;
    const std::string text = record["rc_text"].get<std::string>();
    EXPECT_EQ(text, c.appended ? std::string(c.text_bytes, 'x') + " " + link
                               : std::string(c.text_bytes, 'x'));
    EXPECT_LE(text.size(), kRecordTextRoom);
  }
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
  EXPECT_FALSE(SearchLinks(Value::parse(R"({"links": {"in_text": true}})")).enabled());
}

}  // namespace
}  // namespace rookwatchd
