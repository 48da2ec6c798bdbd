// Where test-rule and replay take their rule from: a rule file, or a rule key read from
// the check store as the daemon reads it. Used by the commands on their main thread.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "common/command_line.h"
#include "common/value.h"

namespace rookwatchd::tools {

// A word that names an existing path or ends in ".json" is a rule file.
bool names_a_file(const std::string& word);

// The one RULE word of a command line: a rule file or a rule key (logquery:<name>).
// Nullopt once the usage error is printed (the command exits 2): no word, several, or one
// that is neither.
std::optional<std::string> rule_word(const ParsedArgs& args, const char* command, const char* usage,
                                     std::FILE* err);

// A rule and the key it is judged under. (NOLINT: clang-tidy 14 misreads the implicit
// members.)
struct LoadedRule {  // NOLINT(bugprone-exception-escape)
  std::string key;
  Value rule;
};

// The rule of the file `word` (its key as load-rules gives it), or of the rule key `word`
// in the check store of `document`. Throws Error naming the word and what is wrong (not
// JSON, not an object, no such rule, a store that cannot be read).
LoadedRule load_rule(const std::string& word, bool is_file, const Value& document);

}  // namespace rookwatchd::tools
