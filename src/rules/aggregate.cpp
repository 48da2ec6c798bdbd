#include "rules/aggregate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/numbers.h"
#include "rules/rule_schema.h"

namespace rookwatchd {
namespace {

// The options are the members of a rule's aggrs (or subaggrs) as the schema lists them.
static_assert(find_rule_member("aggrs.aname") && find_rule_member("aggrs.atype") &&
              find_rule_member("aggrs.field") && find_rule_member("aggrs.min_doc_count") &&
              find_rule_member("aggrs.order") && find_rule_member("aggrs.size") &&
              find_rule_member("subaggrs.aname") && find_rule_member("subaggrs.atype") &&
              find_rule_member("subaggrs.field") && find_rule_member("subaggrs.min_doc_count") &&
              find_rule_member("subaggrs.order") && find_rule_member("subaggrs.size"));

// An option counts as given when it is present, whatever its value (null included: the
// body then carries null, as the rule says).
const Value* given(const Value& options, std::string_view name) {
  if (!options.is_object()) return nullptr;
  const auto it = options.find(name);
  if (it == options.end()) return nullptr;
  return &*it;
}

// The name of a clause as text; an absent, null or empty name is none.
std::optional<std::string> clause_name(const Value& aname) {
  if (aname.is_string()) {
    const auto& text = aname.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (aname.is_null()) return std::nullopt;
  throw RequestError("aggregation name must be text: " + to_json_text(aname));
}

// The last double below 9.2e18: fractions from there on were always refused.
constexpr long long kMinDocCountBound = 9'199'999'999'999'998'976;

// Whole numbers lose their fraction; text must spell a decimal integer (blanks around
// it and a sign allowed).
long long min_doc_count_of(const Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    if (const auto n = truncated_number(value, -kMinDocCountBound, kMinDocCountBound)) return *n;
  }
  if (value.is_string()) {
    if (const auto n = parse_decimal(value.get_ref<const std::string&>())) return *n;
  }
  throw RequestError("add(): min_doc_count is not an integer: " + to_json_text(value));
}

}  // namespace

Aggregate::Aggregate(const Value& options) {
  if (options.is_object() && options.contains("aname") && options.contains("atype")) {
    add(options["aname"], options["atype"], options);
  }
}

void Aggregate::add(const Value& aname, const Value& atype, const Value& options) {
  const auto name = clause_name(aname);
  if (!name) return;
  if (aggs_.contains(*name)) {
    throw RequestError("add(): an aggregate with that name already exists");
  }
  if (!atype.is_string()) return;
  const auto& type = atype.get_ref<const std::string&>();
  if (std::find(AGGREGATION_TYPES.begin(), AGGREGATION_TYPES.end(), type) ==
      AGGREGATION_TYPES.end()) {
    return;
  }
  const Value* field = given(options, "field");
  if (field == nullptr) throw RequestError("add(): field is required for term aggregate");

  Value body = Value::object();
  body["field"] = *field;
  if (const Value* count = given(options, "min_doc_count"); count != nullptr && type == "terms") {
    body["min_doc_count"] = min_doc_count_of(*count);
  }
  if (const Value* order = given(options, "order"); order != nullptr) {
    body["order"] = Value{{"_key", *order}};
  }
  if (const Value* size = given(options, "size"); size != nullptr) body["size"] = *size;

  Value clause = Value::object();
  clause[type] = std::move(body);
  aggs_[*name] = std::move(clause);
}

void Aggregate::add_subaggr(const Value& name, const Aggregate& subaggr) {
  const std::string key = name.is_string() ? name.get<std::string>() : std::string();
  const auto it = aggs_.find(key);
  if (key.empty() || it == aggs_.end()) throw RequestError("parent aggregation does not exist");
  (*it)["aggs"] = subaggr.render();
}

}  // namespace rookwatchd
