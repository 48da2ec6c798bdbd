/*
 * Turns one snapshot of tracked objects, rule runs and heartbeat figures into an HTML page, and
 * the objects alone into JSON. render_status_page appends the sections in page order to a single
 * string, which the helpers of the unnamed namespace take by reference and extend. Text fields of
 * the input are escaped at the point where they are appended, so a helper is handed raw text. The
 * inline script only shows and hides rows already in the markup, and page_headers hashes the same
 * script text the page holds, so the two have to come from status_page_script.
 */
#include "status/status_page.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>

#include "common/base64.h"
#include "common/json_text.h"
#include "common/percent_encoding.h"
#include "common/utf8.h"
#include "status/daemon_metrics.h"
#include "status/object_view.h"

namespace rookwatchd::status {
namespace {

// Reads only text (textContent) and toggles `hidden`: no value of the page becomes
// markup again. With ?rule=<key> (the Rules table's links) only that rule's objects show;
// the key is written back as text only. The filter survives the refresh in sessionStorage. The
// render time, taken after a forced layout, is what bench/status_page_bench reads.
constexpr const char* kScript = R"js(
(function () {
  "use strict";
  var box = document.getElementById("filter");
  var rows = Array.prototype.slice.call(document.querySelectorAll("tbody.filtered tr"));
  var rule = null;
  try { rule = new URLSearchParams(location.search).get("rule"); } catch (e) {}
  if (rule !== null) {
    var note = document.getElementById("rule-filter");
    document.getElementById("rule-filter-key").textContent = rule;
    note.hidden = false;
    Array.prototype.forEach.call(document.querySelectorAll("details"), function (d) { d.open = true; });
  }
  var apply = function () {
    var words = box.value.toLowerCase().split(/\s+/).filter(Boolean);
    rows.forEach(function (row) {
      var text = row.textContent.toLowerCase();
      var objectRow = row.hasAttribute("data-rule");
      row.hidden = !words.every(function (w) { return text.indexOf(w) >= 0; }) ||
          (rule !== null && objectRow && row.getAttribute("data-rule") !== rule);
    });
  };
  try { box.value = sessionStorage.getItem("rookwatchd-filter") || ""; } catch (e) {}
  box.hidden = false;
  box.addEventListener("input", function () {
    try { sessionStorage.setItem("rookwatchd-filter", box.value); } catch (e) {}
    apply();
  });
  apply();
  void document.body.offsetHeight;
  document.documentElement.setAttribute("data-rendered-ms", String(Math.round(performance.now())));
})();
)js";

// The sev- classes are completed with severity_name's text in object_rows and render_status_page,
// so a severity renamed there needs its class renamed here. The line clamp on the message cell's
// div only limits what is seen: the whole text stays in the markup, where the filter box still
// finds it.
constexpr const char* kStyle = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d1d1f; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.1em; margin: 1.6em 0 .4em; }
.summary { margin: 0 0 1em; color: #555; }
.count { font-weight: 600; padding: 0 .3em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: .3em .6em; border-bottom: 1px solid #e3e3e3; vertical-align: top; }
th { background: #f0f0f0; font-weight: 600; }
td.text { white-space: pre-wrap; overflow-wrap: break-word; max-width: 22em; }
td.msg { white-space: pre-wrap; overflow-wrap: anywhere; width: 40%; }
td.msg div { display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 3;
             overflow: hidden; }
td.id, td.time { white-space: nowrap; }
.sev { display: inline-block; min-width: 5.5em; padding: .05em .4em; border-radius: 3px;
       font-weight: 600; font-size: .85em; text-align: center; color: #fff; }
.sev-CRITICAL { background: #c62828; } .sev-ERROR { background: #6a1b9a; }
.sev-WARNING { background: #ef8f00; } .sev-OK { background: #2e7d32; }
.error { color: #b00020; font-weight: 600; }
#health-problems { margin: 0 0 1em; padding: .6em 1em; border: 2px solid #b00020;
                   border-radius: 4px; background: #fdecea; color: #5f0010; }
#health-problems strong { display: block; margin-bottom: .2em; }
#health-problems ul { margin: 0; padding-left: 1.4em; }
#filter { width: 24em; padding: .3em .5em; margin: 0 0 .6em; font: inherit; }
dl { display: grid; grid-template-columns: max-content auto; gap: .2em 1.2em; margin: 0; }
dt { color: #555; } dd { margin: 0; }
footer { margin-top: 2em; color: #777; font-size: .85em; }
)css";

// EVP_Digest sets size to the digest's real length, and only that many bytes are encoded: 32 for
// SHA-256, not the whole buffer, which has room for the longest digest.
std::string sha256_base64(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

bool is_web_address(std::string_view url) {
  const auto starts = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // Without the cast a byte above 127 could reach tolower as a negative value, which is
      // undefined.
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// Only text is escaped; cls goes in as it stands, so callers pass literals.
void cell(std::string& out, const char* cls, std::string_view text) {
  out += "<td class=\"";
  out += cls;
  out += "\">";
  out += html_escape(text);
  out += "</td>";
}

// The age is taken against the caller's now, the same for the whole page, so ages in different
// rows can be compared.
std::string since_text(double now, double t) {
  return local_time_text(t) + " (" + age_text(now - t) + ")";
}

// A message, three lines at most on the page; all of it in the tooltip. With a documents
// link (an http or https address only, escaped like any text), a link to them after it.
void message_cell(std::string& out, std::string_view text, std::string_view link = {}) {
  // Escaped once for two places: since quotes are replaced too, the same text fits the title
  // attribute and the element's body.
  const std::string escaped = html_escape(text);
  out += "<td class=\"msg\"><div title=\"";
  out += escaped;
  out += "\">";
  out += escaped;
  out += "</div>";
  // Escaping alone would let a "javascript:" address through, as it need not hold a character that
  // html_escape replaces; the scheme check keeps it out of the href. A refused link is dropped and
  // the message shows without it.
  if (!link.empty() && is_web_address(link)) {
    out += "<a class=\"docs\" rel=\"noopener noreferrer\" href=\"";
    out += html_escape(link);
    out += "\">documents</a>";
  }
  out += "</td>";
}

// Writes seven cells a row, in the order of object_table's headings, so a new column has to be
// added in both. data-rule carries the whole rule key, which the script compares for equality with
// ?rule=, whereas the filter box searches the row's visible text for parts of words.
void object_rows(std::string& out, double now, const std::vector<const TrackedObject*>& rows) {
  for (const TrackedObject* o : rows) {
    const char* sev = severity_name(o->severity);
    out += fmt::format(
        "<tr data-severity=\"{0}\" data-rule=\"{1}\"><td><span class=\"sev sev-{0}\">{0}</span>",
        sev, html_escape(o->rule_key));
    if (!o->condition.empty()) {
      out += fmt::format(" <span class=\"cond\">{}</span>", html_escape(o->condition));
    }
    out += "</td>";
    cell(out, "id", o->rule_key);
    cell(out, "text", o->host);
    // The object's own view, relative to the page: objects/<the id, percent-encoded>.
    out += "<td class=\"text\"><a href=\"objects/" + html_escape(object_path_segment(o->objid)) +
           "\">" + html_escape(o->object.empty() ? std::string("(none)") : o->object) + "</a></td>";
    // A non-empty unreadable takes the message's place, without a documents link, and dashes stand
    // for both times, so the row keeps its seven cells.
    if (o->unreadable.empty()) {
      cell(out, "time", since_text(now, o->last_change));
      cell(out, "time", age_text(now - o->last_touched) + " ago");
      message_cell(out, o->rc_text, o->link);
    } else {
      cell(out, "time", "-");
      cell(out, "time", "-");
      message_cell(out, o->unreadable);
    }
    out += "</tr>\n";
  }
}

// The class "filtered" on the table body is what the script selects rows by; without it neither
// the filter box nor ?rule= would touch this table. The id is not escaped, so callers pass
// literals.
void object_table(std::string& out, const char* id, double now,
                  const std::vector<const TrackedObject*>& rows) {
  out += fmt::format(
      "<table id=\"{}\"><thead><tr><th>Severity</th><th>Rule</th><th>Host</th><th>Object</th>"
      "<th>Since</th><th>Last seen</th><th>Message</th></tr></thead>\n<tbody class=\"filtered\">\n",
      id);
  object_rows(out, now, rows);
  out += "</tbody></table>\n";
}

void rules_table(std::string& out, double now, const std::vector<RuleRun>& runs) {
  if (runs.empty()) {
    out += "<p>No rule run is recorded yet.</p>\n";
    return;
  }
  out +=
      "<table id=\"rules\"><thead><tr><th>Rule</th><th>Name</th><th>Last run</th>"
      "<th>Outcome</th><th>Duration</th><th>Results</th><th>Cause</th></tr></thead>\n<tbody "
      "class=\"filtered\">\n";
  for (const RuleRun& run : runs) {
    // These rows carry no data-rule, so ?rule= leaves them all in view and only the words of the
    // filter box can hide them.
    out += "<tr>";
    // This rule's objects: the page itself, narrowed by its script.
    out +=
        "<td class=\"id\"><a href=\"?rule=" + html_escape(percent_encode(run.rule_key, "", false)) +
        "\">" + html_escape(run.rule_key) + "</a></td>";
    cell(out, "text", run.rule_name);
    cell(out, "time", since_text(now, run.started));
    cell(out, "id", outcome_name(run.outcome));
    cell(out, "time", fmt::format("{:.3f} s", run.seconds));
    // A dash means that no count exists; a run that counted nothing shows "0".
    cell(out, "id", run.results ? std::to_string(*run.results) : std::string("-"));
    message_cell(out, run.cause);
    out += "</tr>\n";
  }
  out += "</tbody></table>\n";
}

// What /health reports, at the top of the page; nothing when it answers ok.
void health_banner(std::string& out, const Heartbeat& h) {
  if (h.health_problems.empty()) return;
  out += "<div id=\"health-problems\" role=\"alert\"><strong>";
  const std::size_t n = h.health_problems.size();
  out += fmt::format("Unhealthy: /health answers 503 ({} {})", n, n == 1 ? "problem" : "problems");
  out += "</strong><ul>";
  for (const std::string& problem : h.health_problems) {
    out += "<li>";
    out += html_escape(problem);
    out += "</li>";
  }
  out += "</ul></div>\n";
}

// Writes name and value pairs into a definition list; item escapes the value but not the name,
// which is a literal in each call here.
void heartbeat_list(std::string& out, double now, const Heartbeat& h) {
  const auto item = [&out](const char* name, const std::string& value) {
    out += "<dt>";
    out += name;
    out += "</dt><dd>";
    out += html_escape(value);
    out += "</dd>";
  };
  out += "<dl id=\"heartbeat\">";
  // This line reads health_problem while health_banner reads health_problems: whoever fills the
  // Heartbeat must set both together, or the two places on the page contradict each other.
  item("Health", h.health_problem ? "unhealthy: " + *h.health_problem : std::string("ok"));
  item("Running since", since_text(now, h.started));
  // At 0 there is no pass to describe, and the time would show as the start of the unix epoch. The
  // two figures that belong to the last pass are left out with it.
  if (h.last_pass_end > 0) {
    item("Last pass",
         since_text(now, h.last_pass_end) + fmt::format(", {:.3f} s", h.last_pass_seconds));
    item("Rules queued", fmt::format("{:.0f}", h.rules_queued));
    item("Fed to expiry", fmt::format("{:.0f}", h.fed_to_expiry));
  } else {
    item("Last pass", "none has read the check store yet");
  }
  // The figures are doubles, so the format drops the fraction: 12.0 reads "12".
  item("Passes", fmt::format("{:.0f}", h.passes));
  item("Runs failed since start", fmt::format("{:.0f}", h.runs_failed));
  item("Queues", fmt::format("work={:.0f} alert={:.0f} metric={:.0f} expire={:.0f}", h.work_queue,
                             h.alert_queue, h.metric_queue, h.expire_queue));
  item("Alert spool", fmt::format("{:.0f}", h.alert_spool));
  if (!h.coordination.empty()) item("Coordination", h.coordination);
  out += "</dl>\n";
}

}  // namespace

// Goes through the text once, character by character, so the ampersand of a reference just written
// is not escaped again. A second call on the result would do that and show the reference itself to
// the reader, so text must be escaped exactly once.
std::string html_escape(std::string_view text) {
  std::string out;
  // An eighth more than the input leaves room for some references, 900 bytes for a text of 800;
  // with more of them the string simply grows.
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_decode_at(text, i);
    if (c.stray || c.code == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      switch (c.code) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Copies all bytes of the character, so text beyond ASCII stays as it is.
        default: out.append(text.substr(i, c.size));
      }
    }
    // The step is the decoded size, so the loop ends only if utf8_decode_at gives at least 1 for a
    // stray byte too.
    i += c.size;
  }
  return out;
}

// The static is built once, even with several threads calling, and the reference stays good for
// the life of the process. The text includes the line break right after the raw string's opening,
// which counts for the hash as well.
const std::string& status_page_script() {
  static const std::string script = kScript;
  return script;
}

// Built on the first call, so the hash follows any edit of kScript without further work.
// default-src 'none' refuses whatever has no entry of its own; the page's style block needs
// 'unsafe-inline'. Another inline script, or an onclick attribute, would not run under this policy
// unless it were extended.
const std::vector<std::pair<std::string, std::string>>& page_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" +
           sha256_base64(status_page_script()) +
           "'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
  };
  return headers;
}

std::string render_status_page(const PageInput& input) {
  const double now = input.now;
  // Both lists point into input.objects.objects, which must not change while they are in use.
  // Splitting keeps the order of the input, so each table comes out sorted as the objects were.
  std::vector<const TrackedObject*> alerting;
  std::vector<const TrackedObject*> ok;
  for (const TrackedObject& o : input.objects.objects) {
    (o.severity == Severity::kOk ? ok : alerting).push_back(&o);
  }
  const auto counts = count_by_severity(input.objects.objects);

  std::string out;
  // An estimate to avoid regrowth, about 400 bytes a row: 100 objects reserve 42048 bytes.
  out.reserve(2048 + input.objects.objects.size() * 400);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  // The summary line below tells the reader the same 30 seconds; change both together.
  out += "<meta http-equiv=\"refresh\" content=\"30\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += fmt::format("<title>rookwatchd: {} alerting</title>\n", alerting.size());
  out += "<style>";
  out += kStyle;
  out += "</style></head>\n<body>\n<header><h1>rookwatchd status</h1>\n<p class=\"summary\">";
  // Lists the severities worst first, and shows a badge for a count of zero as well. The counts
  // are indexed by the enum's value, not by the position in this list.
  for (const Severity s :
       {Severity::kCritical, Severity::kError, Severity::kWarning, Severity::kOk}) {
    out += fmt::format("<span class=\"sev sev-{0}\">{1} {0}</span> ", severity_name(s),
                       counts[static_cast<std::size_t>(s)]);
  }
  out += "&middot; " + html_escape(local_time_text(now)) +
         " &middot; refreshes every 30 s</p></header>\n";
  health_banner(out, input.heartbeat);
  // The box and the note after it start hidden because they work only with the script, which shows
  // the box on load and the note when ?rule= is given. It finds both by id, and a missing one
  // would stop it.
  out +=
      "<input id=\"filter\" type=\"search\" placeholder=\"Filter rows\" aria-label=\"Filter "
      "rows\" hidden>\n";
  out +=
      "<p id=\"rule-filter\" hidden>Objects of rule <code id=\"rule-filter-key\"></code> only "
      "&middot; <a href=\"./\">all objects</a></p>\n";
  out += "<h2>Alerting now</h2>\n";
  // The error is tested before the empty list: a store that could not be read may leave no
  // objects, and the page would then claim that nothing is alerting.
  if (!input.objects.error.empty()) {
    out += "<p class=\"error\" id=\"store-error\">" + html_escape(input.objects.error) + "</p>\n";
  } else if (alerting.empty()) {
    out += "<p id=\"all-ok\">Nothing is alerting.</p>\n";
  } else {
    object_table(out, "alerting", now, alerting);
  }
  // The element starts closed; with ?rule= the script opens it, so that the rule's OK objects are
  // in view too.
  if (!ok.empty()) {
    out += fmt::format("<details><summary>OK objects ({})</summary>\n", ok.size());
    object_table(out, "ok", now, ok);
    out += "</details>\n";
  }
  out += "<h2>Rules</h2>\n";
  rules_table(out, now, input.runs);
  out += "<h2>Heartbeat</h2>\n";
  heartbeat_list(out, now, input.heartbeat);
  out += fmt::format("<footer>rookwatchd {} &middot; read only</footer>\n", kBuildVersion);
  // Nothing may be added between the tags and the script: a single extra space changes the hash,
  // and the browser would refuse to run it.
  out += "<script>";
  out += status_page_script();
  out += "</script>\n</body></html>\n";
  return out;
}

std::string objects_api_json(double now, const ObjectsView& view) {
  Value out = Value::object();
  out["now"] = now;
  // An error replaces counts and objects altogether, so a client cannot take an unread store for
  // one without objects.
  if (!view.error.empty()) {
    out["error"] = view.error;
  } else {
    const auto counts = count_by_severity(view.objects);
    Value by = Value::object();
    // Each severity gets its key even when its count is 0, so clients need not test for it.
    for (const Severity s :
         {Severity::kCritical, Severity::kError, Severity::kWarning, Severity::kOk}) {
      by[severity_name(s)] = counts[static_cast<std::size_t>(s)];
    }
    out["counts"] = std::move(by);
    Value list = Value::array();
    for (const TrackedObject& o : view.objects) list.push_back(object_json(o));
    out["objects"] = std::move(list);
  }
  return inert_json_text(out);
}

std::string inert_json_text(const Value& value) {
  // "<" only occurs inside strings: escaped, the text stays inert wherever it is pasted.
  const std::string text = to_json_text(value);
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    // Comparing bytes is enough, since no byte of a longer UTF-8 character equals this one. Six
    // characters are written in its place, which a JSON reader turns back into the one.
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  safe += '\n';
  return safe;
}

}  // namespace rookwatchd::status
