// rookwatchd test-rules: fixture tests of rules, with no search service and no store.
// Each test's passes go through a ReplayEngine (the worker's evaluation, the alert state
// machine, expiry and templates) whose client answers from the fixture; each checked
// pass's records are compared with the expected ones. Every fixture file is read before
// the first test runs, so a bad one stops the command (exit 2) with nothing run. Runs on
// the calling (main) thread alone.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "rookwatchd/config.h"
#include "ruletools/command_line.h"
#include "ruletools/commands.h"
#include "ruletools/replay_engine.h"
#include "ruletools/rule_files.h"
#include "ruletools/rule_fixtures.h"
#include "scripting/interpreter.h"

namespace rookwatchd::tools {
namespace {

constexpr const char* kCommand = "test-rules";
constexpr const char* kUsage = "rookwatchd test-rules [--config FILE] [--junit FILE] PATH...";

// What the engine reads of a daemon configuration; `--config` replaces the tuning, the
// timestamp field and alerting.error_alerts with the file's own.
Value engine_document(const ToolArgs& args) {
  Value document = Value::parse(R"({
    "elasticsearch": {"hostname": "127.0.0.1", "port": 9200, "timestamp_field": "@timestamp"},
    "tuning": {}})");
  if (!args.config_given) return document;
  const Value real = load_config_document(args.config_path, process_env());
  if (const auto tuning = real.find("tuning"); tuning != real.end() && tuning->is_object()) {
    document["tuning"] = *tuning;
  }
  if (const auto es = real.find("elasticsearch"); es != real.end() && es->is_object()) {
    if (const auto field = es->find("timestamp_field"); field != es->end()) {
      document["elasticsearch"]["timestamp_field"] = *field;
    }
  }
  if (const auto alerting = real.find("alerting");
      alerting != real.end() && alerting->is_object()) {
    if (const auto mode = alerting->find("error_alerts"); mode != alerting->end()) {
      document["alerting"] = Value{{"error_alerts", *mode}};
    }
  }
  return document;
}

// A text as the diff shows it: in double quotes, escaped as JSON escapes it.
std::string quoted_text(const std::string& text) {
  return Value(text).dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string record_line(const ReplayRecord& r) {
  return r.host + " " + r.object + " " + r.rc.dump() + " " + quoted_text(r.text) + " (" + r.why +
         ")";
}

std::string expected_line(const ExpectedRecord& e) {
  std::string line = e.host.value_or("*") + " " + e.object.value_or("*") + " " + e.rc.dump();
  if (e.text) line += " " + quoted_text(*e.text);
  if (e.why) line += " (" + *e.why + ")";
  return line;
}

bool matches(const ExpectedRecord& e, const ReplayRecord& r) {
  return e.rc == r.rc && (!e.host || *e.host == r.host) && (!e.object || *e.object == r.object) &&
         (!e.text || *e.text == r.text) && (!e.why || *e.why == r.why);
}

// The diff lines of one checked pass, none when it gave what was expected. Each expected
// record takes the first record it matches that no earlier one took.
std::vector<std::string> pass_diff(std::size_t number, const FixturePass& expected,
                                   const ReplayPass& got) {
  std::vector<bool> taken(got.records.size(), false);
  std::vector<bool> found(expected.expect.size(), false);
  for (std::size_t e = 0; e < expected.expect.size(); ++e) {
    for (std::size_t g = 0; g < got.records.size() && !found[e]; ++g) {
      if (!taken[g] && matches(expected.expect[e], got.records[g])) taken[g] = found[e] = true;
    }
  }
  bool same = true;
  for (const bool f : found) same = same && f;
  for (const bool t : taken) same = same && t;
  if (same) return {};
  std::vector<std::string> lines;
  lines.push_back("  pass " + std::to_string(number) + " (" + iso_time_text(expected.at) +
                  "): expected");
  if (expected.expect.empty()) lines.emplace_back("    (no record)");
  for (std::size_t e = 0; e < expected.expect.size(); ++e) {
    lines.push_back("    " + expected_line(expected.expect[e]) + (found[e] ? "" : "  <- missing"));
  }
  lines.emplace_back("  got");
  if (got.records.empty()) lines.emplace_back("    (no record)");
  for (std::size_t g = 0; g < got.records.size(); ++g) {
    lines.push_back("    " + record_line(got.records[g]) + (taken[g] ? "" : "  <- unexpected"));
  }
  if (got.failed) lines.push_back("  the run failed: " + got.failure);
  return lines;
}

struct Outcome {
  const FixtureTest* test = nullptr;
  std::vector<std::string> diff;  // empty: passed
  std::string summary;            // one line of what failed
};

Outcome run_test(const FixtureTest& test, const Value& document, const Logger& logger,
                 scripting::Interpreter* interpreter) {
  Outcome outcome{&test, {}, {}};
  std::string differing;
  std::size_t current = 0;
  auto client = std::make_unique<AnswerClient>(document.at("elasticsearch"),
                                               [&test, &current](const std::string& /*body*/) {
                                                 const FixturePass& pass = test.passes.at(current);
                                                 if (pass.fail) throw TransportError(*pass.fail);
                                                 return SearchResponse{200, pass.answer};
                                               });
  try {
    ReplayEngine engine(document, test.key, test.rule, std::move(client), logger, interpreter);
    for (; current < test.passes.size(); ++current) {
      const FixturePass& pass = test.passes[current];
      const ReplayPass got = engine.pass(pass.at);
      if (!pass.checked) continue;
      std::vector<std::string> lines = pass_diff(current + 1, pass, got);
      if (lines.empty()) continue;
      differing += (differing.empty() ? "" : ", ") + std::to_string(current + 1);
      outcome.diff.insert(outcome.diff.end(), lines.begin(), lines.end());
    }
  } catch (const Error& e) {
    outcome.summary = "pass " + std::to_string(current + 1) + ": the rule cannot run: " + e.what();
    outcome.diff.push_back("  " + outcome.summary);
    return outcome;
  }
  if (!differing.empty()) {
    outcome.summary = (differing.find(',') == std::string::npos ? "pass " : "passes ") + differing +
                      ": the records differ from the expected ones";
  }
  return outcome;
}

// Text as XML 1.0 takes it in an attribute or element: markup escaped, a character XML
// cannot hold written as \xNN, a byte that is no UTF-8 as U+FFFD.
std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_decode_at(text, i);
    const std::string_view bytes = text.substr(i, c.size);
    i += c.size;
    if (c.stray || c.code == 0xFFFE || c.code == 0xFFFF) {
      out += "\xEF\xBF\xBD";
    } else if (c.code == '&') {
      out += "&amp;";
    } else if (c.code == '<') {
      out += "&lt;";
    } else if (c.code == '>') {
      out += "&gt;";
    } else if (c.code == '"') {
      out += "&quot;";
    } else if ((c.code < 0x20 && c.code != '\n' && c.code != '\t') || c.code == 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c.code));
      out += buf;
    } else {
      out += bytes;
    }
  }
  return out;
}

