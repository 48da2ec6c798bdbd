// The rule schema: the one table of the members a rule definition may hold, their kind,
// what their absence means and which rule type reads each. Three things are built from
// it and nothing else, so they cannot drift apart:
//   - the daemon's own reads: rule_field and friends (rules/rule.h) take a RuleFieldName,
//     which the compiler refuses unless the name is a member of this table;
//   - check-rules' generic checks (missing, wrong kind, unknown or unread member);
//   - the rule reference in docs/rules.md, which rule_reference_markdown() renders and a test
//     compares with the file.
//
// Names are dotted: "aggrs.atype" is the member atype of the object aggrs; for the list
// scriptlets, "scriptlets.enabled" is the member of each of its items. Everything here is
// constant data and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rookwatchd {

enum class RuleKind : std::uint8_t {
  kText,
  kNumber,
  kWhole,   // a whole number, or decimal text that spells one
  kSwitch,  // on when it equals 1 (true, 1, 1.0); false or 0 is off, anything else off too
  kObject,
  kList,
  kAny,
};

// How one rule type reads a member.
enum class Use : std::uint8_t {
  kNotRead,
  kRequired,     // read on every run of the rule (or for every result): missing fails it
  kOptional,     // read when present
  kConditional,  // required only in the case `when` names
};

struct RuleRead {
  Use use = Use::kNotRead;
  RuleKind kind = RuleKind::kAny;
};

struct RuleMember {
  std::string_view name;
  RuleRead aggregate;
  RuleRead query;
  std::string_view when;          // for kConditional: the case it is required in, "when ..."
  std::string_view default_text;  // what an absent member means, "" when required
  std::string_view meaning;       // what it does and what a wrong value does
};

// NOLINTBEGIN(readability-identifier-length)
namespace schema {
inline constexpr RuleRead kNo{};
inline constexpr RuleRead req(RuleKind k) { return {Use::kRequired, k}; }
inline constexpr RuleRead opt(RuleKind k) { return {Use::kOptional, k}; }
inline constexpr RuleRead cond(RuleKind k) { return {Use::kConditional, k}; }
using K = RuleKind;
}  // namespace schema
// NOLINTEND(readability-identifier-length)

