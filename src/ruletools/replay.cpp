// rookwatchd replay: what one rule (or an edit of it) would have sent over a past period.
// Each step's window is searched at the configured search service, its answer goes through
// the worker's own evaluation and state tracking over an in-memory store (ReplayEngine),
// and the records the receiver would have got are printed with their reasons. Nothing is
// written anywhere: no store, receiver, Alertmanager or InfluxDB is written to. Runs on
// the calling (main) thread alone.
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/py_text.h"
#include "expiry/expiry_loop.h"
#include "rookwatchd/config.h"
#include "rules/search_request.h"
#include "ruletools/command_line.h"
#include "ruletools/commands.h"
#include "ruletools/replay_engine.h"
#include "ruletools/rule_source.h"
#include "scripting/interpreter.h"
#include "status/tracked_objects.h"
#include "stores/store_redis.h"

namespace rookwatchd::tools {
namespace {

constexpr const char* kCommand = "replay";
constexpr const char* kUsage =
    "rookwatchd replay [--config FILE] RULE --from T --to T [--step S] [--json] [--diff OTHER] "
    "[--from-state] [--max-rate N]";

// Takes seconds since the Unix epoch; the cast drops what is finer than the clock's own tick.
std::string time_text(double t) {
  return window_time_text(
      TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(t))));
}

// An ISO-8601 UTC time ("2026-12-01T10:00:00Z", the "Z" and seconds optional, or a date
// alone), "now", or a time relative to now in the searchtime grammar ("-7d").
std::optional<double> parse_time(const std::string& text, double now) {
  if (text == "now") return now;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    try {
      const TimePoint base(
          std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(now)));
      // The last character must be a known unit before the text reaches the searchtime parser, so
      // "-7" is turned down here; what the parser itself throws on becomes the same empty answer.
      if (std::string_view("smhdw").find(text.back()) == std::string_view::npos)
        return std::nullopt;
      const TimePoint moved = relativetime_to_datetime(text, base);
      return std::chrono::duration<double>(moved.time_since_epoch()).count();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Consumes the text from the left, and %n tells how far each scan came. "2026-12-01T10:00:00Z"
  // leaves "T10:00:00Z" after the date, ":00Z" after hours and minutes, and "Z" after the seconds.
  // The + 1 in each substr covers the separator that the scan skipped.
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &consumed) !=
      3) {
    return std::nullopt;
  }
  std::string rest = text.substr(static_cast<std::size_t>(consumed));
  if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
    int used = 0;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &used) != 2) {
      return std::nullopt;
    }
    rest = rest.substr(static_cast<std::size_t>(used) + 1);
    if (!rest.empty() && rest[0] == ':') {
      if (std::sscanf(rest.c_str() + 1, "%2d%n", &tm.tm_sec, &used) != 1) return std::nullopt;
      rest = rest.substr(static_cast<std::size_t>(used) + 1);
    }
  }
  if (rest == "Z") rest.clear();
  // Anything left over makes the whole text invalid, so trailing words or a zone offset such as
  // "+02:00" are refused rather than ignored. The month is still 1 to 12 here, and second 60 is
  // let through for leap seconds.
  if (!rest.empty() || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so this must follow the range check. timegm
  // reads the fields as UTC, whatever the machine's time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm));
}

// A client over the configured search service that keeps at most `rate` searches a
// second and remembers the last answer (or failure), for a second rule to be judged on.
class PacedClient final : public ElasticsearchApiClient {
 public:
  PacedClient(const Value& options, double rate) : ElasticsearchApiClient(options), rate_(rate) {}

  SearchResponse post(std::string_view uri, const QueryParams& params,
                      std::optional<std::string_view> body) override {
    // The first search goes out at once, as does every search when the rate is not positive.
    if (rate_ > 0 && last_) {
      const auto gap = std::chrono::duration<double>(1.0 / rate_);
      const auto next =
          *last_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
      std::this_thread::sleep_until(next);
    }
    // Taken before the search, so the gap runs from start to start: at 10 a second the gap is 0.1
    // s, and a search that itself took 0.3 s is followed by the next without a wait.
    last_ = std::chrono::steady_clock::now();
    failure_ = nullptr;
    // After a search exactly one of answer_ and failure_ is set. The failure is kept as well as
    // thrown, so that last_answer() can give the second rule the same outcome the first one had.
    try {
      answer_ = ElasticsearchApiClient::post(uri, params, body);
      return *answer_;
    } catch (...) {
      answer_.reset();
      failure_ = std::current_exception();
      throw;
    }
  }

