// rookwatchd explain: why an object is in its state. Its stored record, then its history
// of changes newest first, each with its evidence (evaluation/evidence.h): time, rc and
// text, the window and index searched, the threshold crossed or the hit, and the search
// body. Reads the state store only. Runs on the calling (main) thread alone.
#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/limited_decode.h"
#include "common/py_text.h"
#include "evaluation/evidence.h"
#include "rookwatchd/config.h"
#include "ruletools/command_line.h"
#include "ruletools/commands.h"
#include "statetracker/state_tracker.h"
#include "status/tracked_objects.h"
#include "stores/store_redis.h"

namespace rookwatchd::tools {
namespace {

// Used as the prefix of the error messages, next to the usage line that goes with a wrong call.
constexpr const char* kCommand = "explain";
constexpr const char* kUsage = "rookwatchd explain [--config FILE] [--json] [--body] OBJECT_ID";
// Counts lines of the text after pretty() has indented it, so a body stored on a single line can
// still be cut without --body.
constexpr std::size_t kBodyLines = 20;

// A missing field and an empty one both come back as "", so callers test empty() to leave out what
// an entry has no evidence for. With a repeated name the first one wins.
std::string field_of(const HashFields& fields, const char* name) {
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return "";
}

// The body as indented JSON, or as it is when it does not decode.
std::string pretty(const std::string& body) {
  try {
    return decode_json_limited(body).dump(2);
  } catch (const std::exception&) {
    return body;
  }
}

// Prints at most max_lines lines, and the notice only when a further line follows. With a limit of
// 20, a text of 20 lines prints whole, while one of 21 lines prints 20 and then the notice.
void print_indented(std::FILE* out, const std::string& text, std::size_t max_lines) {
  std::size_t lines = 0;
  std::size_t start = 0;
  // The <= lets a text that is empty or ends in a newline yield its last, empty line; substr at
  // exactly size() is valid and gives "".
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (lines == max_lines) {
      std::fprintf(out, "      ... (--body shows it all)\n");
      return;
    }
    std::fprintf(out, "      %s\n", line.c_str());
    ++lines;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

int explain_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kUsage, {"--json", "--body"}, err);
  if (!args) return 2;
  if (args->help) return print_usage(kUsage, out);
  if (args->positional.size() != 1) {
    return usage_error(
        kCommand, kUsage,
        args->positional.empty() ? "an object id is required" : "only one object id is taken", err);
  }
  const std::string& objid = args->positional.front();
  const bool json = args->flags.count("--json") != 0;
  const bool whole_body = args->flags.count("--body") != 0;
  try {
    const Value document = load_config_document(args->config_path, process_env());
    // Two store objects on the same settings: the tracker takes ownership of its own, and this one
    // stays here for the history and the bodies.
    RedisStore store(state_store_settings(document));
    StateTracker tracker(std::make_unique<RedisStore>(state_store_settings(document)));
    // Asked before the history is read, so a mistyped id ends with status 1 instead of looking
    // like an object that never changed.
    if (!tracker.exists(objid)) {
      return command_failed(kCommand, out, err, objid + ": no such object in the state store");
    }
    const Value record = tracker.record(objid);
    // The limit is at least 1: with history_per_object at 0 one entry is still asked for, so
    // history kept under an earlier setting can show.
    const std::vector<HashFields> history =
        store.history(history_name(objid), std::max<std::size_t>(history_per_object(document), 1));
    const Value data = record.value("data", Value());
    if (json) {
      // The whole document is gathered before its single print, so a store failure on the way
      // leaves no partial JSON on out. Fields keep their stored form; body stays a reference, and
      // body_text is added only while the store still has that text.
      Value entries = Value::array();
      for (const HashFields& fields : history) {
        Value entry = Value::object();
        for (const auto& [field, value] : fields) entry[field] = value;
        if (const std::string body = field_of(fields, "body"); !body.empty()) {
          if (const auto text = store.blob(body)) entry["body_text"] = *text;
        }
        entries.push_back(std::move(entry));
      }
      std::fprintf(
          out, "%s\n",
          to_json_text(Value{{"id", objid}, {"record", record}, {"history", entries}}).c_str());
      return 0;
    }
    const Value state = record.value("state", Value());
    // The record's data may be missing or no object; the text is then null and goes through
    // render_default, as any text that is not a string does.
    const Value text = data.is_object() ? data.value("rc_text", Value()) : Value();
    std::fprintf(out, "%s  %s  since %s\n  %s\n", objid.c_str(),
                 status::severity_name(status::severity_of(state)),
                 status::local_time_text(record.value("last_change", 0.0)).c_str(),
                 (text.is_string() ? text.get<std::string>() : render_default(text)).c_str());
    if (history.empty()) {
      std::fprintf(out, "no history kept (tuning.history_per_object, or no change since it was)\n");
      return 0;
    }
    std::fprintf(out, "history, newest first:\n");
    for (const HashFields& fields : history) {
      double when = 0;
      try {
        // The time is stored as text. One that is missing or does not parse leaves when at 0, so
        // the entry prints with the epoch's time and the listing goes on.
        when = std::stod(field_of(fields, "time"));
      } catch (const std::exception&) {
      }
      std::fprintf(out, "  %s  rc %s  (%s)  %s\n", status::local_time_text(when).c_str(),
                   field_of(fields, "rc").c_str(), field_of(fields, "why").c_str(),
                   field_of(fields, "text").c_str());
      std::fprintf(out, "    %s\n", field_of(fields, "crossed").c_str());
      // An entry without a window start gets no window line at all, rather than one with blanks in
      // it.
      if (const std::string from = field_of(fields, "from"); !from.empty()) {
        std::fprintf(out, "    window %s .. %s on %s, rule version %s\n", from.c_str(),
                     field_of(fields, "to").c_str(), field_of(fields, "index").c_str(),
                     field_of(fields, "rule_version").c_str());
      }
      if (const std::string hit = field_of(fields, "hit"); !hit.empty()) {
        std::fprintf(out, "    hit: %s\n", hit.c_str());
      }
      if (const std::string body = field_of(fields, "body"); !body.empty()) {
        // The entry holds only a reference to the body, which is looked up separately; the text
        // can be gone while the entry that names it remains.
        const auto text_of_body = store.blob(body);
        if (text_of_body) {
          std::fprintf(out, "    body:\n");
          print_indented(out, pretty(*text_of_body), whole_body ? SIZE_MAX : kBodyLines);
        } else {
          std::fprintf(out, "    body: no longer kept\n");
        }
      }
    }
  } catch (const Error& e) {
    return command_failed(kCommand, out, err, e.what());
  }
  return 0;
}

}  // namespace rookwatchd::tools