inline constexpr RuleMember kRuleMembers[] = {
    // clang-format off
    {"name", schema::req(schema::K::kText), schema::req(schema::K::kText), "", "",
     "Display name: the rule_name of every result and the rule's name in log lines."},
    {"enabled", schema::opt(schema::K::kSwitch), schema::opt(schema::K::kSwitch), "", "on",
     "true or 1 runs the rule every pass; false or 0 keeps it stored but not run. Any other "
     "value disables it too (check-rules warns)."},
    {"type", schema::req(schema::K::kText), schema::req(schema::K::kText), "", "",
     "`aggregate` (aggregation buckets against thresholds) or `query` (every hit is a "
     "warning)."},
    {"index", schema::req(schema::K::kText), schema::req(schema::K::kText), "", "",
     "Index pattern searched: the request goes to `<index>/_search`."},
    {"query", schema::req(schema::K::kText), schema::req(schema::K::kText), "", "",
     "query_string query selecting the documents, within the search window."},
    {"searchtime", schema::req(schema::K::kText), schema::req(schema::K::kText), "", "",
     "Start of the search window relative to its end: a signed whole number and a unit s, "
     "m, h, d or w (`-15m`); the window ends now, or searchdelay before now. Without a unit "
     "the offset is zero."},
    {"searchdelay", schema::opt(schema::K::kText), schema::opt(schema::K::kText), "",
     "none: the window ends now",
     "How long before now the search window ends, so that documents the service makes "
     "searchable late are counted: a negative offset as in searchtime (`-2m`), its unit "
     "required. A zero offset is none; a positive or unreadable one fails every run of the "
     "rule."},
    {"catch_up", schema::opt(schema::K::kText), schema::opt(schema::K::kText), "", "off",
     "After failed runs, the first run that succeeds searches from where the last successful "
     "window ended, so what was indexed meanwhile is counted once, but from no further back "
     "than this offset before its end (`-6h`, as in searchtime, its unit required). It never "
     "shortens a window. A zero offset is off; a positive or unreadable one fails every run "
     "of the rule."},
    {"alert_object", schema::req(schema::K::kAny), schema::req(schema::K::kText), "", "",
     "Object of the results. Aggregate rules: taken as it is, unless a terms sub-aggregation "
     "gives the objects. Query rules: a message template filled from the result record."},
    {"warning", schema::req(schema::K::kNumber), schema::req(schema::K::kAny), "", "",
     "Aggregate rules: a measure above it is a warning (rc 1). Query rules: copied into "
     "each result."},
    {"critical", schema::req(schema::K::kNumber), schema::req(schema::K::kAny), "", "",
     "Aggregate rules: a measure above it is critical (rc 2). Query rules: copied into "
     "each result."},
    {"aggrs", schema::req(schema::K::kObject), schema::req(schema::K::kObject), "", "",
     "Aggregate rules: the top aggregation, one result per bucket, the bucket key as host. "
     "Query rules: only aggrs.aname is read."},
    {"aggrs.aname", schema::req(schema::K::kText), schema::req(schema::K::kText), "", "",
     "Aggregate rules: the aggregation's name. Query rules: the document field whose value "
     "is the host (`unknown` when a hit lacks it)."},
    {"aggrs.atype", schema::req(schema::K::kText), schema::kNo, "", "",
     "One of terms, avg, min, max, sum."},
    {"aggrs.field", schema::req(schema::K::kText), schema::kNo, "", "",
     "The document field aggregated."},
    {"aggrs.min_doc_count", schema::opt(schema::K::kWhole), schema::kNo, "", "the service's",
     "Least documents a terms bucket needs (terms only)."},
    {"aggrs.order", schema::opt(schema::K::kAny), schema::kNo, "", "the service's",
     "Bucket order by key, `asc` or `desc`."},
    {"aggrs.size", schema::opt(schema::K::kNumber), schema::kNo, "", "the service's",
     "Most buckets returned."},
    {"subaggrs", schema::opt(schema::K::kObject), schema::opt(schema::K::kObject), "", "none",
     "Aggregate rules: a second level inside each top bucket: terms gives one result per "
     "inner bucket (its key the object), avg/min/max/sum the measure. Query rules: only "
     "subaggrs.aname is read."},
    {"subaggrs.aname", schema::cond(schema::K::kText), schema::cond(schema::K::kText),
     "when subaggrs is present", "",
     "Aggregate rules: the sub-aggregation's name. Query rules: the document field whose "
     "value is the object. Empty or null: no second level."},
    {"subaggrs.atype", schema::cond(schema::K::kText), schema::kNo, "when subaggrs.aname is set", "",
     "One of terms, avg, min, max, sum."},
    {"subaggrs.field", schema::cond(schema::K::kText), schema::kNo, "when subaggrs.aname is set", "",
     "The document field aggregated."},
    {"subaggrs.min_doc_count", schema::opt(schema::K::kWhole), schema::kNo, "", "the service's",
     "As aggrs.min_doc_count."},
    {"subaggrs.order", schema::opt(schema::K::kAny), schema::kNo, "", "the service's",
     "As aggrs.order."},
    {"subaggrs.size", schema::opt(schema::K::kNumber), schema::kNo, "", "the service's",
     "As aggrs.size."},
    {"messages", schema::req(schema::K::kObject), schema::req(schema::K::kObject), "", "",
     "The message templates, filled from the result record (see Message templates)."},
    {"messages.normal", schema::req(schema::K::kText), schema::opt(schema::K::kText), "",
     "empty (query rules)",
     "Message of a result at rc 0, and of an object that expires after going quiet."},
    {"messages.warning", schema::req(schema::K::kText), schema::req(schema::K::kText), "", "",
     "Message of a result at rc 1 (every hit of a query rule)."},
    {"messages.critical", schema::req(schema::K::kText), schema::kNo, "", "",
     "Message of a result at rc 2."},
    {"messages.absent", schema::opt(schema::K::kText), schema::opt(schema::K::kText), "",
     "\"{alert_object} has sent nothing for {absent_for} s\"",
     "With absent_after: message of an object gone silent, filled from its last stored result "
     "and `absent_for` (seconds of silence)."},
    {"messages.flapping", schema::opt(schema::K::kText), schema::opt(schema::K::kText), "",
     "\"{alert_object} is flapping\"",
     "With flapping: message of the one alert sent when an object starts flapping, filled "
     "from the result record and `flapping` (the share of changes)."},
    {"direction", schema::opt(schema::K::kText), schema::kNo, "", "`above`",
     "`above`: a measure above a threshold alerts. `below`: rc 2 when the measure is below "
     "`critical`, else rc 1 below `warning` (then `critical` ≤ `warning`)."},
    {"pending", schema::opt(schema::K::kWhole), schema::opt(schema::K::kWhole), "", "1",
     "Consecutive results a raise (a higher rc, first sightings included) needs before it is "
     "stored and alerted; each must give that rc or worse. At least 1."},
    {"recovering", schema::opt(schema::K::kWhole), schema::opt(schema::K::kWhole), "", "1",
     "Consecutive results a lowering needs before it is stored and alerted. At least 1."},
    {"warning_recover", schema::opt(schema::K::kNumber), schema::kNo, "", "none",
     "An object at rc 1 goes down only when the measure is at or below it (`below`: at or "
     "above it). On the near side of `warning`."},
    {"critical_recover", schema::opt(schema::K::kNumber), schema::kNo, "", "none",
     "An object at rc 2 goes down only when the measure is at or below it (`below`: at or "
     "above it). On the near side of `critical`."},
    {"flapping", schema::opt(schema::K::kObject), schema::opt(schema::K::kObject), "", "off",
     "Flap detection over the share of changes among an object's last results, weighted to "
     "the recent (see Alert states)."},
    {"flapping.window", schema::opt(schema::K::kWhole), schema::opt(schema::K::kWhole), "", "20",
     "Results judged, 2 to 100."},
    {"flapping.high", schema::opt(schema::K::kNumber), schema::opt(schema::K::kNumber), "", "0.5",
     "A share above it starts flapping: one alert, then none until it ends."},
    {"flapping.low", schema::opt(schema::K::kNumber), schema::opt(schema::K::kNumber), "", "0.25",
     "A share below it ends flapping: the object's true state is alerted once. Below `high`."},
    {"absent_after", schema::opt(schema::K::kText), schema::opt(schema::K::kText), "", "off",
     "A duration (`5m`): an object no result touched that long is alerted once at "
     "`absent_rc` with messages.absent. Replaces the 840 s expiry by `forget_after`."},
    {"absent_rc", schema::opt(schema::K::kWhole), schema::opt(schema::K::kWhole), "", "2",
     "The rc of an absent object, 1 or 2."},
    {"forget_after", schema::opt(schema::K::kText), schema::opt(schema::K::kText), "", "`24h`",
     "With absent_after: an object silent that long is removed with one rc 0 alert."},
    {"size", schema::kNo, schema::opt(schema::K::kWhole), "", "100",
     "Query rules: the most hits a search asks for, 1 to 10,000. A run that matched more "
     "logs a warning and counts in rookwatchd_query_hits_truncated_total."},
    {"samples", schema::opt(schema::K::kWhole), schema::kNo, "", "none",
     "Sample documents kept with the evidence of a bucket whose state changes: the "
     "aggregation gets a `top_hits` of that many (1 to 10), newest first."},
    {"samples_fields", schema::opt(schema::K::kList), schema::kNo, "", "the templates' fields",
     "The document fields a sample holds, besides those the message templates name and the "
     "timestamp."},
    {"parse_enabled", schema::kNo, schema::req(schema::K::kSwitch), "", "",
     "Field extraction with a regular expression on (true or 1) or off (false or 0)."},
    {"parse_type", schema::kNo, schema::cond(schema::K::kText), "when parse_enabled is on", "",
     "`regex`, the only kind of extraction."},
    {"parse_field", schema::kNo, schema::cond(schema::K::kText),
     "when parse_enabled is on and parse_type is regex", "",
     "The document field the expression reads; a hit without it extracts nothing."},
    {"parse_expression", schema::kNo, schema::cond(schema::K::kText),
     "when parse_enabled is on and parse_type is regex", "",
     "Regular expression (Python syntax); its named groups `(?P<name>...)` become record "
     "fields."},
    {"scriptlets", schema::kNo, schema::opt(schema::K::kList), "", "none",
     "Python 3 snippets run on each hit's record in order, as a list of objects."},
    {"scriptlets.name", schema::kNo, schema::opt(schema::K::kAny), "", "None",
     "The item's name in the warnings its failures give."},
    {"scriptlets.enabled", schema::kNo, schema::cond(schema::K::kSwitch), "in every item", "",
     "The item runs when it is true or 1."},
    {"scriptlets.scriptlet", schema::kNo, schema::cond(schema::K::kText),
     "when the item is enabled", "",
     "Python source; sees `record`, `skip_state_tracking` and `record_track_state`."},
    // clang-format on
};

