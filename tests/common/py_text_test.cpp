// Values as Python shows them, the missing-field text each caller chooses, and repr()/ascii()
// of text checked against python3 itself.
#include "common/py_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "python_oracle.h"

namespace rookwatchd {
namespace {

// The missing text is used only when the record has no such field or is not an object; a field
// that is present is rendered from its own value.
TEST(PyTextTest, FieldTextKeepsEachCallersMissingText) {
  const Value record = Value::parse(R"({"host": "db1", "n": 2, "f": 2.0, "z": null,
                                        "l": [1, "a"], "t": true})");
  struct Case {
    // A reference, so the records must outlive the table. The temporary Value() in the last row
    // lives as long as the array because Case is a plain aggregate; with a constructor it would
    // dangle.
    const Value& record;
    const char* name;
    const char* missing;
    std::string expected;
  };
  const Value not_a_mapping = Value::array({1});
  const Case cases[] = {
      {record, "host", "None", "db1"},
      {record, "n", "None", "2"},
      {record, "f", "", "2.0"},
      {record, "z", "", "None"},  // present but null is None whatever the caller's choice
      {record, "l", "None", "[1, 'a']"},
      {record, "t", "None", "True"},
      {record, "absent", "None", "None"},  // object ids and alerts, as record.get() gives
      {record, "absent", "", ""},          // rule names in log lines
      {not_a_mapping, "host", "None", "None"},
      {Value(), "host", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_default_field(c.record, c.name, c.missing), c.expected)
        << c.name << " missing=" << c.missing;
  }
  // Binary has no text form here: a present field that cannot be shown throws instead of falling
  // back to the missing text.
  EXPECT_THROW(render_default_field(Value{{"b", Value::binary({1})}}, "b", ""), TemplateError);
}

TEST(PyTextTest, TextReprAndAsciiMatchPython) {
  // Quotes, escapes, non-ASCII of each width, unprintable code points and a stray byte.
  const std::vector<std::string> texts = {
      "plain",
      "it's",
      "say \"hi\"",
      "both ' and \"",
      "back\\slash",
      "\t\n\r\x01\x7f",
      "caf\xc3\xa9",
      "\xc2\xa0nbsp",
      "\xe2\x80\xa8sep",
      "\xe4\xb8\xad",
      "\xf0\x9f\x98\x80",
      "\xef\xbf\xbe",
      "\xf3\xa0\x80\x81",
      "bad\xff byte",
      "",
  };
  // Texts travel as hex because the oracle's input is one item per line: a raw newline in a text
  // would split it.
  std::vector<std::string> hex_lines;
  for (const auto& t : texts) {
    std::string hex;
    // Unsigned, so that bytes above 0x7f give a valid index: 0xc3 becomes "c3", where a negative
    // char would index before the table.
    for (unsigned char c : t) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[c >> 4];
      hex += kHex[c & 0xF];
    }
    hex_lines.push_back(hex);
  }
  // The surrogateescape handler carries the stray 0xff through Python's text type instead of
  // failing. Each input gives two output lines, repr then ascii, and both escape newlines, so the
  // pairs stay aligned.
  const std::string script =
      "import sys\n"
      "out = sys.stdout.buffer\n"
      "with open(sys.argv[1]) as f:\n"
      "    for line in f:\n"
      "        s = bytes.fromhex(line.strip()).decode('utf-8', 'surrogateescape')\n"
      "        out.write(repr(s).encode('utf-8', 'surrogateescape') + b'\\n')\n"
      "        out.write(ascii(s).encode() + b'\\n')\n";
  const auto expected = testing::run_python(script, hex_lines);
  // Must hold before the loop indexes 2 * i and 2 * i + 1.
  ASSERT_EQ(expected.size(), 2 * texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string repr;
    std::string ascii;
    // The function appends, hence fresh strings for every text.
    append_text_repr(repr, texts[i], false);
    append_text_repr(ascii, texts[i], true);
    EXPECT_EQ(repr, expected[2 * i]) << "repr of text " << i;
    EXPECT_EQ(ascii, expected[2 * i + 1]) << "ascii of text " << i;
  }
}

TEST(PyTextTest, NestingPastTheBoundIsRefused) {
  // The innermost empty list is a level too, so the loop ends with kMaxShownNesting + 1 lists of
  // two brackets each. Were the bound 3, the text would be "[[[[]]]]", 8 characters; one more wrap
  // must throw.
  Value deep = Value::array();
  for (int i = 0; i < kMaxShownNesting; ++i) deep = Value::array({std::move(deep)});
  EXPECT_EQ(render_default(deep).size(), 2 * static_cast<std::size_t>(kMaxShownNesting + 1));
  deep = Value::array({std::move(deep)});
  EXPECT_THROW(render_default(deep), TemplateError);
}

}  // namespace
}  // namespace rookwatchd
