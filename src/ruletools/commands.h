// The subcommands of the rookwatchd binary besides the daemon itself. Each takes the
// words after its own name (argv[0] is the subcommand's name), prints to the given
// streams and answers the process's exit status. Call from main() only.
#pragma once

#include <cstdio>

namespace rookwatchd::tools {

// "rookwatchd <version>", the project version the binary was built from.
const char* version_text();

// rookwatchd check-rules [--config FILE] [PATH...]: 0 no error, 1 an error, 2 usage.
int check_rules_main(int argc, char** argv, std::FILE* out, std::FILE* err);
// rookwatchd test-rule [--config FILE] (PATH | KEY): 0 the search ran, 1 it failed, 2 usage.
int test_rule_main(int argc, char** argv, std::FILE* out, std::FILE* err);
// rookwatchd test-rules [--config FILE] [--junit FILE] PATH...: fixture tests of rules,
// no search service and no store: 0 every test passed, 1 one failed, 2 usage or a fixture
// file that does not read.
int test_rules_main(int argc, char** argv, std::FILE* out, std::FILE* err);
// rookwatchd load-rules [--config FILE] [--dry-run] [--prune] FOLDER: 0 loaded (or
// nothing to do), 1 refused or failed, 2 usage.
int load_rules_main(int argc, char** argv, std::FILE* out, std::FILE* err);
// rookwatchd check-config [--config FILE]: 0 "configuration OK", 1 the start-up message.
int check_config_main(int argc, char** argv, std::FILE* out, std::FILE* err);

// rookwatchd status [--config FILE] [--all] [--rule KEY] [--json]: 0 the store was read,
// 1 it could not be (or the configuration), 2 usage.
int status_main(int argc, char** argv, std::FILE* out, std::FILE* err);

// rookwatchd rules [--config FILE] [--json]: 0 the stores were read, 1 one could not be
// (or the configuration), 2 usage.
int rules_main(int argc, char** argv, std::FILE* out, std::FILE* err);

// rookwatchd replay [--config FILE] RULE --from T --to T [--step S] [--json] [--diff OTHER]
// [--from-state] [--max-rate N]: 0 every step's search answered, 1 one failed (the replay
// goes on) or the rule or configuration could not be had, 2 usage.
int replay_main(int argc, char** argv, std::FILE* out, std::FILE* err);

// rookwatchd explain [--config FILE] [--json] [--body] OBJECT_ID: the object's state and
// its history of changes with their evidence; 0 shown, 1 no such object or the store
// could not be read, 2 usage.
int explain_main(int argc, char** argv, std::FILE* out, std::FILE* err);

// The subcommand named by argv[1], or -1 when argv[1] names none (the daemon starts).
// "--version" counts as one.
int run_subcommand(int argc, char** argv);

}  // namespace rookwatchd::tools
