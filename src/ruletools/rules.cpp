// rules: every key under the check store's rule prefix, read as the scheduler reads it,
// with its type, whether it runs and its last run as the runs hash in the state store
// recorded it (read only: KEYS and GET on the check store, HGETALL on the state store).
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "rookwatchd/config.h"
#include "rules/rule.h"
#include "ruletools/command_line.h"
#include "ruletools/commands.h"
#include "ruletools/status_table.h"
#include "scheduling/runs_hash.h"
#include "status/tracked_objects.h"
#include "storedrules/stored_rule.h"
#include "stores/store_redis.h"

namespace rookwatchd::tools {
namespace {

constexpr const char* kCommand = "rules";
constexpr const char* kUsage = "rookwatchd rules [--config FILE] [--json]";

// Keys read per pipelined batch, as the scheduler reads them.
constexpr std::size_t kBatch = 500;
// Unreadable entries of the runs hash named one by one; the rest are counted.
constexpr std::size_t kUnreadableShown = 10;

constexpr std::size_t kDetailMin = 16;
// The widest each column but the last grows: rule, type, enabled, last run, outcome.
constexpr std::array<std::size_t, 5> kColumnMax = {40, 9, 56, 40, 7};
// The most of a value an "enabled" reason quotes.
constexpr std::size_t kQuotedMax = 32;

struct RuleLine {
  std::string key;
  // "aggregate", "query" or "other" for a rule; empty for a key that is no rule.
  std::string type;
  std::string name;  // the rule's `name` when it is text
  bool enabled = false;
  // Why a value other than false or 0 turns the rule off.
  std::string disabled_because;
  // Why the key cannot be read as a rule; non-empty makes the line an ERROR line.
  std::string problem;
  const status::RuleRun* last_run = nullptr;
};

std::string type_of(const Value& rule) {
  const auto it = rule.find("type");
  if (it == rule.end()) return "other";
  for (const char* known : {"aggregate", "query"}) {
    if (*it == known) return known;
  }
  return "other";
}

// Empty when the rule is off by false or 0 (or on); else why its value turns it off.
std::string disabled_because(const Value& rule) {
  const Value* enabled = find_rule_field(rule, "enabled");
  if (enabled == nullptr || enabled->is_boolean()) return "";
  if (enabled->is_number() && enabled->get<double>() == 0.0) return "";
  const std::string shown = "\"enabled\": " + cut_to_width(to_json_text(*enabled), kQuotedMax);
  if (enabled->is_string()) return shown + " is text, not true";
  if (enabled->is_number()) return shown + " is neither 1 nor 0";
  return shown + " is neither true nor false";
}

std::string problem_of(const StoredRule& read) {
  switch (read.problem) {
    case StoredRule::Problem::kNone: return "";
    case StoredRule::Problem::kUndecodable: return read.detail;
    case StoredRule::Problem::kRefused: return "the check store refused to read it: " + read.detail;
    case StoredRule::Problem::kNothingStored:
      return "no definition stored (an empty value or null)";
    case StoredRule::Problem::kNotAnObject:
      return "definition is not a JSON object but " +
             cut_to_width(to_json_text(read.rule), kQuotedMax);
  }
  return "";
}

RuleLine line_of(const std::string& key, const StoredRule& read) {
  RuleLine line;
  line.key = key;
  line.problem = problem_of(read);
  if (!line.problem.empty()) return line;
  const Value& rule = read.rule;
  line.type = type_of(rule);
  if (const auto name = rule.find("name"); name != rule.end() && name->is_string()) {
    line.name = name->get<std::string>();
  }
  line.enabled = rule_enabled(rule);
  if (!line.enabled) line.disabled_because = disabled_because(rule);
  return line;
}

// Every rule key, sorted, read in pipelined batches. Throws what the store throws when
// it cannot be read at all (a lost connection fails the whole batch).
std::vector<RuleLine> read_rules(KeyValueStore& check_store) {
  std::vector<std::string> keys = check_store.keys(kRuleKeyPrefix);
  std::sort(keys.begin(), keys.end());
  std::vector<RuleLine> lines;
  lines.reserve(keys.size());
  for (std::size_t start = 0; start < keys.size(); start += kBatch) {
    const std::vector<std::string> batch(
        keys.begin() + static_cast<std::ptrdiff_t>(start),
        keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kBatch)));
    const std::vector<BatchAnswer> answers = check_store.get_many(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      lines.push_back(line_of(batch[i], stored_rule_of(answers[i])));
    }
  }
  return lines;
}

std::string enabled_text(const RuleLine& line) {
  if (!line.problem.empty()) return "-";
  if (line.enabled) return "yes";
  return line.disabled_because.empty() ? "no" : "no (" + line.disabled_because + ")";
}

std::string run_detail(const status::RuleRun& run) {
  if (run.outcome != status::RunOutcome::kOk) return run.cause;
  std::string detail = run.results ? std::to_string(*run.results) + " results in " : "";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", run.seconds);
  return detail + seconds;
}