  // The last search's answer again, or its failure thrown again.
  SearchResponse last_answer() const {
    // Only the latest search is remembered, so the second rule's pass has to run after the first
    // rule's pass for a step and before its next one.
    if (failure_) std::rethrow_exception(failure_);
    if (!answer_) throw TransportError("no search was made");
    return *answer_;
  }

 private:
  double rate_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::optional<SearchResponse> answer_;
  std::exception_ptr failure_;
};

// Each object's records and time in each rc, from its first record to the end.
// (NOLINT: clang-tidy 14 misreads the implicit members.)
struct ObjectSummary {  // NOLINT(bugprone-exception-escape)
  std::string host;
  std::string object;
  std::size_t records = 0;
  std::map<std::string, double> seconds_in;  // by severity name
  // The time and rc of the latest record, which is the stretch not yet added to seconds_in; empty
  // until the first record.
  std::optional<double> since;
  Value rc;
  // True while no stretch is open: after the object expired or was forgotten, or once the summary
  // is closed.
  bool gone = false;
};

// Charges the time since the previous record to the previous rc, then opens a new stretch. An OK
// record at 100 s and a CRITICAL one at 160 s add 60 s of OK; closing at 400 s adds 240 s of
// CRITICAL.
void summarise(std::map<std::string, ObjectSummary>& objects, const ReplayRecord& r) {
  ObjectSummary& o = objects[r.objid];
  o.host = r.host;
  o.object = r.object;
  ++o.records;
  if (o.since && !o.gone)
    o.seconds_in[status::severity_name(status::severity_of(o.rc))] += r.time - *o.since;
  o.since = r.time;
  o.rc = r.rc;
  // The time from an expiry to the object's next record belongs to no severity, so the seconds of
  // an object can add up to less than the period.
  o.gone = r.why == "expiry" || r.why == "forgotten";
}

// Adds the stretch still open at the end of the period, without which an object's last state would
// have no time at all. Setting gone keeps a second call from adding it twice.
void close_summaries(std::map<std::string, ObjectSummary>& objects, double end) {
  for (auto& [id, o] : objects) {
    if (o.since && !o.gone)
      o.seconds_in[status::severity_name(status::severity_of(o.rc))] += end - *o.since;
    o.gone = true;
  }
}

std::string record_line(const ReplayRecord& r) {
  return time_text(r.time) + "  " + r.host + "  " + r.object + "  rc " + render_default(r.rc) +
         "  (" + r.why + ")  " + r.text;
}

// A null side leaves "rule" out, which is how the output of a replay without --diff differs from a
// comparison.
Value record_json(const ReplayRecord& r, const char* side) {
  Value v{{"time", time_text(r.time)},
          {"host", r.host},
          {"object", r.object},
          {"rc", r.rc},
          {"text", r.text},
          {"why", r.why}};
  if (side != nullptr) v["rule"] = side;
  return v;
}

std::string summary_line(const ObjectSummary& o) {
  std::string line = o.host + "  " + o.object + ": " + std::to_string(o.records) + " record" +
                     (o.records == 1 ? "" : "s");
  // A fixed list gives the order from OK to ERROR, where the map would give the alphabetical one.
  // A severity the object was never in is left out.
  for (const char* sev : {"OK", "WARNING", "CRITICAL", "ERROR"}) {
    const auto it = o.seconds_in.find(sev);
    if (it != o.seconds_in.end())
      line += ", " + std::string(sev) + " " + status::age_text(it->second);
  }
  return line;
}

// The stored records of the rule's objects in the state store, read only.
std::vector<std::pair<std::string, Value>> stored_states(const Value& document,
                                                         const std::string& rule_key) {
  RedisStore store(state_store_settings(document));
  std::vector<std::pair<std::string, Value>> out;
  // keys() lists the names under "<rule key>:", which holds the objects of longer rule
  // keys too (logquery:a:b under logquery:a).
  for (const std::string& objid : store.keys(rule_key)) {
    Value record = store.get(objid);
    const Value data = record.is_object() ? record.value("data", Value()) : Value();
    if (rule_key_of_object(objid, data) == rule_key) out.emplace_back(objid, std::move(record));
  }
  return out;
}

}  // namespace

