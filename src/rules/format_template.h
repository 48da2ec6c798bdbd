// Message templates: text with replacement fields in braces (Python's str.format applied
// as template.format(**record)), filled from a result record. The language, its renderings
// and its deliberate differences from Python are described in docs/rules.md, "Message
// templates"; format_template_test.cpp pins each of them.
//
// Every failure throws TemplateError with a short fixed description; no partial text is
// returned. Thread-safe: each thread keeps its own parsed copies of the templates it filled
// last, so filling the same template again skips the parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/value.h"

namespace rookwatchd {

inline constexpr std::int64_t kMaxTemplateWidth = 1'000'000;
inline constexpr std::size_t kTemplateOutputMax = std::size_t{64} * 1024;

// A template whose filled text would pass kTemplateOutputMax: a fill that failed for
// the size of what it was given, not for the template's own fault.
class TemplateTooLongError : public TemplateError {
 public:
  TemplateTooLongError() : TemplateError("message longer than 65,536 bytes") {}
};

// What a warning calls a template that did not fill: "invalid format string", or
// "message longer than 65,536 bytes" for a TemplateTooLongError.
std::string_view template_failure_text(const TemplateError& e);
// For a template that names a field the record lacks, the line that says which and what
// the record holds: "field 'sequence' is not in the result; fields: a, b, c" (the list cut
// after 20 names); empty for any other failure.
std::string template_failure_detail(const TemplateError& e, const Value& record);

// Fills the replacement fields of `tmpl` from `record` (a mapping). Throws TemplateError on
// any failure.
std::string format_template(std::string_view tmpl, const Value& record);

// The record fields the template's replacement fields name (the name before any
// "[key]"), in order of appearance, nested fields of format specs after the others;
// TemplateError when the template does not parse. What a value does to a field's
// format spec shows only when it is filled.
std::vector<std::string> template_field_names(std::string_view tmpl);

}  // namespace rookwatchd
