// Field extraction must behave as the scriptlet language's own regular expressions do:
// re.search(expression, text).groupdict(). Hand-picked cases with expected groups, and a
// set of expression/text pairs compared with python3 itself.
#include "rules/regex_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/python_oracle.h"
#include "common/json_text.h"

namespace rookwatchd {
namespace {

struct GroupsCase {
  const char* label;
  const char* expression;
  const char* text;
  const char* groups;  // JSON mapping, in group order
};
// googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// GroupsCase; failures then show the label instead of raw bytes.
void PrintTo(const GroupsCase& c, std::ostream* os) { *os << c.label; }

// The rows keep three outcomes apart: a named group that took no part is null, one that matched
// nothing is "", and a failed search gives {}. An expression without named groups gives {} as
// well, even when it matches.
class ExtractNamedGroups : public ::testing::TestWithParam<GroupsCase> {};

TEST_P(ExtractNamedGroups, Table) {
  const GroupsCase& c = GetParam();
  const Value got = extract_named_groups(c.expression, c.text);
  // dump() keeps the order, so this also checks that groups come in group order.
  EXPECT_EQ(got.dump(), Value::parse(c.groups).dump()) << c.expression << " on " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractNamedGroups,
    ::testing::Values(
        GroupsCase{"python_named_groups", R"(user (?P<user>\w+) from (?P<ip>[\d.]+))",
                   "Failed password for user alice from 10.0.0.5 port 22",
                   R"({"user": "alice", "ip": "10.0.0.5"})"},
        // Groups are reported by group number, not by name or by where they matched.
        GroupsCase{"group_order", R"((?P<zeta>a)(?P<alpha>b))", "ab",
                   R"({"zeta": "a", "alpha": "b"})"},
        GroupsCase{"unicode_digits", R"((?P<n>\d+))", "code \u0663\u0664\u0665!",
                   R"({"n": "\u0663\u0664\u0665"})"},
        GroupsCase{"ascii_range_is_not_unicode_digits", R"((?P<n>[0-9]+))", "x\u0661\u0662y",
                   R"({})"},
        GroupsCase{"word_non_ascii", R"((?P<w>\w+))", "  \u00c6r\u00f8sk\u00f8bing!",
                   R"({"w": "\u00c6r\u00f8sk\u00f8bing"})"},
        GroupsCase{"word_cjk", R"((?P<w>\w+))", "\u65e5\u672c\u8a9e \u30c6",
                   R"({"w": "\u65e5\u672c\u8a9e"})"},
        GroupsCase{"word_boundary_unicode", R"(\b(?P<w>caf\w)\b)", "un caf\u00e9 noir",
                   R"({"w": "caf\u00e9"})"},
        GroupsCase{"dot_is_a_code_point", R"((?P<c>.)!)", "\U0001F600!",
                   R"({"c": "\ud83d\ude00"})"},
        GroupsCase{"search_not_anchored", R"((?P<lvl>ERROR|WARN))", "2024 [WARN] disk",
                   R"({"lvl": "WARN"})"},
        GroupsCase{"first_match_wins", R"((?P<n>\d+))", "a 12 b 345", R"({"n": "12"})"},
        GroupsCase{"optional_group_not_taking_part", R"((?P<x>\d+)(?:-(?P<y>\d+))?)", "port 80",
                   R"({"x": "80", "y": null})"},
        GroupsCase{"other_alternative", R"((?P<a>a)|(?P<b>b))", "xb", R"({"a": null, "b": "b"})"},
        GroupsCase{"unnamed_groups_give_nothing", R"((\d+)-(?P<y>\d+)-(\d+))", "1-2-3",
                   R"({"y": "2"})"},
        GroupsCase{"no_named_groups", R"(\d+)", "42", R"({})"},
        GroupsCase{"no_match", R"((?P<user>\w+)@)", "no address here", R"({})"},
        GroupsCase{"empty_group_is_text", R"(x(?P<e>)y)", "xy", R"({"e": ""})"},
        // Written as the dialect writes them, though PCRE2 spells them otherwise.
        GroupsCase{"end_of_text_only", R"((?P<w>\w+)\Z)", "abc\n", R"({})"},
        GroupsCase{"dollar_before_final_newline", R"((?P<w>\w+)$)", "abc\n", R"({"w": "abc"})"},
        GroupsCase{"code_point_escape", R"((?P<e>\u00e9+|\U0001F600))", "caf\u00e9\u00e9",
                   R"({"e": "\u00e9\u00e9"})"},
        GroupsCase{"open_lower_bound", R"((?P<x>a{,2}))", "aaa", R"({"x": "aa"})"},
        GroupsCase{"backreference_by_name", R"((?P<c>\w)(?P=c))", "abccd", R"({"c": "c"})"}));

TEST(ExtractNamedGroupsErrors, InvalidExpressionsThrowRegexError) {
  // In turn: an unclosed group, a repeat with nothing before it, a group name starting with a
  // digit, a stray closing parenthesis, a reversed range and a group name used twice.
  for (const char* expression :
       {"(?P<user>\\w+", "*abc", "(?P<1bad>x)", "a)", "[z-a]", "(?P<d>a)(?P<d>b)"}) {
    EXPECT_THROW(extract_named_groups(expression, "abc"), RegexError) << expression;
  }
  // A failed compile is not cached as a success.
  EXPECT_THROW(extract_named_groups("(?P<user>\\w+", "abc"), RegexError);
}

// Backtracking without end over a long field gives up at the match limits instead of
// holding the worker for seconds; the same expression over a short field, and plain
// expressions over long fields, match as usual.
TEST(ExtractNamedGroupsLimits, CatastrophicBacktrackingIsRefusedOrdinaryWorkIsNot) {
  // The closing "b" keeps $ from matching after the run of a's, so the engine has to try the many
  // ways of splitting 30000 letters among the repeats before it can report no match.
  const std::string long_a = std::string(30000, 'a') + "b";
  for (const char* expression : {"(?P<x>a|aa)+$", "(?P<x>a+)+$"}) {
    EXPECT_THROW(extract_named_groups(expression, long_a), RegexCostError) << expression;
    // On "aaa" the first greedy attempt already reaches the end, so the same expression succeeds
    // at once; size 1 is the single named group x.
    EXPECT_EQ(extract_named_groups(expression, "aaa").size(), 1u) << expression;
  }
  // 30000 letters and the 11 characters of " user=alice" make 30011. The first search has to pass
  // over the whole run before it matches, and the second has to return all 30011 characters.
  const std::string long_line = std::string(30000, 'w') + " user=alice";
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(extract_named_groups("user=(?P<user>\\w+)", long_line), (Value{{"user", "alice"}}));
  EXPECT_EQ(extract_named_groups("(?P<all>.*)$", long_line)["all"].get<std::string>().size(),
            long_line.size());
}

TEST(ExtractNamedGroupsCache, ReusedExpressionGivesIndependentResults) {
  const std::string expression = R"((?P<a>a)?(?P<b>b+))";
  // This result is held across the later searches and checked again below, so a result that shared
  // storage with the cached expression would be caught.
  const Value first = extract_named_groups(expression, "abb");
  EXPECT_EQ(first.dump(), R"({"a":"a","b":"bb"})");
  // The second search on the same compiled expression: "a" takes no part this time,
  // and nothing of the first match may show through.
  EXPECT_EQ(extract_named_groups(expression, "xb").dump(), R"({"a":null,"b":"b"})");
  // Without a "b" there is no match at all, which gives an empty mapping and not two nulls.
  EXPECT_EQ(extract_named_groups(expression, "zzz").dump(), "{}");
  EXPECT_EQ(first.dump(), R"({"a":"a","b":"bb"})");
  EXPECT_EQ(extract_named_groups(expression, "abb"), first);
}

TEST(ExtractNamedGroupsCache, StaysCorrectWhenManyExpressionsPassThrough) {
  const std::string kept = R"((?P<k>k\d))";
  EXPECT_EQ(extract_named_groups(kept, "k1").dump(), R"({"k":"k1"})");
  // 1100 different expressions pass between the two uses of the kept one, so its entry may have
  // been dropped or moved by then; the answer must be the same either way.
  for (int i = 0; i < 1100; ++i) {
    const std::string expression = "(?P<g>" + std::to_string(i) + ")";
    // Each expression matches just its own number, for example (?P<g>12) on "n12". Since the group
    // name is always g, a mix-up between cached expressions shows in the value. ASSERT stops at
    // the first one instead of reporting up to 1100.
    ASSERT_EQ(extract_named_groups(expression, "n" + std::to_string(i))["g"], std::to_string(i));
  }
  // The text differs from the first use, so a stored result returned in place of a new search
  // would fail here.
  EXPECT_EQ(extract_named_groups(kept, "xk2").dump(), R"({"k":"k2"})");
}

// --- python3 as the oracle ------------------------------------------------------------

TEST(ExtractNamedGroupsOracle, MatchesPythonReSearchGroupdict) {
  struct Pair {
    const char* expression;
    const char* text;
  };
  // The outer parentheses belong to the raw literal, so the third pair from the end really is an
  // unclosed group; it and the two after it are expected to fail on both sides. Some less obvious
  // rows: "." takes "\r", because only "\n" ends a line; a "]" placed first in a class is literal;
  // and \\Z is a backslash followed by Z, not the end of the text.
  const std::vector<Pair> pairs = {
      {R"((?P<user>\w+)@(?P<host>[\w.]+))", "mail from bob@example.org today"},
      {R"(user=(?P<user>\S+))", "login user=alice ok"},
      {R"((?P<num>\d+))", "abc \u0663\u0664\u0665 def"},
      {R"((?P<num>\d+))", "no digits"},
      {R"((?P<w>\w+))", "  \u00c6r\u00f8sk\u00f8bing!"},
      {R"((?P<w>\w+))", "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8"},
      {R"(^(?P<first>\w+))", "hello world"},
      {R"(^(?P<first>\w+))", " hello world"},
      {R"((?P<last>\w+)$)", "hello world\n"},
      {R"((?P<last>\w+)\Z)", "hello world\n"},
      {R"((?P<last>\w+)\Z)", "hello world"},
      {R"(\A(?P<first>\w+))", "hello world"},
      {R"((?P<a>a)|(?P<b>b))", "xb"},
      {R"((?P<x>\d+)(?:-(?P<y>\d+))?)", "port 80"},
      {R"((\d+)-(?P<y>\d+))", "10-20"},
      {R"((?i)(?P<lvl>error|warn))", "ERROR: disk"},
      {R"((?P<all>.*))", ""},
      {R"((?P<dot>a.c))", "a\nc"},
      {R"((?s)(?P<dot>a.c))", "a\nc"},
      {R"((?m)^(?P<line>\w+)$)", "one two\nthree"},
      {R"((?P<cr>a.)$)", "xa\r"},
      {R"((?P<q>"[^"]*"))", "say \"hi\" now"},
      {R"((?P<ws>\s+))", "a\u00a0\u2003b"},
      {R"(\b(?P<word>caf\w)\b)", "un caf\u00e9 noir"},
      {R"((?P<d>[0-9]+))", "x\u0661\u0662y"},
      {R"((?P<rep>(?P<inner>ab)+))", "xxababab"},
      {R"((?P<bk>\w)(?P=bk))", "abccd"},
      {R"((?P<lazy>a+?))", "aaa"},
      {R"((?P<c>.)!)", "\U0001F600!"},
      {R"((?P<x>x{2,3}))", "xxxx"},
      {R"((?P<x>a{,2}))", "aaa"},
      {R"((?P<lit>a{x))", "a{x"},
      {R"((?P<ip>(?:\d{1,3}\.){3}\d{1,3}))", "from 192.168.1.10 port"},
      {R"((?P<n>\d+)(?=px))", "10em 20px"},
      {R"((?<=\$)(?P<amt>\d+))", "cost $45"},
      {R"((?P<nw>\W+))", "ab, cd"},
      {R"((?P<e>\u00e9+))", "caf\u00e9\u00e9"},
      {R"((?P<tab>\t)(?P<rest>\w))", "a\tb"},
      {R"((?P<u>[\u00e0-\u00ff]+))", "voil\u00e0!"},
      {R"((?P<u>\U0001F600))", "x\U0001F600"},
      {R"((?P<x>a{,}))", "aaa"},
      {R"((?P<c>[]{,}]+))", "a]{,}b"},
      {R"((?P<c>[^]a]+))", "]]bc"},
      {R"((?P<b>\\Z))", "a\\Zb"},
      {R"((?P<user>\w+)", "abc"},
      {R"((?P<1bad>x))", "x"},
      {R"(*abc)", "abc"},
  };

