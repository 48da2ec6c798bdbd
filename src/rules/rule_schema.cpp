/*
 * Renders the rule schema as a Markdown table, one row for each entry of kRuleMembers and in that
 * order. Two helpers turn a member's aggregate and query reads into cell text.
 */
#include "rules/rule_schema.h"

namespace rookwatchd {
namespace {

std::string read_text(const RuleRead& read, std::string_view when) {
  switch (read.use) {
    case Use::kNotRead: return "—";
    case Use::kRequired: return "required";
    case Use::kOptional: return "optional";
    // Only this case uses the condition text: "when x" gives "required when x".
    case Use::kConditional: return "required " + std::string(when);
  }
  return "";
}

// The kind a member has for the types that read it: one word when both agree.
std::string kind_text(const RuleMember& member) {
  const bool aggregate = member.aggregate.use != Use::kNotRead;
  const bool query = member.query.use != Use::kNotRead;
  // Kinds are compared only if both rule types read the member. Text for one and number for the
  // other gives "text (aggregate), number (query)".
  if (aggregate && query && member.aggregate.kind != member.query.kind) {
    return std::string(rule_kind_name(member.aggregate.kind)) + " (aggregate), " +
           std::string(rule_kind_name(member.query.kind)) + " (query)";
  }
  // Either the kinds agree or at most one type reads the member; the query kind also serves when
  // neither does.
  return std::string(rule_kind_name(aggregate ? member.aggregate.kind : member.query.kind));
}

}  // namespace

std::string_view rule_kind_name(RuleKind kind) {
  switch (kind) {
    case RuleKind::kText: return "text";
    case RuleKind::kNumber: return "number";
    case RuleKind::kWhole: return "whole number";
    case RuleKind::kSwitch: return "switch";
    case RuleKind::kObject: return "object";
    case RuleKind::kList: return "list";
    case RuleKind::kAny: return "any";
  }
  return "";
}

std::string rule_reference_markdown() {
  std::string out =
      "| Member | Kind | Default | Aggregate rules | Query rules | Meaning |\n"
      "|---|---|---|---|---|---|\n";
  for (const RuleMember& member : kRuleMembers) {
    // The cells must follow the column order of the header above. An empty default becomes a dash,
    // so the cell is not left blank.
    out += "| `" + std::string(member.name) + "` | " + kind_text(member) + " | " +
           (member.default_text.empty() ? std::string("—") : std::string(member.default_text)) +
           " | " + read_text(member.aggregate, member.when) + " | " +
           read_text(member.query, member.when) + " | " + std::string(member.meaning) + " |\n";
  }
  return out;
}

}  // namespace rookwatchd
