// rookwatchd test-rule: one run of one rule, now, by the daemon's own worker code, with
// the state store read but never written and no alert or metric sent. The worker's
// tracker writes into an OverlayStore over the real state store, which says what each
// write meant; the queues of a private Config, which no thread serves, are only read
// back. Runs on the calling (main) thread alone.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/limited_decode.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/py_text.h"
#include "elasticsearchclient/elasticsearch_client.h"
#include "evaluation/track_state.h"
#include "evaluation/worker.h"
#include "rookwatchd/config.h"
#include "ruletools/command_line.h"
#include "ruletools/commands.h"
#include "ruletools/rule_files.h"
#include "ruletools/rule_source.h"
#include "runtime/context.h"
#include "scheduling/scheduler.h"
#include "scripting/interpreter.h"
#include "statetracker/state_tracker.h"
#include "stores/overlay_store.h"
#include "stores/store_redis.h"

namespace rookwatchd::tools {
namespace {

constexpr const char* kCommand = "test-rule";
constexpr const char* kUsage = "rookwatchd test-rule [--config FILE] (PATH | KEY)";
constexpr std::string_view kSearchSuffix = "/_search";

// The run's log lines, in the daemon's format, on the tool's error stream. The last
// error line is kept: when the run fails for a reason only the runner saw (a rule
// field missing after the search), the closing line repeats it.
class ToolSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ToolSink(std::FILE* err) : err_(err) {}

  std::string last_error() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), err_);
    if (msg.level >= spdlog::level::err) last_error_.assign(msg.payload.data(), msg.payload.size());
  }
  void flush_() override { std::fflush(err_); }

 private:
  std::FILE* err_;
  std::string last_error_;
};

// The one search of the run as it went, seen from the client's side: the runner keeps
// the request, the status and the time to itself.
struct SearchSeen {
  bool made = false;
  std::string uri;
  std::string body;
  double seconds = 0;
  std::optional<SearchResponse> response;  // empty when no answer came
  bool timed_out = false;
  std::string failure;  // the transport or timeout message
};

class WatchedClient final : public ElasticsearchApiClient {
 public:
  WatchedClient(const Value& options, SearchSeen& seen)
      : ElasticsearchApiClient(options), seen_(seen) {}

