// The configured documents link (the `links` section) as the daemon's loops fill it: the
// template and whether the link also goes into the alert's text, and the warning of a
// rule whose objects the template does not fill, logged once per rule and configuration
// rather than for every result.
//
// Any thread: the template is fixed at construction, the set of rules warned about is
// behind a mutex. Nothing throws but allocation.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "common/logging.h"
#include "common/thread_annotations.h"
#include "common/value.h"
#include "rules/search_request.h"

namespace rookwatchd {

// The room for rc_text in the alert record (its data field, corvane_event.h), in bytes.
inline constexpr std::size_t kRecordTextRoom = 256;

// Ends the record's rc_text (text) with " " + `link` when the whole of it then fits in
// kRecordTextRoom; true when it did.
bool append_link_to_text(Value& record, const std::string& link);

class SearchLinks {
 public:
  // From the daemon configuration's `links` section (checked at start-up); no link
  // without links.search_ui.
  explicit SearchLinks(const Value& daemon_config);

  bool enabled() const { return !template_.empty(); }
  // links.in_text: the link also ends the result's rc_text, where it fits.
  bool in_text() const { return in_text_; }

  // The link of `record`, an object of rule `rule_key` (definition `rule`) searched over
  // `window`; none when no template is configured, or when it does not fill (the
  // warning "Documents link of rule <key> not made: <cause>" once per rule) or gives
  // something other than an http or https address.
  std::optional<std::string> link(const std::string& rule_key, const Value& rule,
                                  const Value& record, const SearchWindow& window,
                                  const Logger& logger);
  // The same over the window the rule's search has when it ends at `at` (an object's
  // last_touched); none, with the warning, when the rule's window does not read.
  std::optional<std::string> link_at(const std::string& rule_key, const Value& rule,
                                     const Value& record, TimePoint at, const Logger& logger);

 private:
  void warn_once(const std::string& rule_key, const std::string& cause, const Logger& logger);

  std::string template_;
  bool in_text_ = false;
  Mutex mu_;
  std::set<std::string> warned_ RW_GUARDED_BY(mu_);
};

}  // namespace rookwatchd
