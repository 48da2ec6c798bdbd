// Bad input against the whole daemon: each row puts one bad thing where the daemon
// reads outside data (a check-store key, a rule, a search answer, a state record) next
// to a healthy rule. The row's line must be logged, the healthy rule must be searched
// and alerted on as always, and the daemon must stop in order with status 0 and every
// state change it logged alerted once, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_stack.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kArrival = 60s;

std::string nested_json(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A 200 with one bucket per host and count.
std::string buckets_of(const std::vector<std::pair<std::string, int>>& counts) {
  Value buckets = Value::array();
  for (const auto& [host, count] : counts) {
    buckets.push_back(Value{{"key", host}, {"doc_count", count}});
  }
  return Value{{"aggregations", {{"hosts", {{"buckets", buckets}}}}}}.dump();
}

bool has_alert(const DaemonStack& stack, const std::string& host, const std::string& object) {
  for (const ReceivedAlert& alert : stack.alerts()) {
    if (alert.host == host && alert.object == object) return true;
  }
  return false;
}

bool wait_for_alert(const DaemonStack& stack, const std::string& host, const std::string& object) {
  const auto deadline = std::chrono::steady_clock::now() + kArrival;
  while (!has_alert(stack, host, object)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct BadInput {
  const char* label;
  std::function<void(DaemonStack&)> arrange;
  std::string line;  // regex over the whole log line
  // host and object of an alert that must arrive too, when the row's own rule still
  // yields results beside its bad one
  std::string also_host;
  std::string also_object;
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.label; }

const std::string kHuge = std::string(std::size_t{4} * 1024 * 1024, 'x');

std::vector<BadInput> bad_inputs() {
  const std::string warning = R"(^\S+ \S+ \[WARNING\] rookwatchd - )";
  const std::string error = R"(^\S+ \S+ \[ERROR\] rookwatchd - )";
  return {
      {"check-store key of another Redis type",
       [](DaemonStack& s) {
         s.check_redis().cli({"HSET", "rw:logquery:hashed", "enabled", "1"});
       },
       warning + "Skipping rule logquery:hashed: the check store refused to read it: GET: "
                 "WRONGTYPE",
       "", ""},
      {"rule field nested 100,000 deep",
       [](DaemonStack& s) {
         s.check_redis().cli(
             {"SET", "rw:logquery:deep"},
             R"({"name": "deep", "type": "aggregate", "query": )" + nested_json(100000) + "}");
       },
       warning + "Skipping rule logquery:deep: stored value is not valid JSON: nested deeper "
                 "than 512 levels$",
       "", ""},
      {"hit field nested 100,000 deep",
       [](DaemonStack& s) {
         s.put_rule("deephit", DaemonStack::query_rule("deephit", "deephit-*"));
         s.search().set_response("deephit-*", 200,
                                 R"({"hits": {"hits": [{"_source": {"host": "d1", "x": )" +
                                     nested_json(100000) + "}}]}}");
       },
       error + "Search for rule logquery:deephit failed: .*nested deeper than 512 levels",
       "rookwatchd", "rookwatchd"},
      {"state record nested 100,000 deep",
       [](DaemonStack& s) {
         s.state_redis().cli({"SET", "st:logquery:good:g1:good"},
                             std::string(100000, '\x91') + '\xc0');
       },
       warning + "unreadable state record logquery:good:g1:good: .*nested deeper than 512 "
                 "levels; tracking objid logquery:good:g1:good afresh$",
       "", ""},
      {"state record that is not MessagePack",
       [](DaemonStack& s) {
         s.state_redis().cli({"SET", "st:logquery:good:g2:good"}, "\xc1 not a record");
       },
       warning + "unreadable state record logquery:good:g2:good: .*; tracking objid "
                 "logquery:good:g2:good afresh$",
       "", ""},
      {"critical bucket of a rule without a critical message",
       [](DaemonStack& s) {
         Value rule = DaemonStack::aggregate_rule("nocrit", "nocrit-*");
         rule["messages"].erase("critical");
         s.put_rule("nocrit", rule);
         s.search().set_response("nocrit-*", 200, buckets_of({{"n1", 9}, {"n2", 1}}));
       },
       error + "Rule logquery:nocrit failed for host n1 object nocrit: rule field "
               "'messages.critical' is missing$",
       "n2", "nocrit"},
      {"non-200 answer of megabytes",
       [](DaemonStack& s) {
         s.put_rule("huge", DaemonStack::aggregate_rule("huge", "huge-*"));
         s.search().set_response("huge-*", 500, kHuge);
       },
       // Not anchored at the start: the line's 4 KiB of body would be matched a
       // character at a time.
       "xxxx\u2026 \\(4194304 bytes\\)$", "rookwatchd", "rookwatchd"},
      {"costly regular expression",
       [](DaemonStack& s) {
         Value rule = DaemonStack::query_rule("costly", "costly-*");
         rule["parse_enabled"] = 1;
         rule["parse_type"] = "regex";
         rule["parse_field"] = "msg";
         rule["parse_expression"] = "(a|aa)+$";
         s.put_rule("costly", rule);
         const Value hit =
             Value{{"_source", {{"host", "c1"}, {"msg", std::string(30000, 'a') + "b"}}}};
         s.search().set_response("costly-*", 200,
                                 Value{{"hits", {{"hits", Value::array({hit})}}}}.dump());
       },
       warning + "costly: regex in parse_expression too costly for this field$", "c1", "costly"},
      {"message filling over 64 KiB",
       [](DaemonStack& s) {
         Value rule = DaemonStack::aggregate_rule("wide", "wide-*");
         rule["messages"]["normal"] = "{alert_hostname:>100000}";
         s.put_rule("wide", rule);
         s.search().set_response("wide-*", 200, buckets_of({{"w1", 1}}));
       },
       warning + "wide: message longer than 65,536 bytes in normal message field$", "w1", "wide"},
      {"20 MB bucket key",
       [](DaemonStack& s) {
         s.put_rule("long", DaemonStack::aggregate_rule("long", "long-*"));
         s.search().set_response(
             "long-*", 200,
             buckets_of({{std::string(std::size_t{20} * 1024 * 1024, 'k'), 1}, {"l2", 1}}));
       },
       // Its state key and record hold the first 1,024 bytes; the bucket beside it is
       // alerted as usual.
       warning + "Rule logquery:long: host of 20,971,520 bytes cut at 1,024 bytes$", "l2", "long"},
  };
}

class DaemonBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(DaemonBadInput, LogsItsLineAndEverythingElseGoesOn) {
  const BadInput& c = GetParam();
  StackOptions options;
  options.check_interval = 1;
  DaemonStack stack(options);
  stack.put_rule("good", DaemonStack::aggregate_rule("good", "good-*"));
  stack.search().set_response("good-*", 200, buckets_of({{"g1", 1}, {"g2", 3}, {"g3", 7}}));
  c.arrange(stack);
  stack.start();

  ASSERT_TRUE(stack.daemon().wait_for_line(std::regex(c.line), kArrival).has_value())
      << stack.diagnostics();
  for (const char* host : {"g1", "g2", "g3"}) {
    EXPECT_TRUE(wait_for_alert(stack, host, "good")) << host << "\n" << stack.diagnostics();
  }
  if (!c.also_host.empty()) {
    EXPECT_TRUE(wait_for_alert(stack, c.also_host, c.also_object)) << stack.diagnostics();
  }
  // A second pass runs like the first: nothing stopped.
  ASSERT_TRUE(stack.wait_for_passes(2, kArrival)) << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0) << stack.diagnostics();
  const auto records = stack.state_records();
  for (const char* objid :
       {"logquery:good:g1:good", "logquery:good:g2:good", "logquery:good:g3:good"}) {
    ASSERT_TRUE(records.count(objid)) << objid;
    EXPECT_TRUE(records.at(objid).is_object()) << objid;
  }
  EXPECT_EQ(records.at("logquery:good:g3:good")["state"], 2);
  // Object ids stay small whatever the names that made them.
  for (const auto& [objid, record] : records) {
    EXPECT_LT(objid.size(), 2048u) << objid.substr(0, 80);
  }
  stack.expect_every_change_alerted_once_in_order();
  // Each line within the bound the logger keeps (8 KiB of message and its prefix).
  for (const std::string& line : stack.daemon().err_lines()) {
    EXPECT_LE(line.size(), 8 * 1024 + 80) << line.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonBadInput, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& param_info) {
                           std::string name;
                           for (const char ch : std::string(param_info.param.label)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

// Tens of thousands of keys under the rule prefix that are not rules: a pass's log
// stays short (the first 10 named, the rest counted) and the rule among them runs.
TEST(DaemonBadInputAtScale, FiftyThousandKeysThatAreNotJsonGiveAShortPassLog) {
  DaemonStack stack;
  stack.put_rule("good", DaemonStack::aggregate_rule("good", "good-*"));
  stack.search().set_response("good-*", 200, buckets_of({{"g1", 3}}));
  // One server-side script sets them all in one round trip.
  ASSERT_EQ(stack.check_redis().cli({"EVAL",
                                     "for i = 1, 50000 do redis.call('SET', "
                                     "'rw:logquery:junk' .. i, 'not json ' .. i) end return 'OK'",
                                     "0"}),
            "OK");
  stack.start();
  ASSERT_TRUE(stack.wait_for_passes(2, kArrival)) << stack.diagnostics();
  EXPECT_TRUE(wait_for_alert(stack, "g1", "good")) << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  // The second pass: from the line after the first "Pass done" to its own.
  const std::vector<std::string> lines = stack.daemon().err_lines();
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("[INFO] rookwatchd - Pass done: ") != std::string::npos) ends.push_back(i);
  }
  ASSERT_GE(ends.size(), 2u) << stack.diagnostics();
  const std::vector<std::string> pass(lines.begin() + static_cast<std::ptrdiff_t>(ends[0]) + 1,
                                      lines.begin() + static_cast<std::ptrdiff_t>(ends[1]) + 1);
  EXPECT_LT(pass.size(), 100u) << ::testing::PrintToString(pass);
  const std::regex named(
      R"(\[WARNING\] rookwatchd - Skipping rule logquery:junk\d+: stored value is not valid JSON)");
  std::size_t named_keys = 0;
  std::size_t counts = 0;
  for (const std::string& line : pass) {
    named_keys += std::regex_search(line, named) ? 1 : 0;
    counts += line.find(
                  "[WARNING] rookwatchd - ... and 49,990 more keys under the rule prefix "
                  "are not JSON") != std::string::npos
                  ? 1
                  : 0;
  }
  EXPECT_EQ(named_keys, 10u);
  EXPECT_EQ(counts, 1u);
}

}  // namespace
}  // namespace rookwatchd::testing
