/*
 * Turns one object and its stored changes into an HTML page or a JSON text. For the page,
 * render_object_view writes the object's facts, then the timeline, then one section per change,
 * between head() and foot(). The timeline is built in two steps: timeline_segments works out which
 * change held when, and timeline_svg draws the result. Stored fields are plain text that may not
 * parse, so the helpers fall back to the raw text or to the ERROR severity and the page still
 * renders. Stored text goes through html_escape on its way into the HTML.
 */
#include "status/object_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/json_text.h"
#include "common/limited_decode.h"
#include "common/percent_encoding.h"
#include "status/daemon_metrics.h"
#include "status/status_page.h"

namespace rookwatchd::status {
namespace {

// Inlined into the page because the policy in object_view_headers() allows inline styles and no
// linked ones. The sev- class names are completed with severity_name(), and their colours repeat
// those of severity_colour(), so change both together.
constexpr const char* kStyle = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d1d1f; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .2em; overflow-wrap: anywhere; }
h2 { font-size: 1.1em; margin: 1.6em 0 .4em; }
h3 { font-size: 1em; margin: 0 0 .4em; }
nav { margin: 0 0 1em; }
.sev { display: inline-block; min-width: 5.5em; padding: .05em .4em; border-radius: 3px;
       font-weight: 600; font-size: .85em; text-align: center; color: #fff; }
.sev-CRITICAL { background: #c62828; } .sev-ERROR { background: #6a1b9a; }
.sev-WARNING { background: #ef8f00; } .sev-OK { background: #2e7d32; }
.error { color: #b00020; font-weight: 600; }
dl { display: grid; grid-template-columns: max-content auto; gap: .2em 1.2em; margin: 0; }
dt { color: #555; } dd { margin: 0; white-space: pre-wrap; overflow-wrap: anywhere; }
#timeline { display: block; width: 100%; height: 2em; background: #eee; border: 1px solid #ccc; }
.axis { display: flex; justify-content: space-between; color: #555; font-size: .85em; }
.change { background: #fff; border: 1px solid #e3e3e3; border-radius: 4px; padding: .6em 1em;
          margin: 0 0 .8em; }
pre { margin: 0; padding: .4em .6em; background: #f4f4f4; overflow-x: auto; max-height: 30em;
      white-space: pre-wrap; overflow-wrap: anywhere; }
footer { margin-top: 2em; color: #777; font-size: .85em; }
)css";

// The result counts only when *ok is true.
double entry_time(const HistoryEntry& entry, bool* ok) {
  const std::string text = entry.field("time");
  char* end = nullptr;
  // The whole text must be a number: 12x stops at the x and is refused. Empty text needs its own
  // test, since there the end pointer also stands on the terminator. Comparing t with itself
  // rejects NaN, which strtod accepts and which would break the ordering in timeline_segments().
  const double t = std::strtod(text.c_str(), &end);
  *ok = !text.empty() && end != nullptr && *end == '\0' && t == t;
  return t;
}

// An rc that cannot be decoded or has no readable severity counts as an error, so one bad entry
// does not stop the page.
Severity rc_severity(const std::string& rc) {
  try {
    return severity_of(decode_json_limited(rc));
  } catch (const std::exception&) {
    return Severity::kError;
  }
}

// Indented JSON, or the text as it is when it does not decode.
std::string pretty(const std::string& text) {
  try {
    return decode_json_limited(text).dump(2);
  } catch (const std::exception&) {
    return text;
  }
}

// Only the value is escaped; the name must be a literal from this code. The same holds for name
// and cls in pre_item().
void item(std::string& out, const char* name, const std::string& value) {
  out += "<dt>";
  out += name;
  out += "</dt><dd>";
  out += html_escape(value);
  out += "</dd>";
}

void pre_item(std::string& out, const char* name, const char* cls, const std::string& value) {
  out += fmt::format("<dt>{}</dt><dd><pre class=\"{}\">", name, cls);
  out += html_escape(value);
  out += "</pre></dd>";
}

// Leaves body open for foot() to close, so each page needs both. The link back is relative and
// reaches the status page only from a path one directory below it.
std::string head(const std::string& title) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + html_escape(title) + "</title>\n<style>";
  out += kStyle;
  out += "</style></head>\n<body>\n<nav><a href=\"../\">&larr; status page</a></nav>\n";
  return out;
}

std::string foot() {
  return fmt::format("<footer>rookwatchd {} &middot; read only</footer>\n</body></html>\n",
                     kBuildVersion);
}

// The fields shown by name, in this order; any other stored field follows as it is.
constexpr const char* kKnown[] = {"time", "why",   "rc",           "text", "crossed", "from",
                                  "to",   "index", "rule_version", "hit",  "body"};

// Fields that a change may lack, such as the window, index, hit and body, get a line only when
// they are not empty; the others are shown even when blank.
void change_section(std::string& out, const HistoryEntry& e) {
  bool ok = false;
  const double when = entry_time(e, &ok);
  const std::string rc = e.field("rc");
  out += "<section class=\"change\"><h3>";
  out += fmt::format("<span class=\"sev sev-{0}\">{0}</span> ", severity_name(rc_severity(rc)));
  // A time that does not parse is shown as stored, so the entry stays visible here although the
  // timeline leaves it out.
  out += html_escape(ok ? local_time_text(when) : "time " + e.field("time"));
  out += "</h3><dl>";
  item(out, "Why", e.field("why"));
  item(out, "rc", rc);
  item(out, "Text", e.field("text"));
  item(out, "Crossed", e.field("crossed"));
  if (const std::string from = e.field("from"); !from.empty()) {
    item(out, "Window", from + " .. " + e.field("to"));
  }
  if (const std::string index = e.field("index"); !index.empty()) item(out, "Index", index);
  item(out, "Rule version", e.field("rule_version"));
  if (const std::string hit = e.field("hit"); !hit.empty())
    pre_item(out, "Hit", "hit", pretty(hit));
  if (const std::string body = e.field("body"); !body.empty()) {
    // body_text is the search body itself, present while it is still kept. Without it only the
    // stored body field can be shown, with a note.
    if (e.body_text) {
      pre_item(out, "Search body", "body", pretty(*e.body_text));
    } else {
      item(out, "Search body", body + ": no longer kept");
    }
  }
  for (const auto& [name, value] : e.fields) {
    // A field given its own line above must also be in kKnown, or it would appear twice. The names
    // here come from the store, so they are escaped too, which item() would not do.
    if (std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown)) continue;
    out += "<dt>" + html_escape(name) + "</dt><dd>" + html_escape(value) + "</dd>";
  }
  out += "</dl></section>\n";
}

}  // namespace

// The first match wins. A missing field and an empty one look the same to callers, which test for
// empty.
std::string HistoryEntry::field(const char* name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

const char* severity_colour(Severity severity) {
  switch (severity) {
    case Severity::kCritical: return "#c62828";
    case Severity::kError: return "#6a1b9a";
    case Severity::kWarning: return "#ef8f00";
    case Severity::kOk: return "#2e7d32";
  }
  // Reached only by a value outside the enum, which gets the colour of an error.
  return "#6a1b9a";
}

// Cuts the window ending at now into spans, each carrying the change in force during it. With a
// window from 100 to 200 and changes at 50, 90 and 130, the result is 100 to 130 from the change
// at 90, then 130 to 200 from the one at 130.
std::vector<TimelineSegment> timeline_segments(double now,
                                               const std::vector<HistoryEntry>& history) {
  const double start = now - kTimelineSeconds;
  struct Change {
    double time;
    const HistoryEntry* entry;
  };
  // The pointers borrow from history and are used only within this call.
  std::vector<Change> changes;
  for (const HistoryEntry& e : history) {
    bool ok = false;
    const double t = entry_time(e, &ok);
    // Drops entries without a readable time and those later than now, which would end up outside
    // the window.
    if (ok && t <= now) changes.push_back({t, &e});
  }
  // Oldest first; entries of one second keep their stored order (newest first there).
  std::reverse(changes.begin(), changes.end());
  // The sort must be stable to keep the reversed order of equal times. Of two changes at 130 the
  // newer then comes last and holds from 130 on, while the older gets a span of no width.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.time < b.time; });
  // A null entry means that no change is known for the span; it is marked blank, and rc and
  // severity are left at their defaults.
  const auto segment = [](double from, double to, const HistoryEntry* e) {
    TimelineSegment s;
    s.start = from;
    s.end = to;
    s.blank = e == nullptr;
    if (e != nullptr) {
      s.rc = e->field("rc");
      s.severity = rc_severity(s.rc);
    }
    return s;
  };
  // The loop below passes over the changes up to and including the start of the window and
  // remembers the last, which is the state the window opens with. It stays null when there is
  // none.
  const HistoryEntry* before = nullptr;
  std::size_t first = 0;
  while (first < changes.size() && changes[first].time <= start) before = changes[first++].entry;
  std::vector<TimelineSegment> out;
  // Without a change inside the window this is now, so a single span covers all of it.
  const double first_time = first < changes.size() ? changes[first].time : now;
  if (first_time > start) out.push_back(segment(start, first_time, before));
  for (std::size_t i = first; i < changes.size(); ++i) {
    const double end = i + 1 < changes.size() ? changes[i + 1].time : now;
    out.push_back(segment(changes[i].time, end, changes[i].entry));
  }
  return out;
}

std::string timeline_svg(double now, const std::vector<HistoryEntry>& history) {
  const double start = now - kTimelineSeconds;
  // Converts seconds to drawing units: a change a quarter of the way into the window gets an x of
  // a quarter of kTimelineWidth. The viewBox is then stretched to the page's width.
  const double scale = kTimelineWidth / kTimelineSeconds;
  std::string out = fmt::format(
      "<svg id=\"timeline\" viewBox=\"0 0 {0:.0f} {1:.0f}\" preserveAspectRatio=\"none\" "
      "role=\"img\" aria-label=\"states over the last 24 hours\">",
      kTimelineWidth, kTimelineHeight);
  for (const TimelineSegment& s : timeline_segments(now, history)) {
    // Nothing is drawn for an unknown span, so the grey background of the timeline shows through.
    if (s.blank) continue;
    const char* sev = severity_name(s.severity);
    out += fmt::format(
        "<rect class=\"segment\" data-severity=\"{}\" x=\"{:.2f}\" y=\"0\" width=\"{:.2f}\" "
        "height=\"{:.0f}\" fill=\"{}\"><title>",
        sev, (s.start - start) * scale, (s.end - s.start) * scale, kTimelineHeight,
        severity_colour(s.severity));
    out += html_escape(fmt::format("{} (rc {}) from {} to {}", sev, s.rc, local_time_text(s.start),
                                   local_time_text(s.end)));
    out += "</title></rect>";
  }
  out += "</svg>";
  return out;
}

std::string render_object_view(double now, const ObjectDetail& detail) {
  const TrackedObject& o = detail.object;
  std::string out = head("rookwatchd: " + o.objid);
  out += "<header><h1>" + html_escape(o.objid) + "</h1></header>\n<dl id=\"object\">";
  const char* sev = severity_name(o.severity);
  out += fmt::format("<dt>Severity</dt><dd><span class=\"sev sev-{0}\">{0}</span>", sev);
  if (!o.condition.empty()) out += " " + html_escape(o.condition);
  out += "</dd>";
  item(out, "Rule", o.rule_key);
  item(out, "Host", o.host);
  item(out, "Object", o.object);
  // An object that could not be read shows the reason in place of its text and times. Its history
  // is still rendered below.
  if (o.unreadable.empty()) {
    item(out, "Text", o.rc_text);
    item(out, "Since", local_time_text(o.last_change) + " (" + age_text(now - o.last_change) + ")");
    item(out, "Last seen", age_text(now - o.last_touched) + " ago");
  } else {
    item(out, "Unreadable", o.unreadable);
  }
  out += "</dl>\n<h2>Last 24 hours</h2>\n";
  out += timeline_svg(now, detail.history);
  out += "<div class=\"axis\"><span>" +
         html_escape(local_time_text(now - kTimelineSeconds, false)) + "</span><span>" +
         html_escape(local_time_text(now, false)) + "</span></div>\n";
  out += "<h2>Changes, newest first</h2>\n";
  // The error is tested first, because a failed read may leave the history empty and the page
  // would then claim that no change is kept.
  if (!detail.history_error.empty()) {
    out += "<p class=\"error\" id=\"history-error\">The history could not be read: " +
           html_escape(detail.history_error) + "</p>\n";
  } else if (detail.history.empty()) {
    out +=
        "<p id=\"no-history\">No change is kept for this object "
        "(tuning.history_per_object, or none since it was set).</p>\n";
  }
  for (const HistoryEntry& e : detail.history) change_section(out, e);
  out += foot();
  return out;
}

std::string render_object_missing(const std::string& objid, const std::string& why) {
  // The title leaves the id out; the body shows it escaped, with the reason.
  std::string out = head("rookwatchd: no such object");
  out += "<h1>No such object</h1>\n<p class=\"error\" id=\"missing\">" + html_escape(objid) + ": " +
         html_escape(why) + "</p>\n";
  out += foot();
  return out;
}

// The policy fits what the page contains: inline styles, no scripts, and a timeline that is inline
// SVG and so needs no image source. An external stylesheet, script or image added to the page
// would be blocked until the policy changes. The list is built once, on the first call, and the
// reference stays valid.
const std::vector<std::pair<std::string, std::string>>& object_view_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; img-src 'none'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
  };
  return headers;
}

// Gives the stored fields as they are, without the parsing and indenting done for the page.
// body_text and history_error are present only when there is something to give, so a reader must
// test for them.
std::string object_api_json(const ObjectDetail& detail) {
  Value history = Value::array();
  for (const HistoryEntry& e : detail.history) {
    Value entry = Value::object();
    // Should a name occur twice, the last value stays, whereas field() returns the first.
    for (const auto& [field, value] : e.fields) entry[field] = value;
    if (e.body_text) entry["body_text"] = *e.body_text;
    history.push_back(std::move(entry));
  }
  Value out{{"object", object_json(detail.object)}, {"history", std::move(history)}};
  if (!detail.history_error.empty()) out["history_error"] = detail.history_error;
  return inert_json_text(out);
}

// The answer has the error member alone, without object or history.
std::string object_api_error(const std::string& why) {
  return inert_json_text(Value{{"error", why}});
}

std::string object_path_segment(const std::string& objid) {
  return percent_encode(objid, "", false);
}

}  // namespace rookwatchd::status
