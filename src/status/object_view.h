// The object view (GET /objects/<id>) and its API (GET /api/objects/<id>): one tracked
// object with the history of its changes as the state store keeps it (newest first, each
// entry its stored fields: time, why, rc, text, crossed, rule_version, from, to, index,
// body, hit), a timeline strip of its states over the last 24 hours, and the evidence of
// each change.
//
// Safety as on the status page (status_page.h): every stored value goes through
// html_escape, none enters a script, a style or a URL but the object's own id,
// percent-encoded. The view has no script at all: its Content-Security-Policy
// (object_view_headers) lets none run. Pure functions over their inputs, thread-safe;
// nothing throws but allocation.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "status/tracked_objects.h"

namespace rookwatchd::status {

// One stored change, its fields in stored order.
struct HistoryEntry {
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> body_text;  // the search body, while its blob is still kept
  // The field's text, "" without it.
  std::string field(const char* name) const;
};

// (NOLINT: clang-tidy 14 misreads the implicit members, as of TrackedObject.)
struct ObjectDetail {  // NOLINT(bugprone-exception-escape)
  TrackedObject object;
  std::vector<HistoryEntry> history;  // newest first
  std::string history_error;          // non-empty: the history could not be read; why
};

// The window the timeline strip shows, and its size in the SVG's own units.
inline constexpr double kTimelineSeconds = 24 * 3600;
inline constexpr double kTimelineWidth = 960;
inline constexpr double kTimelineHeight = 24;

// One stretch of one state on the strip; `blank` where the state is not known.
struct TimelineSegment {
  double start = 0;  // unix seconds, within [now - kTimelineSeconds, now]
  double end = 0;
  bool blank = false;
  Severity severity = Severity::kError;
  std::string rc;  // the entry's stored rc ("" when blank)
};

// The segments of the last 24 hours, oldest first: each stored change inside the window
// starts one, running to the next change or to now; before the oldest change in the
// window, the state of the change before it when that is kept, else a blank one. An
// entry whose time does not read as a number is left out.
std::vector<TimelineSegment> timeline_segments(double now,
                                               const std::vector<HistoryEntry>& history);
// The strip as inline SVG: one <rect> per segment, its x and width in proportion to the
// window, filled with the page's colour of its severity (blank segments none).
std::string timeline_svg(double now, const std::vector<HistoryEntry>& history);
// The fill of a severity, as the status page's badges show it.
const char* severity_colour(Severity severity);

std::string render_object_view(double now, const ObjectDetail& detail);
// The page for an id that is not tracked (404), or whose store could not be read (503).
std::string render_object_missing(const std::string& objid, const std::string& why);
const std::vector<std::pair<std::string, std::string>>& object_view_headers();

// {"object": <object_json>, "history": [{<field>: <text>, ..., "body_text": ...}, ...]};
// "<" escaped as on /api/objects.
std::string object_api_json(const ObjectDetail& detail);
// {"error": "<why>"}
std::string object_api_error(const std::string& why);

// The path segment of the object's view: every byte but letters, digits, "-._~" as %XX.
std::string object_path_segment(const std::string& objid);

}  // namespace rookwatchd::status