  SearchResponse post(std::string_view uri, const QueryParams& params,
                      std::optional<std::string_view> body) override {
    seen_.made = true;
    seen_.uri = std::string(uri);
    seen_.body = body ? std::string(*body) : std::string();
    const auto start = std::chrono::steady_clock::now();
    const auto took = [&] {
      seen_.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    try {
      seen_.response = ElasticsearchApiClient::post(uri, params, body);
      took();
      return *seen_.response;
    } catch (const TimeoutError& e) {
      took();
      seen_.timed_out = true;
      seen_.failure = e.what();
      throw;
    } catch (const TransportError& e) {
      took();
      seen_.failure = e.what();
      throw;
    }
  }

 private:
  SearchSeen& seen_;
};

enum class Verdict { kFirstSighting, kStateChange, kNoChange };

// The alert state machine's decision on one result, as its verdict reads.
struct Decided {
  std::size_t result;  // the result's place on metric_queue
  std::string objid;
  Decision decision;
};

std::string decision_text(const Decision& d) {
  std::string text = "no change";
  if (d.alert) {
    switch (d.why) {
      case Why::kFirst: text = "first sighting"; break;
      case Why::kFlappingStart: text = "flapping starts"; break;
      case Why::kFlappingEnd: text = "flapping ended, true state"; break;
      case Why::kReturn: text = "back from silence"; break;
      case Why::kChange:
      case Why::kNone: text = "state change"; break;
    }
    if (d.why == Why::kFlappingStart || d.why == Why::kFlappingEnd || d.why == Why::kReturn) {
      text += " rc " + std::to_string(d.rc);
    }
  }
  if (!d.note.empty()) text += " (" + d.note + ")";
  return text;
}

const char* verdict_text(const std::optional<Verdict>& verdict) {
  if (!verdict) return "skipped by scriptlet";
  switch (*verdict) {
    case Verdict::kFirstSighting: return "first sighting";
    case Verdict::kStateChange: return "state change";
    case Verdict::kNoChange: break;
  }
  return "no change";
}

// What one state record write meant: the tracker's own test (StateTracker::update)
// applied to what the record held before and what it is about to hold.
Verdict verdict_of(const std::optional<Value>& before, const Value& after) {
  if (!before || !before->is_object() || !before->contains("state")) {
    return Verdict::kFirstSighting;
  }
  return before->at("state") != after.value("state", Value()) ? Verdict::kStateChange
                                                              : Verdict::kNoChange;
}

// One state write, tagged with the result it belongs to: evaluation writes a result's
// state before it puts the result on metric_queue, so the queue's length at the write
// is that result's position.
struct StateWrite {
  std::size_t result = 0;
  std::string objid;
  Verdict verdict = Verdict::kNoChange;
};

// A result field as one line shows it: a line break would split the result in two.
std::string field_text(const Value& record, const char* name) {
  const auto it = record.find(name);
  std::string text = it == record.end() ? std::string("(none)") : render_default(*it);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string rc_text_of(const Value& record) {
  const auto it = record.find("rc");
  if (it == record.end()) return "(none)";
  const auto whole = whole_number(*it);
  return whole ? std::to_string(*whole) : render_default(*it);
}

// Why a search that answered 200 could not be walked, or nothing.
std::optional<std::string> answer_problem(const Value& rule, const SearchResponse& response) {
  Value decoded;
  try {
    decoded = response.json();
  } catch (const ResponseDecodeError& e) {
    return std::string("the answer is not JSON: ") + e.what();
  }
  try {
    if (auto problem = response_shape_problem(rule, decoded)) {
      return "the answer has the wrong shape: " + *problem;
    }
  } catch (const Error&) {
    // The rule lacks what the shape test reads; the runner has said so.
  }
  return std::nullopt;
}

void print_search(std::FILE* out, const SearchSeen& seen) {
  std::string_view index = seen.uri;
  if (index.size() >= kSearchSuffix.size() &&
      index.substr(index.size() - kSearchSuffix.size()) == kSearchSuffix) {
    index.remove_suffix(kSearchSuffix.size());
  }
  std::fprintf(out, "index: %.*s\nbody: %s\n", static_cast<int>(index.size()), index.data(),
               seen.body.c_str());
  if (seen.response) {
    std::fprintf(out, "status: %ld in %.3f seconds\n", seen.response->status, seen.seconds);
  } else if (seen.timed_out) {
    std::fprintf(out, "status: timed out after %.3f seconds\n", seen.seconds);
  } else {
    std::fprintf(out, "status: no answer after %.3f seconds\n", seen.seconds);
  }
}

// Why the run failed, for the closing line.
std::string failure_cause(const Value& rule, const SearchSeen& seen, ToolSink& sink) {
  const std::string logged = sink.last_error();
  if (!seen.made) {
    return "the rule failed before its search: " + (logged.empty() ? "see above" : logged);
  }
  if (seen.timed_out) return "the search timed out: " + seen.failure;
  if (!seen.response) return "the search failed: " + seen.failure;
  if (seen.response->status != 200) {
    return "the search answered status " + std::to_string(seen.response->status) + ": " +
           clipped(seen.response->text, kResponseLogMax);
  }
  if (auto problem = answer_problem(rule, *seen.response)) return *problem;
  return "the run failed: " + (logged.empty() ? "see above" : logged);
}

}  // namespace

int test_rule_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kUsage, {}, err);
  if (!args) return 2;
  if (args->help) return print_usage(kUsage, out);
  const std::optional<std::string> rule = rule_word(*args, kCommand, kUsage, err);
  if (!rule) return 2;
  const std::string& word = *rule;
  const bool is_file = names_a_file(word);

  const EnvLookup env = process_env();
  Value document;
  LoadedRule loaded;
  try {
    document = load_config_document(args->config_path, env);
    loaded = load_rule(word, is_file, document);
  } catch (const Error& e) {
    std::fprintf(err, "rookwatchd %s: %s\n", kCommand, e.what());
    return 1;
  }
  if (!rule_enabled(loaded.rule)) {
    std::fprintf(err, "rookwatchd %s: %s is disabled; the daemon does not run it\n", kCommand,
                 loaded.key.c_str());
  }

  // Warnings and errors only: the worker's INFO lines ("state changed") would read as if
  // something had been stored; the verdicts say it instead.
  const auto debug = env("DEBUG");
  auto sink = std::make_shared<ToolSink>(err);
  const Logger logger =
      make_logger(debug && !debug->empty() ? spdlog::level::debug : spdlog::level::warn, sink);

  // Made on this thread before the run, as the daemon makes it before its workers; only
  // a rule with scriptlets pays for starting Python.
  std::optional<scripting::Interpreter> interpreter;
  const WorkItem item{loaded.key, loaded.rule};
  SearchSeen seen;
  std::vector<StateWrite> writes;
  try {
    if (loaded.rule.contains("scriptlets")) {
      interpreter.emplace();
      // As the daemon would stop them.
      interpreter->set_time_limit(scriptlet_time_limit(document));
    }
    ConfigSettings settings;
    settings.logger = logger;
    settings.state_store = state_store_settings(document);
    settings.daemon_config = document;
    settings.interpreter = interpreter ? &*interpreter : nullptr;
    Config config(std::move(settings));

    RedisStore state_store(*config.state_store);
    auto overlay = std::make_unique<OverlayStore>(state_store, [&](std::string_view name,
                                                                   const std::optional<Value>&
                                                                       before,
                                                                   const Value& after) {
      writes.push_back({config.metric_queue.size(), std::string(name), verdict_of(before, after)});
    });
    // Per result, so that each write lands while its result is the next on metric_queue.
    RuleRunner runner(config, std::make_unique<StateTracker>(std::move(overlay)),
                      std::make_unique<WatchedClient>(document.at("elasticsearch"), seen),
                      RuleRunner::StateWrites::kPerResult);
    std::vector<Decided> decided;
    observe_decisions([&](std::string_view objid, const Decision& d) {
      decided.push_back({config.metric_queue.size(), std::string(objid), d});
    });
    runner.run(item);
    observe_decisions({});
    logger->flush();

    if (seen.made) print_search(out, seen);
    const bool walked = seen.response && seen.response->status == 200 &&
                        !answer_problem(loaded.rule, *seen.response);
    for (std::size_t i = 0; walked; ++i) {
      auto result = config.metric_queue.take(std::chrono::milliseconds(0));
      if (!result) break;
      const Value& record = result->result;
      const std::string objid = object_id(item, record);
      std::optional<Verdict> verdict;
      for (const StateWrite& w : writes) {
        if (w.result == i && w.objid == objid) {
          verdict = w.verdict;
          break;
        }
      }
      std::string would = verdict_text(verdict);
      for (const Decided& d : decided) {
        if (d.result == i && d.objid == objid) would = decision_text(d.decision);
      }
      std::fprintf(out, "%s | %s | %s | %s | %s | would alert: %s\n",
                   field_text(record, "alert_hostname").c_str(),
                   field_text(record, "alert_object").c_str(), rc_text_of(record).c_str(),
                   field_text(record, "measure").c_str(), field_text(record, "rc_text").c_str(),
                   would.c_str());
    }
    std::fflush(out);
    if (config.rule_runs.last_outcome(item.name) == RuleRuns::Outcome::kSucceeded) return 0;
    std::fprintf(err, "rookwatchd %s: %s: %s\n", kCommand, item.name.c_str(),
                 failure_cause(loaded.rule, seen, *sink).c_str());
    return 1;
  } catch (const Error& e) {
    logger->flush();
    std::fprintf(err, "rookwatchd %s: %s: %s\n", kCommand, item.name.c_str(), e.what());
    return 1;
  }
}

}  // namespace rookwatchd::tools