std::vector<std::string> table(const std::vector<RuleLine>& lines, double now, std::size_t width) {
  std::vector<TableRow> rows;
  rows.reserve(lines.size());
  for (const RuleLine& line : lines) {
    const status::RuleRun* run = line.last_run;
    TableRow row;
    row.cells = {terminal_text(line.key), line.problem.empty() ? line.type : "ERROR",
                 terminal_text(enabled_text(line)),
                 run ? status::local_time_text(run->started, false) + " (" +
                           status::age_text(now - run->started) + ")"
                     : "-",
                 run ? status::outcome_name(run->outcome) : "-"};
    // An ERROR line names its problem; its last recorded run still shows.
    row.last = terminal_text(!line.problem.empty() ? line.problem : run ? run_detail(*run) : "");
    rows.push_back(std::move(row));
  }
  return layout_table({"RULE", "TYPE", "ENABLED", "LAST RUN", "OUTCOME"}, "DETAIL",
                      {kColumnMax.begin(), kColumnMax.end()}, kDetailMin, std::move(rows), width);
}

// "7 keys: 3 enabled, 2 disabled, 2 ERROR".
std::string count_line(const std::vector<RuleLine>& lines) {
  std::size_t enabled = 0;
  std::size_t unreadable = 0;
  for (const RuleLine& line : lines) {
    if (!line.problem.empty()) {
      ++unreadable;
    } else if (line.enabled) {
      ++enabled;
    }
  }
  return std::to_string(lines.size()) + (lines.size() == 1 ? " key: " : " keys: ") +
         std::to_string(enabled) + " enabled, " +
         std::to_string(lines.size() - enabled - unreadable) + " disabled, " +
         std::to_string(unreadable) + " ERROR";
}

Value line_json(const RuleLine& line) {
  Value out = {{"key", line.key}};
  if (!line.problem.empty()) {
    out["error"] = line.problem;
  } else {
    out["type"] = line.type;
    if (!line.name.empty()) out["name"] = line.name;
    out["enabled"] = line.enabled;
    if (!line.disabled_because.empty()) out["disabled_because"] = line.disabled_because;
  }
  if (const status::RuleRun* run = line.last_run) {
    Value last = {{"outcome", status::outcome_name(run->outcome)},
                  {"time", run->started},
                  {"seconds", run->seconds}};
    if (run->results) last["results"] = *run->results;
    if (!run->cause.empty()) last["cause"] = run->cause;
    out["last_run"] = std::move(last);
  }
  return out;
}

}  // namespace

int rules_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kUsage, {"--json"}, err);
  if (!args) return 2;
  if (args->help) return print_usage(kUsage, out);
  if (!args->positional.empty()) {
    std::string rest;
    for (const std::string& word : args->positional) rest += " " + word;
    return usage_error(kCommand, kUsage, "unrecognized arguments:" + rest, err);
  }
  const bool json = args->flags.count("--json") != 0;

  Value document;
  try {
    document = load_config_document(args->config_path, process_env());
  } catch (const StartupError& e) {
    return command_failed(kCommand, out, err, e.what());
  }
  const RedisStoreOptions check_settings = check_store_settings(document);
  std::vector<RuleLine> lines;
  try {
    RedisStore check_store(check_settings);
    lines = read_rules(check_store);
  } catch (const Error& e) {
    return command_failed(kCommand, out, err,
                          "check store " + check_settings.host + ": " + e.what());
  }

  // The rules are listed even when their runs cannot be read; the exit status says so.
  int status = 0;
  const RedisStoreOptions state_settings = state_store_settings(document);
  RecordedRuns recorded;
  try {
    RedisStore state_store(state_settings);
    recorded = read_recorded_runs(state_store);
  } catch (const StoreReplyError& e) {
    std::fprintf(err, "rookwatchd %s: warning: state store %s: cannot read %s:%s: %s\n", kCommand,
                 state_settings.host.c_str(), state_settings.prefix.c_str(), kRunsHashName,
                 terminal_text(e.what()).c_str());
  } catch (const Error& e) {
    std::fprintf(err, "rookwatchd %s: state store %s: %s\n", kCommand, state_settings.host.c_str(),
                 e.what());
    status = 1;
  }
  for (std::size_t i = 0; i < recorded.unreadable.size(); ++i) {
    if (i == kUnreadableShown) {
      std::fprintf(err, "rookwatchd %s: warning: ... and %zu more unreadable entries\n", kCommand,
                   recorded.unreadable.size() - kUnreadableShown);
      break;
    }
    const auto& [key, why] = recorded.unreadable[i];
    std::fprintf(err, "rookwatchd %s: warning: entry %s of %s:%s is unreadable: %s\n", kCommand,
                 terminal_text(key).c_str(), state_settings.prefix.c_str(), kRunsHashName,
                 terminal_text(why).c_str());
  }
  std::unordered_map<std::string_view, const status::RuleRun*> runs;
  for (const status::RuleRun& run : recorded.runs) runs.emplace(run.rule_key, &run);
  for (RuleLine& line : lines) {
    if (const auto it = runs.find(line.key); it != runs.end()) line.last_run = it->second;
  }

  if (json) {
    std::string text = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += i == 0 ? "\n" : ",\n";
      text += to_json_text(line_json(lines[i]));
    }
    text += lines.empty() ? "]\n" : "\n]\n";
    std::fputs(text.c_str(), out);
    return status;
  }
  if (!lines.empty()) {
    for (const std::string& line : table(lines, wall_seconds(), terminal_width(fileno(out)))) {
      std::fprintf(out, "%s\n", line.c_str());
    }
  }
  std::fprintf(out, "%s\n", count_line(lines).c_str());
  return status;
}

}  // namespace rookwatchd::tools
