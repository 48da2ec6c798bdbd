/*
 * Settles which rule a command works on and loads it from a file or from the check store.
 * rule_word checks the command line and hands back the single word, and load_rule then fetches the
 * rule by the route its `is_file` argument picks, without testing the word again. Usage faults are
 * printed at once, while loading faults are thrown as Error for the command to report. Either
 * route ends with a JSON object and its key.
 */
#include "ruletools/rule_source.h"

#include <cstdio>
#include <utility>

#include "common/errors.h"
#include "common/limited_decode.h"
#include "rookwatchd/config.h"
#include "rules/rule_keys.h"
#include "ruletools/command_line.h"
#include "ruletools/rule_files.h"
#include "storedrules/stored_rule.h"
#include "stores/store_redis.h"

namespace rookwatchd::tools {

bool names_a_file(const std::string& word) {
  // The suffix is tested before the disk, so a mistyped "disk.json" fails as a file that cannot be
  // read, not as a bad rule key. Other words must open for reading, and an existing file wins over
  // a key of the same spelling.
  if (word.size() >= 5 && word.compare(word.size() - 5, 5, ".json") == 0) return true;
  std::FILE* f = std::fopen(word.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// The rule and the key it is judged under, or the reason it cannot be had.
std::optional<std::string> rule_word(const ParsedArgs& args, const char* command, const char* usage,
                                     std::FILE* err) {
  if (args.positional.size() != 1) {
    usage_error(command, usage,
                args.positional.empty() ? "a rule file or key is required"
                                        : "only one rule file or key is taken",
                err);
    return std::nullopt;
  }
  const std::string& word = args.positional.front();
  if (!names_a_file(word) && word.rfind(std::string(kRuleKeyPrefix) + ":", 0) != 0) {
    usage_error(command, usage,
                word + ": no such file, and not a rule key (" + kRuleKeyPrefix + ":<name>)", err);
    return std::nullopt;
  }
  return word;
}

LoadedRule load_rule(const std::string& word, bool is_file, const Value& document) {
  LoadedRule loaded;
  std::string text;
  if (is_file) {
    loaded.key = rule_key_for_file(word);
    text = read_rule_file(word);
    try {
      loaded.rule = decode_json_limited(text);
    } catch (const DecodeError& e) {
      throw Error(word + ": not JSON: " + e.what());
    }
    if (!loaded.rule.is_object()) throw Error(word + ": not a JSON object");
    return loaded;
  }
  loaded.key = word;
  const RedisStoreOptions options = check_store_settings(document);
  RedisStore store(options);
  const std::string where = "the check store (" + options.host + ", prefix " + options.prefix + ")";
  // Builds the error without throwing it, so both places that report a refused read share one
  // wording and keep their own `throw`.
  const auto refused = [&](const std::string& detail) {
    return Error(word + ": " + where + " refused to read it: " + detail);
  };
  StoredRule read;
  try {
    // Asked before reading so that a missing key is told apart from a key that holds nothing. This
    // Error passes both handlers below unchanged.
    if (store.exists(word) == 0) throw Error(word + ": no such rule in " + where);
    read = read_stored_rule(store, word);
  } catch (const StoreReplyError& e) {
    throw refused(e.what());
  } catch (const StoreConnectionError& e) {
    throw Error(word + ": " + where + ": " + e.what());
  }
  // kNone alone goes on to the return; the other cases throw, so `read.rule` is used only when it
  // holds an object.
  switch (read.problem) {
    case StoredRule::Problem::kNone: break;
    case StoredRule::Problem::kUndecodable:
      throw Error(word + ": the stored rule does not decode: " + read.detail);
    case StoredRule::Problem::kRefused: throw refused(read.detail);
    case StoredRule::Problem::kNothingStored: throw Error(word + ": the stored rule is empty");
    case StoredRule::Problem::kNotAnObject:
      throw Error(word + ": the stored rule is not a JSON object");
  }
  loaded.rule = std::move(read.rule);
  return loaded;
}

}  // namespace rookwatchd::tools
