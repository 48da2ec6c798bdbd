// rookwatchd check-rules [--config FILE] [PATH...]: the findings of every rule file (a
// folder: its *.json files) or, without a PATH, of every rule in the check store.
#include <string>
#include <vector>

#include "common/errors.h"
#include "rookwatchd/config.h"
#include "ruletools/command_line.h"
#include "ruletools/commands.h"
#include "ruletools/rule_check.h"
#include "ruletools/rule_files.h"
#include "scripting/interpreter.h"
#include "storedrules/stored_rule.h"
#include "stores/store_redis.h"

namespace rookwatchd::tools {
namespace {

constexpr const char* kUsage = "rookwatchd check-rules [--config FILE] [PATH...]";

struct Tally {
  int rules = 0;
  int errors = 0;
  int warnings = 0;
};

void report(std::FILE* out, const std::string& source, const std::vector<Finding>& findings,
            Tally& tally) {
  ++tally.rules;
  for (const Finding& finding : findings) {
    (finding.severity == Severity::kError ? tally.errors : tally.warnings) += 1;
    std::fprintf(out, "%s\n", finding_line(source, finding).c_str());
  }
}

void check_files(const std::vector<std::string>& paths, scripting::Interpreter& interpreter,
                 std::FILE* out, Tally& tally) {
  for (const std::string& path : paths) {
    std::vector<std::string> files;
    try {
      files = expand_rule_paths({path});
    } catch (const Error& e) {
      report(out, path, {Finding{Severity::kError, "-", e.what()}}, tally);
      continue;
    }
    for (const std::string& file : files) {
      std::string text;
      try {
        text = read_rule_file(file);
      } catch (const Error& e) {
        // The line names the file already.
        std::string cause = e.what();
        if (cause.rfind(file + ": ", 0) == 0) cause.erase(0, file.size() + 2);
        report(out, file, {Finding{Severity::kError, "-", "cannot read: " + cause}}, tally);
        continue;
      }
      report(out, file, check_rule_text(text, &interpreter), tally);
    }
  }
}

// Every rule of the check store, as the scheduler reads them; a store failure ends the
// check (the caller reports it).
void check_store(const std::string& config_path, scripting::Interpreter& interpreter,
                 std::FILE* out, Tally& tally) {
  const Value document = load_config_document(config_path, process_env());
  RedisStore store(check_store_settings(document));
  for (const std::string& key : store.keys(kRuleKeyPrefix)) {
    const StoredRule read = read_stored_rule(store, key);
    switch (read.problem) {
      case StoredRule::Problem::kUndecodable:
        report(out, key, {Finding{Severity::kError, "-", read.detail}}, tally);
        break;
      case StoredRule::Problem::kRefused:
        report(
            out, key,
            {Finding{Severity::kError, "-", "the check store refused to read it: " + read.detail}},
            tally);
        break;
      case StoredRule::Problem::kNothingStored:
        report(out, key, {Finding{Severity::kError, "-", "no definition stored"}}, tally);
        break;
      case StoredRule::Problem::kNone:
      case StoredRule::Problem::kNotAnObject:
        // The checker words a definition that is not an object as it does for a file.
        report(out, key, check_rule(read.rule, &interpreter), tally);
        break;
    }
  }
}

}  // namespace

int check_rules_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kUsage, {}, err);
  if (!args) return 2;
  if (args->help) return print_usage(kUsage, out);
  scripting::Interpreter interpreter;
  Tally tally;
  if (!args->positional.empty()) {
    check_files(args->positional, interpreter, out, tally);
  } else {
    try {
      check_store(args->config_path, interpreter, out, tally);
    } catch (const Error& e) {
      std::fprintf(err, "rookwatchd check-rules: %s\n", e.what());
      return 1;
    }
  }
  std::fprintf(out, "%d rules checked, %d errors, %d warnings\n", tally.rules, tally.errors,
               tally.warnings);
  return tally.errors > 0 ? 1 : 0;
}

}  // namespace rookwatchd::tools
