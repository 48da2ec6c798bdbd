/*
 * Decodes fixture JSON into tests the runner can play: a rule, its key and a timed series of
 * service answers or transport errors. test_of drives the work for one test and settles name,
 * rule, start and step before the passes, because each pass is built from the rule and timed from
 * the start and the pass before it. pass_of then turns whichever answer form was given into one
 * JSON text. A Place travels down through these calls and gathers the location, so the first fault
 * anywhere throws a FixtureError that names its spot and no test of that text is returned. The
 * time functions at the end convert between ISO text and unix seconds.
 */
#include "ruletools/rule_fixtures.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <utility>

#include "common/limited_decode.h"
#include "common/numbers.h"
#include "ruletools/rule_files.h"
#include "storedrules/stored_rule.h"

namespace rookwatchd::tools {
namespace {

namespace fs = std::filesystem;

// A member added to the format must be listed in its set here, or refuse_unknown rejects the
// fixtures that use it.
const std::set<std::string> kTestMembers = {"name",  "rule", "rule_file", "key",
                                            "start", "step", "passes"};
const std::set<std::string> kPassMembers = {"at", "answer", "buckets", "hits", "fail", "expect"};
const std::set<std::string> kRecordMembers = {"host", "object", "rc", "text", "why"};

// Where a fault is: "<file>: test "<name>": pass 2: ".
class Place {
 public:
  explicit Place(std::string text) : text_(std::move(text)) {}
  // Returns a longer copy and leaves this one unchanged, so one parent Place can serve many
  // children, as `named` does for the passes of a test.
  Place then(const std::string& more) const { return Place(text_ + more + ": "); }
  [[noreturn]] void fail(const std::string& why) const { throw FixtureError(text_ + why); }

 private:
  std::string text_;
};

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// Turns a misspelt member into a fault. Without this a pass with "expects" would be read as one
// that has no expectations.
void refuse_unknown(const Value& object, const std::set<std::string>& known, const Place& at) {
  for (const auto& [name, value] : object.items()) {
    if (known.count(name) == 0) at.fail("unknown member " + in_quotes(name));
  }
}

// The member must be present: callers test for it first, and only its type is judged here. The
// reference points into `object` and lives no longer than it does.
const std::string& text_of(const Value& object, const char* name, const Place& at) {
  const Value& v = object.at(name);
  if (!v.is_string()) at.fail(in_quotes(name) + " must be text");
  return v.get_ref<const std::string&>();
}

std::optional<std::string> optional_text(const Value& object, const char* name, const Place& at) {
  if (!object.contains(name)) return std::nullopt;
  return text_of(object, name, at);
}

// The text of a rule member the short forms need, or the fault naming it.
std::string rule_text(const Value& rule, const char* section, const char* member,
                      const std::string& form, const Place& at) {
  // The checks run from the section down to the member, so a rule without the section, or with one
  // that is no object, gets the same message as one lacking the member.
  const auto s = rule.find(section);
  if (s == rule.end() || !s->is_object() || !s->contains(member) || !s->at(member).is_string()) {
    at.fail(in_quotes(form) + " needs the rule's " + section + "." + member + " as text");
  }
  return s->at(member).get<std::string>();
}

// Gives the count as an integer value or fails. An integer passes unchanged, while a float must be
// whole and not negative: 3.0 becomes 3 and 2.5 is refused. No return follows the last line
// because fail() never returns.
Value count_of(const Value& v, const std::string& where, const Place& at) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get<long long>() < 0) at.fail(where + " is negative");
    return v;
  }
  if (v.is_number_float()) {
    const auto whole = whole_number(v);
    if (!whole || *whole < 0) at.fail(where + " must be a whole number of documents");
    return Value(*whole);
  }
  at.fail(where + " must be a number of documents");
}

