// Message templates: the template text, then optionally a NUL byte and the record as
// JSON (a fixed hit-shaped record when there is none or it does not decode). Filling
// and rendering may fail only with TemplateError; text without braces comes back as it
// is.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/limited_decode.h"
#include "common/py_text.h"
#include "fuzz_support.h"
#include "rules/format_template.h"

namespace {

using rookwatchd::Value;

const Value& default_record() {
  static const Value record = Value::parse(R"({
    "alert_hostname": "db01", "alert_object": "disk-full", "rc": 1, "elapsed_time": 0.25,
    "measure": 1, "rule_name": "Disk full", "warning": 10, "critical": 20.5,
    "message": "No space left on device \u00fc \u65e5\u672c", "big": 18446744073709551615,
    "neg": -9223372036854775808, "tiny": 5e-324, "flag": true, "none": null,
    "list": [1, "a", null, true, 2.5, [3]], "map": {"k": "v", "0": [1, {"x": "y"}]},
    "empty": "", "text digits": "12345"})");
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rookwatchd;
  const auto [tmpl, record_text] = fuzz::split_at_nul(fuzz::as_text(data, size));
  Value record = default_record();
  if (record_text) {
    try {
      record = decode_json_limited(*record_text);
    } catch (const DecodeError&) {
    }
  }
  try {
    const std::string text = format_template(tmpl, record);
    // Text without braces is its own message.
    if (tmpl.find_first_of("{}") == std::string_view::npos && text != tmpl) __builtin_trap();
  } catch (const TemplateError&) {
  }
  if (record.is_object()) {
    for (const auto& [name, value] : record.items()) {
      try {
        render_default(value);
      } catch (const TemplateError&) {
      }
    }
  }
  return 0;
}
