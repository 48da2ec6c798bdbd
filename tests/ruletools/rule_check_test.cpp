// The rule schema against what is built from it: the rule reference and examples of docs/rules.md.
#include "ruletools/rule_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "rules/rule_schema.h"
#include "scripting/interpreter.h"

namespace rookwatchd::tools {
namespace {

std::string rules_doc() {
  std::ifstream in(std::string(ROOKWATCHD_SOURCE_DIR) + "/docs/rules.md");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text between a line `begin` and the next line `end`.
std::string between(const std::string& text, const std::string& begin, const std::string& end) {
  const auto from = text.find(begin);
  if (from == std::string::npos) return "(no " + begin + ")";
  const auto start = from + begin.size();
  const auto to = text.find(end, start);
  if (to == std::string::npos) return "(no " + end + ")";
  return text.substr(start, to - start);
}

TEST(RuleReference, RulesDocHoldsTheTableTheSchemaRenders) {
  const std::string expected = rule_reference_markdown();
  const std::string in_doc =
      between(rules_doc(), "<!-- rule-reference:begin -->\n", "<!-- rule-reference:end -->");
  if (in_doc != expected) {
    std::ofstream("rule_reference.md") << expected;
    FAIL() << "docs/rules.md's rule reference differs from the rule schema; the rendered table "
              "is in rule_reference.md of the test's working directory";
  }
}

// Every nested member belongs to a member of the table, every conditional use says when,
// and every member is read by some rule type.
TEST(RuleReference, SchemaIsWhole) {
  for (const RuleMember& member : kRuleMembers) {
    SCOPED_TRACE(std::string(member.name));
    const auto dot = member.name.rfind('.');
    if (dot != std::string_view::npos) {
      EXPECT_NE(find_rule_member(member.name.substr(0, dot)), nullptr);
    }
    const bool conditional =
        member.aggregate.use == Use::kConditional || member.query.use == Use::kConditional;
    EXPECT_EQ(conditional, !member.when.empty());
    EXPECT_TRUE(member.aggregate.use != Use::kNotRead || member.query.use != Use::kNotRead);
    EXPECT_FALSE(member.meaning.empty());
  }
}

// The examples docs/rules.md gives are rules check-rules passes without a finding.
TEST(RuleReference, RulesDocExamplesAreClean) {
  const std::string text = rules_doc();
  scripting::Interpreter interpreter;
  for (const char* intro : {"An aggregate rule: one result", "A query rule: every matching"}) {
    SCOPED_TRACE(intro);
    const std::string example = between(text, intro, "\n    }\n");
    const auto open = example.find("\n    {\n");
    ASSERT_NE(open, std::string::npos);
    const std::string rule = example.substr(open) + "\n    }\n";
    const auto findings = check_rule_text(rule, &interpreter);
    for (const Finding& f : findings) ADD_FAILURE() << finding_line("docs/rules.md", f);
  }
}

}  // namespace
}  // namespace rookwatchd::tools