std::string junit_xml(const std::vector<Outcome>& outcomes, std::size_t failures) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  xml += "  <testsuite name=\"test-rules\" tests=\"" + std::to_string(outcomes.size()) +
         "\" failures=\"" + std::to_string(failures) + "\">\n";
  for (const Outcome& o : outcomes) {
    xml += "    <testcase name=\"" + xml_escaped(o.test->name) + "\" classname=\"" +
           xml_escaped(o.test->file) + "\"";
    if (o.diff.empty()) {
      xml += "/>\n";
      continue;
    }
    std::string diff;
    for (const std::string& line : o.diff) diff += line + "\n";
    xml += ">\n      <failure message=\"" + xml_escaped(o.summary) + "\">" + xml_escaped(diff) +
           "</failure>\n    </testcase>\n";
  }
  return xml + "  </testsuite>\n</testsuites>\n";
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  return !file.fail();
}

int input_error(std::FILE* out, std::FILE* err, const std::string& message) {
  std::fflush(out);
  std::fprintf(err, "rookwatchd %s: %s\n", kCommand, message.c_str());
  return 2;
}

}  // namespace

int test_rules_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kUsage, {}, err, {"--junit"});
  if (!args) return 2;
  if (args->help) return print_usage(kUsage, out);
  if (args->positional.empty()) {
    return usage_error(kCommand, kUsage, "a fixture file or folder is required", err);
  }
  const auto junit = args->values.find("--junit");
  if (junit != args->values.end() && junit->second.empty()) {
    return usage_error(kCommand, kUsage, "--junit needs a file name", err);
  }

  Value document;
  try {
    document = engine_document(*args);
  } catch (const Error& e) {
    return input_error(out, err, e.what());
  }

  // Every file first: a fixture that does not read stops the command before any test.
  std::vector<FixtureTest> tests;
  bool bad = false;
  for (const std::string& path : args->positional) {
    std::vector<std::string> files;
    try {
      files = expand_fixture_paths({path});
    } catch (const Error& e) {
      input_error(out, err, e.what());
      bad = true;
      continue;
    }
    if (files.empty()) {
      input_error(out, err, path + ": no *.test.json file in the folder");
      bad = true;
    }
    for (const std::string& file : files) {
      try {
        std::vector<FixtureTest> read = read_fixture_file(file);
        for (FixtureTest& t : read) tests.push_back(std::move(t));
      } catch (const Error& e) {
        input_error(out, err, e.what());
        bad = true;
      }
    }
  }
  if (bad) return 2;

  // Quiet unless DEBUG is set: a fixture's failing passes would log an error each.
  const auto debug = process_env()("DEBUG");
  const Logger logger =
      debug && !debug->empty()
          ? make_logger(spdlog::level::debug, std::make_shared<spdlog::sinks::stderr_sink_mt>())
          : make_logger(spdlog::level::off, std::make_shared<spdlog::sinks::null_sink_mt>());

  // One interpreter for every test, made before the first run as the daemon makes it;
  // only fixtures with scriptlets pay for starting Python.
  std::optional<scripting::Interpreter> interpreter;
  for (const FixtureTest& t : tests) {
    if (!interpreter && t.rule.contains("scriptlets")) {
      interpreter.emplace();
      interpreter->set_time_limit(scriptlet_time_limit(document));
    }
  }

  std::vector<Outcome> outcomes;
  outcomes.reserve(tests.size());
  std::size_t failures = 0;
  for (const FixtureTest& t : tests) {
    outcomes.push_back(run_test(t, document, logger, interpreter ? &*interpreter : nullptr));
    const Outcome& o = outcomes.back();
    std::fprintf(out, "%s %s: %s\n", o.diff.empty() ? "PASS" : "FAIL", t.file.c_str(),
                 t.name.c_str());
    for (const std::string& line : o.diff) std::fprintf(out, "%s\n", line.c_str());
    if (!o.diff.empty()) ++failures;
  }
  std::fprintf(out, "%zu passed, %zu failed\n", outcomes.size() - failures, failures);
  if (junit != args->values.end() && !write_file(junit->second, junit_xml(outcomes, failures))) {
    return input_error(out, err, junit->second + ": cannot write the JUnit report");
  }
  std::fflush(out);
  return failures == 0 ? 0 : 1;
}

}  // namespace rookwatchd::tools