int replay_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kUsage, {"--json", "--from-state"}, err,
                                    {"--from", "--to", "--step", "--diff", "--max-rate"});
  if (!args) return 2;
  if (args->help) return print_usage(kUsage, out);
  const std::optional<std::string> rule_arg = rule_word(*args, kCommand, kUsage, err);
  if (!rule_arg) return 2;
  // Read once, so that "now" and relative times in --from and --to share one base: "--from -1h
  // --to now" spans exactly an hour.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto value = [&](const char* name) -> std::optional<std::string> {
    const auto it = args->values.find(name);
    return it == args->values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (!value("--from") || !value("--to")) {
    return usage_error(kCommand, kUsage, "--from and --to are required", err);
  }
  const auto from = parse_time(*value("--from"), now);
  const auto to = parse_time(*value("--to"), now);
  if (!from || !to) {
    return usage_error(kCommand, kUsage,
                       std::string(!from ? "--from" : "--to") +
                           ": not a time (an ISO-8601 UTC time such as 2026-12-01T10:00:00Z, "
                           "\"now\", or relative such as -7d)",
                       err);
  }
  if (*to < *from) return usage_error(kCommand, kUsage, "--to is before --from", err);
  // Three outcomes: empty when the option is absent, -1 when it is no positive number, otherwise
  // the value. Writing !(v > 0) instead of v <= 0 also catches NaN, and the test of *end refuses
  // trailing text such as "10s".
  const auto number_option = [&](const char* name) -> std::optional<double> {
    const auto text = value(name);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !(v > 0)) return -1.0;
    return v;
  };
  const auto rate = number_option("--max-rate");
  const auto step_option = number_option("--step");
  if ((rate && *rate < 0) || (step_option && *step_option < 0)) {
    return usage_error(
        kCommand, kUsage,
        std::string(rate && *rate < 0 ? "--max-rate" : "--step") + ": not a positive number", err);
  }

  const EnvLookup env = process_env();
  Value document;
  LoadedRule loaded;
  std::optional<LoadedRule> other;
  std::vector<std::pair<std::string, Value>> seeds;
  // Rules, configuration and stored states are all had before the first search, so an error in one
  // of them ends the command before any record is printed.
  try {
    document = load_config_document(args->config_path, env);
    loaded = load_rule(*rule_arg, names_a_file(*rule_arg), document);
    if (const auto diff = value("--diff")) {
      other = load_rule(*diff, names_a_file(*diff), document);
      other->key = loaded.key;  // judged as the same rule
    }
    // Read under the first rule's key alone; the --diff rule has been given that same key and
    // starts from the same records.
    if (args->flags.count("--from-state") != 0) seeds = stored_states(document, loaded.key);
  } catch (const Error& e) {
    return command_failed(kCommand, out, err, e.what());
  }
  const double step = step_option.value_or(tuning_seconds(document, "check_interval").value_or(60));
  // Both ends count when the step divides the period: ten minutes at 60 s make 600 / 60 + 1 = 11
  // steps. Otherwise the last step falls before --to: 90 s at 60 s make 2, at 0 and 60. Equal ends
  // make one step.
  const auto steps = static_cast<std::size_t>((*to - *from) / step) + 1;

  // Warnings go to stderr, which keeps out to records and summaries, so that --json output can be
  // piped.
  const Logger logger =
      make_logger(spdlog::level::warn, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // Made only when one of the rules has scriptlets, and shared by both engines. They hold a plain
  // pointer to it, so it has to be declared before them to be destroyed after them.
  std::optional<scripting::Interpreter> interpreter;
  if (loaded.rule.contains("scriptlets") || (other && other->rule.contains("scriptlets"))) {
    interpreter.emplace();
    interpreter->set_time_limit(scriptlet_time_limit(document));
  }
  const Value& search_options = document.at("elasticsearch");
  auto paced = std::make_unique<PacedClient>(search_options, rate.value_or(10));
  // The pointer is taken before the move gives the client to the engine, which owns it from then
  // on.
  PacedClient* searcher = paced.get();
  ReplayEngine engine(document, loaded.key, loaded.rule, std::move(paced), logger,
                      interpreter ? &*interpreter : nullptr);
  // Declared after engine and so destroyed before it, which matters because its client calls into
  // the searcher that engine owns. It makes no search of its own: each request is answered with
  // the first rule's latest answer, so both rules are judged on the same data.
  std::unique_ptr<ReplayEngine> second;
  if (other) {
    second = std::make_unique<ReplayEngine>(
        document, other->key, other->rule,
        std::make_unique<AnswerClient>(
            search_options, [searcher](const std::string&) { return searcher->last_answer(); }),
        logger, interpreter ? &*interpreter : nullptr);
  }
  // Seeding comes before the first pass, so that an object already alerting is continued from its
  // stored state; both engines get the same records.
  for (const auto& [objid, record] : seeds) {
    engine.seed(objid, record);
    if (second) second->seed(objid, record);
  }

  const bool json = args->flags.count("--json") != 0;
  // The progress line is only for a terminal; in a redirected stderr its carriage returns would
  // pile up as text.
  const bool progress = isatty(fileno(err)) != 0;
  std::map<std::string, ObjectSummary> first_objects;
  std::map<std::string, ObjectSummary> second_objects;
  std::size_t failed_steps = 0;
  for (std::size_t i = 0; i < steps; ++i) {
    // Computed from the index rather than by adding step each time, so rounding errors do not
    // build up over a long period.
    const double t = *from + step * static_cast<double>(i);
    if (progress) std::fprintf(err, "\rstep %zu of %zu", i + 1, steps);
    // This pass makes the search whose answer the second engine's pass then reuses, so the order
    // of the two cannot be changed.
    const ReplayPass a = engine.pass(t);
    std::optional<ReplayPass> b;
    if (second) b = second->pass(t);
    // Blanks the progress line with 40 spaces and returns to its start, so the records and
    // messages of this step begin on an empty line.
    if (progress) std::fprintf(err, "\r%*s\r", 40, "");
    if (a.failed) {
      // A failed step is counted and reported, and the replay goes on; the records of the pass, if
      // there are some, are still printed.
      ++failed_steps;
      std::fprintf(err, "rookwatchd %s: step %zu at %s: %s\n", kCommand, i + 1,
                   time_text(t).c_str(), a.failure.c_str());
    }
    for (const ReplayRecord& r : a.records) {
      summarise(first_objects, r);
      if (json) {
        std::fprintf(out, "%s\n", to_json_text(record_json(r, second ? "a" : nullptr)).c_str());
      } else {
        std::fprintf(out, "%s%s\n", second ? "A  " : "", record_line(r).c_str());
      }
    }
    if (b) {
      for (const ReplayRecord& r : b->records) {
        summarise(second_objects, r);
        if (json) {
          std::fprintf(out, "%s\n", to_json_text(record_json(r, "b")).c_str());
        } else {
          std::fprintf(out, "   B  %s\n", record_line(r).c_str());
        }
      }
    }
  }
  // Has to come before the summaries are printed, as they show the time up to --to and not just to
  // the last record.
  close_summaries(first_objects, *to);
  close_summaries(second_objects, *to);

  if (json) {
    for (const auto& [id, o] : first_objects) {
      Value v{{"summary", id}, {"records", o.records}, {"seconds_in", o.seconds_in}};
      if (second) v["rule"] = "a";
      std::fprintf(out, "%s\n", to_json_text(v).c_str());
    }
    for (const auto& [id, o] : second_objects) {
      std::fprintf(out, "%s\n",
                   to_json_text(Value{{"summary", id},
                                      {"rule", "b"},
                                      {"records", o.records},
                                      {"seconds_in", o.seconds_in}})
                       .c_str());
    }
  } else {
    std::fprintf(out, "\n%zu step%s from %s to %s, %zu failed\n", steps, steps == 1 ? "" : "s",
                 time_text(*from).c_str(), time_text(*to).c_str(), failed_steps);
    if (!second) {
      for (const auto& [id, o] : first_objects) std::fprintf(out, "%s\n", summary_line(o).c_str());
    } else {
      // Joins both sides by object id. An object that only one rule reported keeps the 0 the map
      // gave the other side, such as "A 3, B 0", and takes its name from the side that knew it.
      std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
      std::map<std::string, std::string> names;
      for (const auto& [id, o] : first_objects) {
        counts[id].first = o.records;
        names[id] = o.host + "  " + o.object;
      }
      for (const auto& [id, o] : second_objects) {
        counts[id].second = o.records;
        names[id] = o.host + "  " + o.object;
      }
      for (const auto& [id, c] : counts) {
        std::fprintf(out, "%s: A %zu, B %zu records\n", names[id].c_str(), c.first, c.second);
      }
    }
  }
  std::fflush(out);
  // One failed step is enough for status 1, even though the other steps' records were printed.
  return failed_steps > 0 ? 1 : 0;
}

}  // namespace rookwatchd::tools
