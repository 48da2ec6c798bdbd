// load-rules: makes the check store's rules match a folder of rule files, or refuses to
// touch the store at all when one file cannot work.
//
// All or nothing where it can be: every file is read and checked before the store is
// reached, and every key is read (the plan) before the first write, so a bad file, a
// folder that cannot be listed or a store that is down leaves the store as it was. A
// store that fails between two writes leaves the keys whose lines were printed written
// and says so; running the command again finishes the job, as every step is idempotent.
//
// "unchanged" compares the file's decoded rule with the stored one, both written as the
// store writes JSON (to_json_text): a whitespace-only edit is unchanged, while 1 → 1.0,
// a reordered member or a stored value that is not JSON (or not a string key at all)
// counts as changed, since the daemon would read something different. Lines print the
// whole Redis key, prefix included, as redis-cli users see it, sorted by key.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/limited_decode.h"
#include "common/value.h"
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

constexpr const char* kCommand = "load-rules";
constexpr const char* kUsage = "rookwatchd load-rules [--config FILE] [--dry-run] [--prune] FOLDER";

enum class Action { kAdded, kChanged, kUnchanged, kRemoved };

const char* action_word(Action action) {
  switch (action) {
    case Action::kAdded: return "added";
    case Action::kChanged: return "changed";
    case Action::kUnchanged: return "unchanged";
    case Action::kRemoved: return "removed";
  }
  return "";
}

// One rule file that passed the checks.
struct RuleFile {
  std::string name;  // store-relative: "logquery:<file name without .json>"
  Value rule;
};

struct Step {
  std::string name;
  Action action;
  const Value* rule;  // what to store for added and changed; null otherwise
};

// Prints "rookwatchd load-rules: <message>" after whatever stdout holds, so the two
// streams read in order on a terminal.
// Reads and checks every file, printing each finding; answers the files with no error
// and counts the others in `bad`.
std::vector<RuleFile> checked_files(const std::vector<std::string>& paths, std::FILE* out,
                                    std::FILE* err, size_t& bad) {
  scripting::Interpreter interpreter;
  std::vector<RuleFile> good;
  for (const std::string& path : paths) {
    std::string text;
    try {
      text = read_rule_file(path);
    } catch (const Error& e) {
      std::fflush(out);
      std::fprintf(err, "rookwatchd %s: %s\n", kCommand, e.what());
      ++bad;
      continue;
    }
    const std::vector<Finding> findings = check_rule_text(text, &interpreter);
    for (const Finding& f : findings) std::fprintf(out, "%s\n", finding_line(path, f).c_str());
    if (has_error(findings)) {
      ++bad;
      continue;
    }
    good.push_back(RuleFile{rule_key_for_file(path), decode_json_limited(text)});
  }
  return good;
}

// What each key needs, read from the store without writing; sorted by name.
std::vector<Step> plan(RedisStore& store, const std::vector<RuleFile>& files, bool prune) {
  std::vector<Step> steps;
  for (const RuleFile& file : files) {
    const StoredRule read = read_stored_rule(store, file.name);
    Action action = Action::kChanged;
    switch (read.problem) {
      case StoredRule::Problem::kRefused:
        // A key of another Redis type: SET replaces it. Any other refusal is the store's
        // failure, not this key's.
        if (read.detail.find("WRONGTYPE") == std::string::npos) throw StoreReplyError(read.detail);
        break;
      case StoredRule::Problem::kUndecodable: break;
      case StoredRule::Problem::kNothingStored: action = Action::kAdded; break;
      case StoredRule::Problem::kNone:
      case StoredRule::Problem::kNotAnObject:
        if (to_json_text(read.rule) == to_json_text(file.rule)) action = Action::kUnchanged;
        break;
    }
    steps.push_back(Step{file.name, action, action == Action::kUnchanged ? nullptr : &file.rule});
  }
  if (prune) {
    for (const std::string& name : store.keys(kRuleKeyPrefix)) {
      const bool has_file = std::any_of(files.begin(), files.end(),
                                        [&name](const RuleFile& f) { return f.name == name; });
      if (!has_file) steps.push_back(Step{name, Action::kRemoved, nullptr});
    }
  }
  std::sort(steps.begin(), steps.end(),
            [](const Step& a, const Step& b) { return a.name < b.name; });
  return steps;
}

void apply(RedisStore& store, const Step& step) {
  switch (step.action) {
    case Action::kAdded:
    case Action::kChanged:
      if (!store.set(step.name, *step.rule)) throw StoreReplyError("SET was not acknowledged");
      break;
    case Action::kRemoved: store.del(step.name); break;
    case Action::kUnchanged: break;
  }
}

}  // namespace

int load_rules_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kUsage, {"--dry-run", "--prune"}, err);
  if (!args) return 2;
  if (args->help) return print_usage(kUsage, out);
  if (args->positional.empty()) {
    return usage_error(kCommand, kUsage, "the following arguments are required: FOLDER", err);
  }
  if (args->positional.size() > 1) {
    std::string rest;
    for (size_t i = 1; i < args->positional.size(); ++i) rest += " " + args->positional[i];
    return usage_error(kCommand, kUsage, "unrecognized arguments:" + rest, err);
  }
  const std::string& folder = args->positional.front();
  const bool dry_run = args->flags.count("--dry-run") != 0;
  const bool prune = args->flags.count("--prune") != 0;

  Value document;
  try {
    document = load_config_document(args->config_path, process_env());
  } catch (const StartupError& e) {
    return command_failed(kCommand, out, err, e.what());
  }

  std::vector<std::string> paths;
  std::vector<RuleFile> files;
  size_t bad = 0;
  try {
    paths = rule_files_in(folder);
    files = checked_files(paths, out, err, bad);
  } catch (const Error& e) {
    return command_failed(kCommand, out, err, e.what());
  }
  if (bad > 0) {
    return command_failed(kCommand, out, err,
                          std::to_string(bad) + " of " + std::to_string(paths.size()) +
                              " rule files have errors; nothing was loaded");
  }
  if (paths.empty()) {
    // An empty folder is far more often a wrong path than a wish to delete every rule.
    if (prune)
      return command_failed(kCommand, out, err,
                            "no *.json files in " + folder + "; nothing was removed");
    std::fprintf(err, "rookwatchd %s: no *.json files in %s; nothing to load\n", kCommand,
                 folder.c_str());
    return 0;
  }

  const RedisStoreOptions settings = check_store_settings(document);
  const std::string where = "check store " + settings.host + ": ";
  RedisStore store(settings);
  std::vector<Step> steps;
  try {
    steps = plan(store, files, prune);
  } catch (const Error& e) {
    return command_failed(kCommand, out, err, where + e.what() + "; nothing was loaded");
  }

  size_t writes = 0;
  const size_t wanted = static_cast<size_t>(std::count_if(
      steps.begin(), steps.end(), [](const Step& s) { return s.action != Action::kUnchanged; }));
  for (const Step& step : steps) {
    if (!dry_run) {
      try {
        apply(store, step);
      } catch (const Error& e) {
        return command_failed(kCommand, out, err,
                              where + e.what() + "; stopped after " + std::to_string(writes) +
                                  " of " + std::to_string(wanted) +
                                  " changes (those printed above)");
      }
    }
    if (step.action != Action::kUnchanged) ++writes;
    std::fprintf(out, "%s %s:%s\n", action_word(step.action), settings.prefix.c_str(),
                 step.name.c_str());
  }
  if (dry_run) {
    std::fflush(out);
    std::fprintf(err, "rookwatchd %s: dry run: nothing was changed\n", kCommand);
  }
  return 0;
}

}  // namespace rookwatchd::tools