// {"aggregations": {<aname>: {"buckets": [...]}}} from {"host": n} or, for a rule with
// subaggrs, {"host": {"object": n}} (terms) or {"host": measure} (avg, min, max, sum).
Value answer_of_buckets(const Value& rule, const Value& buckets, const Place& at) {
  // With aname "hosts" and no sub-aggregation, {"web1": 3} becomes {"aggregations": {"hosts":
  // {"buckets": [{"key": "web1", "doc_count": 3}]}}}.
  if (rule.value("type", Value()) != "aggregate") at.fail("\"buckets\" needs an aggregate rule");
  if (!buckets.is_object()) at.fail("\"buckets\" must be an object of bucket keys and counts");
  const std::string top = rule_text(rule, "aggrs", "aname", "buckets", at);
  const auto sub = rule.find("subaggrs");
  // An empty sub-aggregation name counts as having none, so the buckets then take plain counts.
  const bool has_sub = sub != rule.end() && sub->is_object() && sub->contains("aname") &&
                       sub->at("aname").is_string() && !sub->at("aname").get<std::string>().empty();
  std::string sub_name;
  std::string sub_type;
  if (has_sub) {
    sub_name = sub->at("aname").get<std::string>();
    sub_type = rule_text(rule, "subaggrs", "atype", "buckets", at);
  }
  Value list = Value::array();
  for (const auto& [key, value] : buckets.items()) {
    const std::string where = "bucket " + in_quotes(key);
    Value bucket{{"key", key}};
    if (!has_sub) {
      bucket["doc_count"] = count_of(value, where, at);
    } else if (sub_type == "terms") {
      if (!value.is_object()) {
        at.fail(where +
                " must be an object of sub-bucket keys and counts (the rule has "
                "a terms sub-aggregation)");
      }
      Value inner = Value::array();
      // The outer count is the sum of the inner ones: {"web1": {"a": 2, "b": 3}} gives web1 a
      // doc_count of 5, and an empty object gives 0.
      long long total = 0;
      for (const auto& [object, count] : value.items()) {
        Value n = count_of(count, where + " sub-bucket " + in_quotes(object), at);
        total += n.get<long long>();
        inner.push_back(Value{{"key", object}, {"doc_count", std::move(n)}});
      }
      bucket["doc_count"] = total;
      bucket[sub_name] = Value{{"buckets", std::move(inner)}};
    } else {
      // Null is let through as well as a number, so a fixture can play a bucket for which the
      // measure has no value.
      if (!value.is_number() && !value.is_null()) {
        at.fail(where + " must be the sub-aggregation's value (a number or null)");
      }
      // This short form carries a measure and no document count, so the bucket is given a count of
      // 1. A test that needs another count must spell out the whole "answer".
      bucket["doc_count"] = 1;
      bucket[sub_name] = Value{{"value", value}};
    }
    list.push_back(std::move(bucket));
  }
  return Value{{"aggregations", {{top, {{"buckets", std::move(list)}}}}}};
}

// The service's hits answer from a list of document sources.
Value answer_of_hits(const Value& rule, const Value& sources, const Place& at) {
  if (rule.value("type", Value()) != "query") at.fail("\"hits\" needs a query rule");
  if (!sources.is_array()) at.fail("\"hits\" must be a list of documents");
  const auto index = rule.find("index");
  if (index == rule.end() || !index->is_string())
    at.fail("\"hits\" needs the rule's index as text");
  Value hits = Value::array();
  // Documents are numbered from 1 in list order, both in the fault text and as "_id". The total
  // reported is the length of the list, so three sources give ids "1" to "3" and a total of 3.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].is_object()) {
      at.fail("hit " + std::to_string(i + 1) + " must be an object (the document's source)");
    }
    hits.push_back(Value{{"_index", *index},
                         {"_id", std::to_string(i + 1)},
                         {"_score", 1.0},
                         {"_source", sources[i]}});
  }
  return Value{
      {"hits",
       {{"total", {{"value", sources.size()}, {"relation", "eq"}}}, {"hits", std::move(hits)}}}};
}

ExpectedRecord expected_of(const Value& v, const Place& at) {
  if (!v.is_object()) at.fail("must be an object");
  refuse_unknown(v, kRecordMembers, at);
  ExpectedRecord r;
  if (!v.contains("rc")) at.fail("\"rc\" is required");
  // "rc" is the one member a record must have. It is kept as the JSON value it was, not converted
  // to a fixed number type.
  r.rc = v.at("rc");
  if (!r.rc.is_number()) at.fail("\"rc\" must be a number");
  r.host = optional_text(v, "host", at);
  r.object = optional_text(v, "object", at);
  r.text = optional_text(v, "text", at);
  r.why = optional_text(v, "why", at);
  return r;
}

// A number counts seconds from `start`, and text is an absolute time that ignores `start`. With a
// start of 1767225600, 90 gives 1767225690, which is the same as "2026-01-01T00:01:30Z".
double time_of(const Value& v, const char* name, double start, const Place& at) {
  if (v.is_number()) return start + v.get<double>();
  if (v.is_string()) {
    if (auto t = parse_iso_time(v.get<std::string>())) return *t;
    at.fail(in_quotes(name) + " is not an ISO-8601 time: " + in_quotes(v.get<std::string>()));
  }
  at.fail(in_quotes(name) + " must be an ISO-8601 time or seconds after the start");
}

