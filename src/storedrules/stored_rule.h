// A rule definition as stored in the check store, read the one way the daemon and every
// rule tool read it, so that the tools judge exactly what the daemon would run: what
// was stored, or what kept it from being usable, and whether it is enabled. Pure
// functions over a KeyValueStore; any thread that owns the store.
#pragma once

#include <string>

#include "common/value.h"
#include "rules/rule_keys.h"
#include "stores/key_value_store.h"

namespace rookwatchd {

// One rule definition as read from the check store by key, or what kept it from being
// usable. The daemon, check-rules, test-rule and load-rules each word the problem their
// own way, so only the kind and the store's own text are answered here. (NOLINT:
// clang-tidy 14 misreads the implicit members.)
struct StoredRule {  // NOLINT(bugprone-exception-escape)
  enum class Problem {
    kNone,           // `rule` is a JSON object
    kUndecodable,    // the stored bytes are not JSON; `detail` is the decoder's message
    kRefused,        // the store answered GET with an error (WRONGTYPE for a key of another
                     // Redis type); `detail` is the server's text
    kNothingStored,  // no key, or an empty value
    kNotAnObject,    // decoded, but not an object; `rule` holds what was decoded
  };
  Problem problem = Problem::kNone;
  Value rule;
  std::string detail;
};

// Reads the rule stored under `key`. Every per-key problem is answered, never thrown, so
// that one bad key costs only itself; StoreConnectionError propagates, since then no key
// can be read.
StoredRule read_stored_rule(KeyValueStore& store, const std::string& key);
// The same judgement of one answer of KeyValueStore::get_many, for passes that read
// their rules in batches.
StoredRule stored_rule_of(const BatchAnswer& answer);
// The judgement alone, without copying the rule (a pass shares the answer's value);
// `detail` gets the store's text.
StoredRule::Problem problem_of_answer(const BatchAnswer& answer, std::string& detail);

// True when a rule is enabled: it has no "enabled" member, or the member equals 1
// (1, 1.0 or true). Any other value, text included, is off.
bool rule_enabled(const Value& rule);

}  // namespace rookwatchd
