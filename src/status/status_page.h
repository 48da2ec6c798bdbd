// The status page (GET /) and the objects API (GET /api/objects): what is alerting now,
// each rule's last run and the scheduler's heartbeat, rendered from plain values; while
// /health reports problems, a banner naming each of them opens the page.
//
// Safety: every value that comes from a rule, a document or a store goes through
// html_escape (& < > " ' and bytes that are not UTF-8), and never into an attribute
// that runs or loads anything. The page loads nothing from elsewhere; its one inline
// script (the filter box and a render time for the benchmark, which reads only the
// page's text and writes none of it back as markup) is allowed by its SHA-256 in the
// Content-Security-Policy the server sends (page_headers), and nothing else may run.
// Pure functions over their inputs, thread-safe; nothing throws but allocation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status/run_log.h"
#include "status/tracked_objects.h"

namespace rookwatchd::status {

// The tracked objects as one read of the state store found them.
struct ObjectsView {
  std::vector<TrackedObject> objects;  // worst first (sort_worst_first)
  std::string error;                   // non-empty: the store could not be read; why
};

// What the scheduler's "Pass done" line says, and what /health decides.
struct Heartbeat {
  double started = 0;        // unix seconds
  double last_pass_end = 0;  // 0 before the first pass that read the check store
  double last_pass_seconds = 0;
  double passes = 0;
  double rules_queued = 0;   // by the last pass
  double fed_to_expiry = 0;  // by the last pass
  double runs_failed = 0;    // since start-up
  double work_queue = 0;
  double alert_queue = 0;
  double metric_queue = 0;
  double expire_queue = 0;
  double alert_spool = 0;
  std::optional<std::string> health_problem;  // empty when healthy: /health's whole text
  std::vector<std::string> health_problems;   // each problem's text, for the page's banner
  // With coordination: "instance <name>, <p> peers (<names>), running <s> of <n> enabled
  // rules" as the last pass saw it; empty without.
  std::string coordination;
};

struct PageInput {
  double now = 0;  // unix seconds
  ObjectsView objects;
  std::vector<RuleRun> runs;
  Heartbeat heartbeat;
};

// & < > " ' as character references; a byte that is not valid UTF-8, and NUL, as U+FFFD.
std::string html_escape(std::string_view text);

std::string render_status_page(const PageInput& input);

// The page's inline script, exactly as the page holds it.
const std::string& status_page_script();
// The response headers of the page: the Content-Security-Policy with the script's hash,
// and the headers that keep the page from being sniffed, framed, cached or referred.
const std::vector<std::pair<std::string, std::string>>& page_headers();

// /api/objects: {"now": <unix seconds>, "counts": {"CRITICAL": n, ...}, "objects": [...]},
// each object as object_json gives it, worst first. A store that could not be read gives
// {"now": ..., "error": "<why>"}.
std::string objects_api_json(double now, const ObjectsView& view);
// The value as JSON text with "<" written "\u003c", and a newline.
std::string inert_json_text(const Value& value);

}  // namespace rookwatchd::status
