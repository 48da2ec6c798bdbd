// Fixture tests of rules, as test-rules reads them: a "*.test.json" file holds one test
// object or a list of them, each a rule (inline or a rule file beside it) and the
// search service's answers pass by pass, with the records each pass should give.
// Reading turns every short form into the answer the service would give, so the runner
// only ever feeds answers. Pure; failures throw FixtureError naming the file, the test
// and the pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/value.h"

namespace rookwatchd::tools {

class FixtureError : public Error {
 public:
  using Error::Error;
};

// 2026-01-01T00:00:00Z, where a test's passes start unless it says otherwise.
inline constexpr double kFixtureStartDefault = 1767225600;
inline constexpr double kFixtureStepDefault = 60;

// One record a pass should give; only the members the fixture names are compared.
// (NOLINT: clang-tidy 14 misreads the implicit members.)
struct ExpectedRecord {  // NOLINT(bugprone-exception-escape)
  std::optional<std::string> host;
  std::optional<std::string> object;
  Value rc;
  std::optional<std::string> text;
  std::optional<std::string> why;
};

struct FixturePass {
  double at = 0;  // unix seconds
  // The answer's JSON text, or, when `fail` is set, the transport error's text.
  std::string answer;
  std::optional<std::string> fail;
  bool checked = false;  // "expect" was given
  std::vector<ExpectedRecord> expect;
};

struct FixtureTest {  // NOLINT(bugprone-exception-escape)
  std::string file;
  std::string name;
  std::string key;
  Value rule;
  std::vector<FixturePass> passes;
};

// Every test of the file at `path`.
std::vector<FixtureTest> read_fixture_file(const std::string& path);
// The same from the file's text; `path` names it and anchors "rule_file".
std::vector<FixtureTest> read_fixture_text(const std::string& path, const std::string& text);

// An ISO-8601 time ("2026-01-01T00:02:00Z", "...T01:02:00+01:00", a fraction of a
// second allowed) in unix seconds, or nothing when the text is not one.
std::optional<double> parse_iso_time(const std::string& text);
// UTC "YYYY-MM-DDTHH:MM:SSZ" (with ".fff" when the time has a fraction).
std::string iso_time_text(double t);

}  // namespace rookwatchd::tools
