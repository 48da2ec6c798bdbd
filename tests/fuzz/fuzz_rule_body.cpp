// Rules as the check store hands them over: JSON text decoded by the JSON serializer,
// then the search body built from them (relative time, aggregation options, the body's
// JSON text), the rule accessors the scheduler and worker use, and check-rules' checker
// (without the scriptlet interpreter).
//
// Accepted failures: SerializerError and the daemon's typed errors (RequestError,
// RuleFieldError). A body that is built must itself be JSON a search service reads. The
// checker throws nothing and every finding is one line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/serializer.h"
#include "fuzz_support.h"
#include "rules/rule.h"
#include "rules/search_request.h"
#include "ruletools/rule_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rookwatchd;
  Value rule;
  try {
    rule = json_serializer()->decode(fuzz::as_text(data, size));
  } catch (const SerializerError&) {
    return 0;
  }
  rule_display_name(rule);
  if (rule.is_object()) {
    if (const auto it = rule.find("enabled"); it != rule.end()) switch_on(*it);
  }
  for (const tools::Finding& finding : tools::check_rule(rule, nullptr)) {
    if (tools::finding_line("fuzz", finding).find('\n') != std::string::npos) __builtin_trap();
  }
  const TimePoint now{std::chrono::seconds(1'700'000'000)};
  std::string body;
  try {
    body = build_search_body(rule, "@timestamp", now, fuzz::quiet_logger());
  } catch (const Error&) {
    return 0;
  }
  // Not the limited reader: the body may sit a few levels deeper than the rule did.
  if (!Value::accept(body)) __builtin_trap();
  return 0;
}
