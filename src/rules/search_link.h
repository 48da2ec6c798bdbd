// The link to the documents behind an object: the configured links.search_ui template
// filled from the object's record, its rule's index and query and the search window,
// every filled value percent-encoded where it goes into the URL (the template's own text
// is left as it is written).
//
// Pure functions; safe on any thread. Nothing throws but allocation: a template that does
// not fill is answered as a problem naming its cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"
#include "rules/search_request.h"

namespace rookwatchd {

// The values a link template may name: the record's own entries (alert_hostname,
// alert_object, rc, measure, rule_name and a query rule's document fields), then the
// rule's `index` and `query` (when the rule has them as text), `from` and `to` (UTC as
// the search body writes them) and `from_ms`, `to_ms` (epoch milliseconds). The record's
// entries of the same name give way to these.
Value link_fields(const Value& record, const Value& rule, const SearchWindow& window);

// `value` as it goes into a URL: its text (render_default) with every byte outside
// letters, digits and "-", ".", "_", "~" written "%XX" (a non-ASCII character as its
// UTF-8 bytes).
std::string url_value(const Value& value);

// What filling a link template gave: the link, or why there is none.
struct FilledLink {
  std::optional<std::string> link;
  // "unknown field 'x'", "invalid format string", ...; "" with a link.
  std::string problem;
};

// `tmpl` filled from `fields` (a mapping), each value through url_value first.
FilledLink fill_link(std::string_view tmpl, const Value& fields);

// Whether `url` starts with "http://" or "https://" (the scheme in any case): the only
// links the status page and the alerts carry.
bool is_web_link(std::string_view url);

}  // namespace rookwatchd
