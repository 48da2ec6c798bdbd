/*
 * Fills the configured documents link for an alert record and, where there is room, ends the
 * record's text with it. The constructor takes the template and the in_text flag from the
 * configuration; link_at() works out a search window and hands over to link(), which fills the
 * template and checks the address. A link that can't be made becomes nullopt, with a warning
 * through warn_once().
 */
#include "runtime/search_links.h"

#include "common/errors.h"
#include "rules/search_link.h"

namespace rookwatchd {

bool append_link_to_text(Value& record, const std::string& link) {
  if (!record.is_object()) return false;
  const auto it = record.find("rc_text");
  if (it == record.end() || !it->is_string()) return false;
  auto& text = it->get_ref<std::string&>();
  // The 1 is the blank: after 200 bytes of text a link of 55 still fits (256), while one of 56
  // leaves the record untouched rather than cut.
  if (text.size() + 1 + link.size() > kRecordTextRoom) return false;
  text += ' ';
  text += link;
  return true;
}

SearchLinks::SearchLinks(const Value& daemon_config) {
  // Looked up by contains() and operator[]: GCC 14 reads the iterators of a nested find()
  // as possibly null (-Wnull-dereference).
  if (!daemon_config.is_object() || !daemon_config.contains("links")) return;
  const Value& section = daemon_config["links"];
  if (!section.is_object()) return;
  // A value of another type is passed over and leaves the template empty, which enabled() reads as
  // no link.
  if (section.contains("search_ui") && section["search_ui"].is_string()) {
    template_ = section["search_ui"].get<std::string>();
  }
  if (section.contains("in_text") && section["in_text"].is_boolean()) {
    in_text_ = section["in_text"].get<bool>();
  }
}

std::optional<std::string> SearchLinks::link(const std::string& rule_key, const Value& rule,
                                             const Value& record, const SearchWindow& window,
                                             const Logger& logger) {
  if (!enabled()) return std::nullopt;
  FilledLink filled = fill_link(template_, link_fields(record, rule, window));
  if (!filled.link) {
    warn_once(rule_key, filled.problem, logger);
    return std::nullopt;
  }
  if (!is_web_link(*filled.link)) {
    warn_once(rule_key, "the link is not an http or https address", logger);
    return std::nullopt;
  }
  return std::move(filled.link);
}

std::optional<std::string> SearchLinks::link_at(const std::string& rule_key, const Value& rule,
                                                const Value& record, TimePoint at,
                                                const Logger& logger) {
  // Asked here as well as in link(), so that without a template an unreadable window costs no
  // warning.
  if (!enabled()) return std::nullopt;
  SearchWindow window;
  try {
    window = search_window(rule, at);
  } catch (const Error& e) {
    warn_once(rule_key, std::string("its search window does not read: ") + e.what(), logger);
    return std::nullopt;
  }
  return link(rule_key, rule, record, window, logger);
}

void SearchLinks::warn_once(const std::string& rule_key, const std::string& cause,
                            const Logger& logger) {
  {
    const MutexLock lock(mu_);
    // Test and mark are one step under the lock, so two threads can't both log the rule. A later,
    // different cause for the same rule stays unlogged.
    if (!warned_.insert(rule_key).second) return;
  }
  logger->warn("Documents link of rule {} not made: {}", rule_key, cause);
}

}  // namespace rookwatchd
