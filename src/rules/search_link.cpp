/*
 * Builds the URL of a search in two steps: link_fields gathers the record, the rule's own search
 * and the window's bounds into one mapping, and fill_link encodes the values a template names and
 * formats it with them. The bounds pass through window_time_text, so a link shows the same times
 * as the search body. is_web_link is a separate test on a URL, and no state is kept between calls.
 */
#include "rules/search_link.h"

#include <chrono>
#include <cstddef>

#include "common/percent_encoding.h"
#include "common/py_text.h"
#include "rules/format_template.h"

namespace rookwatchd {
namespace {

long long epoch_ms(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Value link_fields(const Value& record, const Value& rule, const SearchWindow& window) {
  // A record that is not an object counts as empty, so the window's fields are still set.
  Value fields = record.is_object() ? record : Value::object();
  for (const char* member : {"index", "query"}) {
    if (rule.is_object()) {
      if (const auto it = rule.find(member); it != rule.end() && it->is_string()) {
        fields[member] = *it;
      }
    }
  }
  fields["from"] = window_time_text(window.from);
  fields["to"] = window_time_text(window.to);
  fields["from_ms"] = epoch_ms(window.from);
  fields["to_ms"] = epoch_ms(window.to);
  return fields;
}

std::string url_value(const Value& value) {
  return percent_encode(
      value.is_string() ? value.get_ref<const std::string&>() : render_default(value), "", false);
}

FilledLink fill_link(std::string_view tmpl, const Value& fields) {
  FilledLink filled;
  Value encoded = Value::object();
  try {
    // Only the named fields are encoded, and the first unknown one ends the work without a link.
    for (const std::string& name : template_field_names(tmpl)) {
      const auto it = fields.is_object() ? fields.find(name) : fields.end();
      if (it == fields.end()) {
        filled.problem = "unknown field '" + name + "'";
        return filled;
      }
      encoded[name] = url_value(*it);
    }
    filled.link = format_template(tmpl, encoded);
  } catch (const TemplateError& e) {
    filled.problem = std::string(template_failure_text(e));
    filled.link.reset();
  }
  return filled;
}

bool is_web_link(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

}  // namespace rookwatchd
