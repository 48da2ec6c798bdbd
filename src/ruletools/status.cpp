// status: what is alerting now, read from the state store (read only).
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "expiry/object_listing.h"
#include "rookwatchd/config.h"
#include "ruletools/command_line.h"
#include "ruletools/commands.h"
#include "ruletools/status_table.h"
#include "statetracker/state_tracker.h"
#include "storedrules/stored_rule.h"
#include "stores/store_redis.h"

namespace rookwatchd::tools {
namespace {

constexpr const char* kCommand = "status";
constexpr const char* kUsage = "rookwatchd status [--config FILE] [--all] [--rule KEY] [--json]";

// Widest a rule, host or object column grows; longer values are cut with "…".
constexpr std::size_t kRuleMax = 40;
constexpr std::size_t kHostMax = 32;
constexpr std::size_t kObjectMax = 40;
// The message keeps at least this much room, even on a narrow terminal.
constexpr std::size_t kMessageMin = 16;

}  // namespace

// Walks the text one decoded character at a time. A stray byte is tested for in each named case,
// so it always ends up as \xNN, whatever its value.
std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_decode_at(text, i);
    if (!c.stray && c.code == '\n') {
      out += "\\n";
    } else if (!c.stray && c.code == '\t') {
      out += "\\t";
    } else if (!c.stray && c.code == '\r') {
      out += "\\r";
    } else if (c.stray || c.code < 0x20 || c.code == 0x7F) {
      // Stray bytes and the remaining controls share this form: ESC (0x1B) becomes the four
      // characters \x1B.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c.code));
      out += buf;
    } else if (c.code >= 0x80 && c.code <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c.code));
      out += buf;
    } else {
      out.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

std::size_t text_width(std::string_view text) {
  return static_cast<std::size_t>(utf8_count_chars(text));
}

void pad_to(std::string& line, std::string_view text, std::size_t width) {
  line += text;
  // The min keeps the unsigned subtraction from wrapping when the text is wider than its column;
  // such a text gets the gap alone. With width 10, a text of 4 gets 6 + 2 blanks.
  line.append(width - std::min(width, text_width(text)) + kColumnGap, ' ');
}

std::string cut_to_width(std::string_view text, std::size_t width) {
  if (text_width(text) <= width) return std::string(text);
  // Must come before the width - 1 below, which would wrap at zero.
  if (width == 0) return "";
  // One column is held back for the ellipsis: "abcdefg" cut to 5 keeps "abcd" and adds "…". The
  // offset is in bytes, as substr needs, while width counts code points.
  const std::size_t keep = utf8_char_offset(text, static_cast<std::int64_t>(width - 1));
  return std::string(text.substr(0, keep)) + "\xE2\x80\xA6";  // …
}

std::vector<std::string> layout_table(const std::vector<std::string>& header,
                                      const std::string& last_header,
                                      const std::vector<std::size_t>& max, std::size_t last_min,
                                      std::vector<TableRow> rows, std::size_t width) {
  // Widths start from the headers, which are not cut to `max`, so a column is never narrower than
  // its title.
  std::vector<std::size_t> widths(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) widths[c] = text_width(header[c]);
  for (TableRow& row : rows) {
    // A row with too few cells gets empty ones and extra cells are dropped, so the loops below can
    // index by header. `max` is not adjusted and must have an entry for each header.
    row.cells.resize(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) {
      row.cells[c] = cut_to_width(row.cells[c], max[c]);
      widths[c] = std::max(widths[c], text_width(row.cells[c]));
    }
  }
  std::size_t fixed = 0;
  for (const std::size_t w : widths) fixed += w + kColumnGap;
  // Compared as a sum first, so that width - fixed cannot go below zero. At width 80 with 16 as
  // the minimum, fixed columns of 60 leave 20 for the last; fixed columns of 70 leave it the
  // minimum, and lines may reach 86.
  const std::size_t last_width = width > fixed + last_min ? width - fixed : last_min;

  std::vector<std::string> lines;
  lines.reserve(rows.size() + 1);
  std::string head;
  for (std::size_t c = 0; c < header.size(); ++c) pad_to(head, header[c], widths[c]);
  head += last_header;
  lines.push_back(std::move(head));
  for (const TableRow& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < header.size(); ++c) pad_to(line, row.cells[c], widths[c]);
    line += cut_to_width(row.last, last_width);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> status_table(const std::vector<status::TrackedObject>& objects, double now,
                                      std::size_t width) {
  std::vector<TableRow> rows;
  rows.reserve(objects.size());
  for (const status::TrackedObject& o : objects) {
    // An object with a reason in `unreadable` still gets its row: its times show as "-" and the
    // reason takes the place of the message.
    const bool readable = o.unreadable.empty();
    const auto shown = [](const std::string& text) {
      return text.empty() ? std::string("-") : terminal_text(text);
    };
    TableRow row;
    row.cells = {o.condition.empty()
                     ? std::string(status::severity_name(o.severity))
                     : std::string(status::severity_name(o.severity)) + " (" + o.condition + ")",
                 shown(o.rule_key),
                 shown(o.host),
                 shown(o.object),
                 readable ? status::local_time_text(o.last_change, false) + " (" +
                                status::age_text(now - o.last_change) + ")"
                          : "-",
                 readable ? status::age_text(now - o.last_touched) : "-"};
    // Escaped before layout_table measures and cuts it, because escapes change the width: a line
    // break becomes two columns.
    row.last = terminal_text(readable ? o.rc_text : o.unreadable);
    rows.push_back(std::move(row));
  }
  // The severity column has room for "CRITICAL (flapping)".
  return layout_table({"SEVERITY", "RULE", "HOST", "OBJECT", "SINCE", "LAST SEEN"}, "MESSAGE",
                      {19, kRuleMax, kHostMax, kObjectMax, 64, 16}, kMessageMin, std::move(rows),
                      width);
}

std::string count_line(const std::vector<status::TrackedObject>& all, std::size_t shown) {
  const auto counts = status::count_by_severity(all);
  std::string line = std::to_string(all.size()) + (all.size() == 1 ? " object: " : " objects: ");
  bool first = true;
  // The order of this list is the order printed, worst first; it does not depend on the enum's
  // values, which only index the counts.
  for (const status::Severity s : {status::Severity::kCritical, status::Severity::kError,
                                   status::Severity::kWarning, status::Severity::kOk}) {
    if (!first) line += ", ";
    first = false;
    line += std::to_string(counts[static_cast<std::size_t>(s)]) + " " + status::severity_name(s);
  }
  line += " (" + std::to_string(shown) + " shown)";
  return line;
}

std::size_t terminal_width(int fd) {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    char* end = nullptr;
    const long n = std::strtol(columns, &end, 10);
    // The whole value must be a number: "80x", "0" and "-5" are passed over and the terminal is
    // asked instead.
    if (*end == '\0' && n > 0) return static_cast<std::size_t>(n);
  }
  winsize ws{};
  // A terminal may report zero columns when its size is not set; that also falls back to 80.
  if (isatty(fd) != 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int status_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const auto args = parse_tool_args(argc, argv, kUsage, {"--all", "--json"}, err, {"--rule"});
  if (!args) return 2;
  if (args->help) return print_usage(kUsage, out);
  if (!args->positional.empty()) {
    std::string rest;
    // Each word brings its own leading blank, which also separates the first one from the colon.
    for (const std::string& word : args->positional) rest += " " + word;
    return usage_error(kCommand, kUsage, "unrecognized arguments:" + rest, err);
  }
  const bool all = args->flags.count("--all") != 0;
  const bool json = args->flags.count("--json") != 0;
  std::string rule_key;
  if (const auto it = args->values.find("--rule"); it != args->values.end()) {
    rule_key = it->second;
    const std::string prefix = std::string(kRuleKeyPrefix) + ":";
    // The key may be given with or without its prefix; the comparison includes the colon. Without
    // --rule the key stays empty and gets no prefix.
    if (rule_key.compare(0, prefix.size(), prefix) != 0) rule_key = prefix + rule_key;
  }

  Value document;
  try {
    document = load_config_document(args->config_path, process_env());
  } catch (const StartupError& e) {
    return command_failed(kCommand, out, err, e.what());
  }
  const RedisStoreOptions settings = state_store_settings(document);
  std::vector<status::TrackedObject> objects;
  try {
    // The tracker owns the store and both end with this block; what follows works on the list
    // alone.
    StateTracker tracker(std::make_unique<RedisStore>(settings));
    objects = list_tracked_objects(tracker, rule_key);
  } catch (const Error& e) {
    return command_failed(kCommand, out, err, "state store " + settings.host + ": " + e.what());
  }
  if (SearchLinks links(document); links.enabled() && json) {
    // The links are the JSON's alone; a rule that does not fill one warns on stderr.
    const Logger logger =
        make_logger(spdlog::level::warn, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    const RedisStoreOptions rules = check_store_settings(document);
    try {
      RedisStore store(rules);
      // Fills the objects in place, so it has to run before the rows to show are copied from them.
      add_object_links(objects, store, links, logger);
    } catch (const Error& e) {
      // Unlike a state store failure, this does not end the command: the objects are still printed
      // and the exit code stays 0. The message goes to `err`, which keeps it out of the JSON.
      std::fprintf(err, "%s: documents links not shown: check store %s: %s\n", kCommand,
                   rules.host.c_str(), e.what());
    }
  }
  // Read once, so the ages in all rows are counted from the same moment.
  const double now = wall_seconds();

  std::vector<status::TrackedObject> shown_rows;
  for (const status::TrackedObject& o : objects) {
    // Objects that are OK are left out unless --all is given. The full list is kept for the count
    // line.
    if (all || o.severity != status::Severity::kOk) shown_rows.push_back(o);
  }
  if (json) {
    // One JSON text per object, with no count line; when nothing is to be shown, nothing is
    // printed.
    for (const status::TrackedObject& o : shown_rows) {
      std::fprintf(out, "%s\n", to_json_text(status::object_json(o)).c_str());
    }
    return 0;
  }
  if (!shown_rows.empty()) {
    // The width is asked of `out` itself, so output sent to a file or pipe is laid out for 80
    // columns unless COLUMNS says otherwise.
    for (const std::string& line : status_table(shown_rows, now, terminal_width(fileno(out)))) {
      std::fprintf(out, "%s\n", line.c_str());
    }
  }
  // Printed even when the table is skipped, so a quiet system still gets an answer.
  std::fprintf(out, "%s\n", count_line(objects, shown_rows.size()).c_str());
  // The exit code tells that the listing worked, not that all is well: critical objects also end
  // in 0.
  return 0;
}

}  // namespace rookwatchd::tools