FixturePass pass_of(const Value& v, const Value& rule, double at_default, double start,
                    const Place& at) {
  if (!v.is_object()) at.fail("must be an object");
  refuse_unknown(v, kPassMembers, at);
  FixturePass pass;
  // A numeric "at" is measured from the start of the test, not from the previous pass.
  pass.at = v.contains("at") ? time_of(v.at("at"), "at", start, at) : at_default;
  int forms = 0;
  // Counting the forms first means exactly one is present below, so the final else can read "fail"
  // without testing for it.
  for (const char* form : {"answer", "buckets", "hits", "fail"}) forms += v.contains(form) ? 1 : 0;
  if (forms != 1) {
    at.fail(forms == 0 ? "needs one of \"answer\", \"buckets\", \"hits\" or \"fail\""
                       : "takes only one of \"answer\", \"buckets\", \"hits\" and \"fail\"");
  }
  if (v.contains("answer")) {
    if (!v.at("answer").is_object()) at.fail("\"answer\" must be a JSON object");
    pass.answer = v.at("answer").dump();
  } else if (v.contains("buckets")) {
    pass.answer = answer_of_buckets(rule, v.at("buckets"), at).dump();
  } else if (v.contains("hits")) {
    pass.answer = answer_of_hits(rule, v.at("hits"), at).dump();
  } else {
    pass.fail = text_of(v, "fail", at);
  }
  if (v.contains("expect")) {
    const Value& expect = v.at("expect");
    if (!expect.is_array()) at.fail("\"expect\" must be a list of records");
    // Set even for an empty list, which keeps "expect": [] apart from a pass that gives no
    // "expect" at all.
    pass.checked = true;
    for (std::size_t i = 0; i < expect.size(); ++i) {
      pass.expect.push_back(
          expected_of(expect[i], at.then("expected record " + std::to_string(i + 1))));
    }
  }
  return pass;
}

// Returns the rule and sets `key` on the way: from the test's name for an inline rule, from the
// file name for a rule file, and from "key" over either when that is given. The caller must have
// checked "name" already.
Value rule_of(const Value& test, const std::string& path, std::string& key, const Place& at) {
  const bool inline_rule = test.contains("rule");
  // The two flags are equal when both members are given or neither is, and both cases are faults.
  if (inline_rule == test.contains("rule_file")) {
    at.fail(inline_rule ? "takes \"rule\" or \"rule_file\", not both"
                        : "needs \"rule\" (the rule) or \"rule_file\" (its file)");
  }
  Value rule;
  if (inline_rule) {
    rule = test.at("rule");
    key = "logquery:" + test.at("name").get<std::string>();
  } else {
    // A relative "rule_file" is resolved against the fixture's own folder, not the working
    // directory. An absolute one replaces that folder.
    const fs::path file = fs::path(path).parent_path() / text_of(test, "rule_file", at);
    std::string text;
    try {
      text = read_rule_file(file.string());
    } catch (const Error& e) {
      at.fail(std::string("\"rule_file\": ") + e.what());
    }
    try {
      rule = decode_json_limited(text);
    } catch (const DecodeError& e) {
      at.fail(std::string("\"rule_file\": ") + file.string() + ": not JSON: " + e.what());
    }
    key = rule_key_for_file(file.string());
  }
  if (!rule.is_object()) at.fail("the rule is not a JSON object");
  if (auto given = optional_text(test, "key", at)) {
    // rfind with position 0 matches only at the beginning, so this is a prefix test.
    if (given->rfind(std::string(kRuleKeyPrefix) + ":", 0) != 0) {
      at.fail("\"key\" must start with " + std::string(kRuleKeyPrefix) + ":");
    }
    key = *given;
  }
  return rule;
}