  // The expression and text reach python3 as JSON, so every character arrives as is.
  std::vector<std::string> lines;
  // JSON escapes a newline inside a text, so each pair stays on one line, which the script's line
  // loop depends on.
  for (const Pair& p : pairs) lines.push_back(to_json_text(Value::array({p.expression, p.text})));
  // The script prints one line for each input line, also for a refused expression, so output line
  // i belongs to pair i. A search without a match prints {}, the same as the function under test
  // returns.
  const std::string script = R"(
import json, re, sys
for line in open(sys.argv[1], encoding="utf-8"):
    expression, text = json.loads(line)
    try:
        m = re.search(expression, text)
    except re.error:
        print("ERROR")
        continue
    print(json.dumps(m.groupdict() if m else {}))
)";
  const std::vector<std::string> expected = testing::run_python(script, lines);
  // This has to be fatal: the loop below indexes expected by the position in pairs and would read
  // past the end of a shorter output.
  ASSERT_EQ(expected.size(), pairs.size());

  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::string got;
    try {
      got = extract_named_groups(pairs[i].expression, pairs[i].text).dump();
    } catch (const RegexError&) {
      // Only the fact of refusal is compared, not the wording, which differs between the two
      // engines. An exception outside RegexError is not caught here and fails the test.
      got = "ERROR";
    }
    const std::string want = expected[i] == "ERROR" ? "ERROR" : Value::parse(expected[i]).dump();
    EXPECT_EQ(got, want) << "re.search(" << to_json_text(pairs[i].expression) << ", "
                         << to_json_text(pairs[i].text) << ")";
  }
}

}  // namespace
}  // namespace rookwatchd
