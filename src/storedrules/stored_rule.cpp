/*
 * Reads a rule definition and sorts the outcome into a Problem. The fetch is passed as a callable
 * so that it runs inside the try block of judged(), which turns decode and reply errors into a
 * kind plus text.
 */
#include "storedrules/stored_rule.h"

#include "common/errors.h"
#include "rules/rule.h"

namespace rookwatchd {
namespace {

StoredRule::Problem problem_of(const Value& rule) {
  // Null is tested first: it is not an object either and would otherwise count as kNotAnObject.
  if (rule.is_null()) return StoredRule::Problem::kNothingStored;
  if (!rule.is_object()) return StoredRule::Problem::kNotAnObject;
  return StoredRule::Problem::kNone;
}

// Judges the definition `read_value` gives (or the error it throws), without copying
// it; `detail` gets the store's text.
template <typename Read>
StoredRule::Problem judged(Read read_value, std::string& detail) {
  try {
    return problem_of(read_value());
  } catch (const SerializerError& e) {
    detail = e.what();
    return StoredRule::Problem::kUndecodable;
  } catch (const StoreReplyError& e) {
    detail = e.what();
    return StoredRule::Problem::kRefused;
  }
}

}  // namespace

StoredRule read_stored_rule(KeyValueStore& store, const std::string& key) {
  StoredRule read;
  read.problem = judged(
      [&]() -> const Value& {
        // Stored before it is judged, so a decoded non-object stays in `rule`.
        read.rule = store.get(key);
        return read.rule;
      },
      read.detail);
  return read;
}

StoredRule::Problem problem_of_answer(const BatchAnswer& answer, std::string& detail) {
  return judged([&]() -> const Value& { return answer.value(); }, detail);
}

StoredRule stored_rule_of(const BatchAnswer& answer) {
  StoredRule read;
  read.problem = judged([&]() -> const Value& { return answer.value(); }, read.detail);
  // value() would rethrow a failed answer's error here, outside judged().
  if (!answer.failed()) read.rule = answer.value();
  return read;
}

bool rule_enabled(const Value& rule) {
  const Value* enabled = find_rule_field(rule, "enabled");
  return enabled == nullptr || switch_on(*enabled);
}

}  // namespace rookwatchd