FixtureTest test_of(const Value& v, const std::string& path, std::size_t index, bool listed) {
  const Place file(path + ": ");
  // Until the name is known a fault can only give the test's position, and a lone test object has
  // none to give. Once the name is read, `named` takes over.
  const Place at = listed ? file.then("test " + std::to_string(index + 1)) : file;
  if (!v.is_object()) at.fail("a test must be a JSON object");
  if (!v.contains("name") || !v.at("name").is_string() || v.at("name").get<std::string>().empty()) {
    at.fail("\"name\" is required, as text");
  }
  FixtureTest test;
  test.file = path;
  test.name = v.at("name").get<std::string>();
  const Place named = file.then("test " + in_quotes(test.name));
  refuse_unknown(v, kTestMembers, named);
  test.rule = rule_of(v, path, test.key, named);
  // A numeric "start" counts from the default start, so 3600 means 2026-01-01T01:00:00Z.
  const double start = v.contains("start")
                           ? time_of(v.at("start"), "start", kFixtureStartDefault, named)
                           : kFixtureStartDefault;
  double step = kFixtureStepDefault;
  if (v.contains("step")) {
    if (!v.at("step").is_number() || v.at("step").get<double>() <= 0) {
      named.fail("\"step\" must be a number of seconds above 0");
    }
    step = v.at("step").get<double>();
  }
  if (!v.contains("passes") || !v.at("passes").is_array() || v.at("passes").empty()) {
    named.fail("\"passes\" is required, a list of at least one pass");
  }
  const Value& passes = v.at("passes");
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const Place pass_at = named.then("pass " + std::to_string(i + 1));
    // The step is added to the previous pass's actual time. With a step of 60 and a second pass at
    // 90 seconds, a third without "at" falls at 150.
    const double default_at = test.passes.empty() ? start : test.passes.back().at + step;
    FixturePass pass = pass_of(passes[i], test.rule, default_at, start, pass_at);
    // Times must rise strictly, so an equal time is refused too. As `i` counts from 0, it is also
    // the 1-based number of the previous pass.
    if (!test.passes.empty() && pass.at <= test.passes.back().at) {
      pass_at.fail("its time " + iso_time_text(pass.at) + " is not after pass " +
                   std::to_string(i) + "'s (" + iso_time_text(test.passes.back().at) + ")");
    }
    test.passes.push_back(std::move(pass));
  }
  return test;
}

}  // namespace

std::vector<FixtureTest> read_fixture_text(const std::string& path, const std::string& text) {
  Value document;
  try {
    document = decode_json_limited(text);
  } catch (const DecodeError& e) {
    throw FixtureError(path + ": not JSON: " + e.what());
  }
  std::vector<FixtureTest> tests;
  if (document.is_array()) {
    // An empty list would otherwise yield no tests and no fault.
    if (document.empty()) throw FixtureError(path + ": the list holds no test");
    for (std::size_t i = 0; i < document.size(); ++i)
      tests.push_back(test_of(document[i], path, i, true));
  } else {
    tests.push_back(test_of(document, path, 0, false));
  }
  return tests;
}

std::vector<FixtureTest> read_fixture_file(const std::string& path) {
  std::string text;
  try {
    text = read_rule_file(path);
  } catch (const Error& e) {
    // Rethrown as FixtureError so callers have one type to catch. The text already names the path.
    throw FixtureError(e.what());
  }
  return read_fixture_text(path, text);
}

std::optional<double> parse_iso_time(const std::string& text) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int used = 0;
  // %n stores how many characters were read, and 19 is the length of the full
  // "YYYY-MM-DDTHH:MM:SS" form. "2026-1-1T00:00:00" fills all six fields but stops at 17 and is
  // refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19) {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds, and timegm below carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  double fraction = 0;
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    const std::size_t first = ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
      // Each digit is worth a tenth of the one before: ".25" adds 0.2 and then 0.05. A point with
      // no digit after it is refused.
      fraction += (text[i] - '0') * scale;
    }
    if (i == first) return std::nullopt;
  }
  long offset = 0;
  const std::string zone = text.substr(i);
  // The zone is required: with nothing left after the seconds, the length test below refuses the
  // text.
  if (zone != "Z") {
    int zh = 0;
    int zm = 0;
    int zone_used = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &zh, &zm, &zone_used) != 2 || zone_used != 5 ||
        zh > 23 || zm > 59) {
      return std::nullopt;
    }
    offset = (zone[0] == '+' ? 1 : -1) * (zh * 3600L + zm * 60L);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the machine's time zone. The offset is then
  // subtracted, so 01:02:00+01:00 becomes 00:02:00Z.
  const std::time_t t = timegm(&tm);
  return static_cast<double>(t - offset) + fraction;
}

std::string iso_time_text(double t) {
  // Rounding down keeps the fraction positive before 1970 as well: -0.5 becomes second -1 plus 500
  // ms, written "1969-12-31T23:59:59.500Z".
  const double whole = std::floor(t);
  const auto secs = static_cast<std::time_t>(whole);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const auto millis = static_cast<int>(std::lround((t - whole) * 1000));
  if (millis > 0 && millis < 1000) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", millis);
    out += frac;
  }
  return out + "Z";
}

}  // namespace rookwatchd::tools