// The member of that dotted name; null when the table has none.
constexpr const RuleMember* find_rule_member(std::string_view name) {
  for (const RuleMember& member : kRuleMembers) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// A dotted member name split at its last '.': "aggrs.atype" is the key "atype" of the
// scope "aggrs"; a member of the rule itself has the empty scope and is its own key.
struct MemberNameParts {
  std::string_view scope;
  std::string_view key;
};

constexpr MemberNameParts split_member_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string_view(), name};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// A member name the compiler has checked against the table: a literal that names no
// member does not compile ("call to consteval function ... is not a constant
// expression"). Converts implicitly from a string literal, so reads look like
// rule_field(rule, "warning").
class RuleFieldName {
 public:
  template <std::size_t N>
  consteval RuleFieldName(const char (&name)[N])  // NOLINT(google-explicit-constructor)
      : name_(name, N - 1) {
    if (find_rule_member(name_) == nullptr) throw "not a member of the rule schema";
  }

  constexpr std::string_view text() const { return name_; }
  // The part after the last '.', the key inside its object ("normal" of "messages.normal").
  constexpr std::string_view key() const { return split_member_name(name_).key; }

 private:
  std::string_view name_;
};

// The rule reference of docs/rules.md, between its markers: one Markdown table row per
// member with its kind, default and what each rule type does with it.
std::string rule_reference_markdown();

// How a kind reads in messages and the reference ("text", "number", ...).
std::string_view rule_kind_name(RuleKind kind);

}  // namespace rookwatchd
