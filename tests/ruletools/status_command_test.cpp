// The status command through the real binary against a real redis-server seeded with
// state records as the daemon writes them: every severity, text that a terminal or a
// browser would take for commands, text wider than the terminal, a record that does not
// decode, and the other keys that live under the state prefix. The state store is
// reached on port 6379, so each test gives its server a loopback address of its own
// (N in this process's loopback_block()).
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/utf8.h"
#include "free_port.h"
#include "redis_server.h"
#include "rookwatchd/config.h"
#include "stores/store_redis.h"
#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

using Json = nlohmann::ordered_json;

std::string address(int n) { return loopback_block() + std::to_string(n); }

// Times are fixed offsets before the start of the test, in hours and seconds: the ages
// the command prints follow from them.
struct Seeded {
  std::string objid;
  Value record;
};

Value record(const std::string& objid, const Value& rc, double last_change, double last_touched,
             const std::string& host, const std::string& object, const std::string& rc_text) {
  Value data = {
      {"rule_name", "r"},   {"alert_hostname", host}, {"alert_object", object},  {"rc", rc},
      {"rc_text", rc_text}, {"measure", 7},           {"elapsed_time", 0.012345}};
  return Value{{"id", objid},
               {"track_start", last_change - 3600.25},
               {"last_change", last_change},
               {"last_touched", last_touched},
               {"state", rc},
               {"data", data}};
}

// A wide message of multi-byte text: each "ü" is two bytes and one column.
const std::string kWide = [] {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "üñí ";
  return s + "END";
}();

struct Store {
  RedisServer redis;
  TempDir dir{"rw-status"};
  std::string config_file;
  double now = wall_seconds();
  std::vector<Seeded> seeded;

  explicit Store(int n, const Json& patch = Json::object()) : redis(address(n), 6379) {
    Json config = daemon_config(address(n));
    config.merge_patch(patch);
    config_file = dir.write("rookwatchd.conf", config.dump(2));
  }

  void put(const std::string& objid, const Value& rc, double change_ago, double touched_ago,
           const std::string& host, const std::string& object, const std::string& rc_text) {
    RedisStore store(state_store_settings(Value::parse(daemon_config(redis.host()).dump())));
    Value r = record(objid, rc, now - change_ago, now - touched_ago, host, object, rc_text);
    store.set(objid, r);
    seeded.push_back({objid, r});
  }

  // One of each severity, oldest-first within a severity, and keys that are no objects.
  void seed_all() {
    put("logquery:web:web1:http-5xx", 2, 7980, 12, "web1", "http-5xx",
        "500 errors <script>alert(1)</script>");
    put("logquery:web:web2:http-5xx", 2.0, 60, 5, "web2", "http-5xx", "50 errors & more");
    put("logquery:disk:db1:/var", 1, 3 * 86400 + 4 * 3600, 30, "db1", "/var", kWide);
    put("logquery:disk:db2:/", 0, 100, 10, "db2", "/", "fine");
    put("logquery:web:rookwatchd:rookwatchd", 504, 300, 3, "rookwatchd", "rookwatchd",
        "Timeout occurred while executing query logquery:web");
    put("logquery:frac:h:o", 1.5, 200, 3, "h", "o", "red\x1b[31m\nsecond line");
    put("logquery:a:b:h2:o2", 1, 50, 3, "h2", "o2", "a rule with a colon");
    std::string host(50, 'x');
    put("logquery:web:" + host + ":o", 1, 10, 3, host, "o", "long host");
    // 0xC1 never starts a MessagePack value.
    redis.cli({"SET", "st:logquery:bad:h:o"}, "\xC1");
    redis.cli({"SET", "st:lease:logquery:web"}, "worker-1");
    redis.cli({"SET", "st:members"}, "x");
    redis.cli({"RPUSH", "st:outbox", "alert"});
  }

  ToolRun status(std::vector<std::string> flags = {}) const {
    std::vector<std::string> args = {"status", "--config", config_file};
    args.insert(args.end(), flags.begin(), flags.end());
    return run_tool(args, {{"COLUMNS", "200"}, {"TZ", "RWT-2"}});
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line as code points, so columns compare as a terminal shows them.
std::u32string code_points(const std::string& line) {
  std::u32string out;
  for (std::size_t i = 0; i < line.size();) {
    const Utf8Char c = utf8_decode_at(line, i);
    out += c.code;
    i += c.size;
  }
  return out;
}

std::string utf8_of(const std::u32string& text) {
  std::string out;
  char buf[4];
  for (const char32_t c : text) out.append(buf, utf8_encode(c, buf));
  return out;
}

// Where each column of the header starts, in code points.
std::vector<std::size_t> column_starts(const std::u32string& header) {
  std::vector<std::size_t> starts = {0};
  for (std::size_t i = 2; i < header.size(); ++i) {
    if (header[i] != U' ' && header[i - 1] == U' ' && header[i - 2] == U' ') starts.push_back(i);
  }
  return starts;
}

TEST(StatusCommand, ShowsAlertingObjectsWorstFirstThenOldestInAlignedColumns) {
  Store store(1);
  store.seed_all();
  const ToolRun run = store.status();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 10u) << run.out;

  // Every column starts where its header does; no line is wider than COLUMNS.
  const std::u32string header = code_points(lines[0]);
  const std::vector<std::size_t> starts = column_starts(header);
  ASSERT_EQ(starts.size(), 7u) << lines[0];
  std::vector<std::vector<std::string>> cells;  // per row: severity, rule, host, object
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::u32string line = code_points(lines[i]);
    EXPECT_LE(line.size(), 200u) << lines[i];
    std::vector<std::string> row;
    for (std::size_t s = 0; s < starts.size(); ++s) {
      ASSERT_GT(line.size(), starts[s]) << lines[i];
      if (s > 0) {
        EXPECT_EQ(line.substr(starts[s] - 2, 2), U"  ") << "column " << s << ": " << lines[i];
      }
      EXPECT_NE(line[starts[s]], U' ') << "column " << s << ": " << lines[i];
      if (s < 4) {
        std::u32string cell = line.substr(starts[s], starts[s + 1] - starts[s]);
        while (!cell.empty() && cell.back() == U' ') cell.pop_back();
        row.push_back(utf8_of(cell));
      }
    }
    cells.push_back(row);
  }
  const std::vector<std::vector<std::string>> expected = {
      {"CRITICAL", "logquery:web", "web1", "http-5xx"},
      {"CRITICAL", "logquery:web", "web2", "http-5xx"},
      {"ERROR", "logquery:bad", "-", "h:o"},
      {"ERROR", "logquery:web", "rookwatchd", "rookwatchd"},
      {"ERROR", "logquery:frac", "h", "o"},
      {"WARNING", "logquery:disk", "db1", "/var"},
      {"WARNING", "logquery:a:b", "h2", "o2"},
      // The 50-character host is cut to its column, ending with "…" (3 bytes).
      {"WARNING", "logquery:web", std::string(31, 'x') + "\xE2\x80\xA6", "o"},
  };
  EXPECT_EQ(cells, expected);
  EXPECT_EQ(lines.back(), "9 objects: 2 CRITICAL, 3 ERROR, 3 WARNING, 1 OK (8 shown)");

  // The wide message is cut to the width on a character boundary, ending with "…".
  const std::string& wide = lines[6];
  EXPECT_EQ(code_points(wide).size(), 200u) << wide;
  EXPECT_EQ(wide.substr(wide.size() - 3), "\xE2\x80\xA6");
  EXPECT_EQ(wide.find("END"), std::string::npos);

  // Since: local time with the zone's offset and the age; last seen as an age.
  EXPECT_NE(lines[1].find("+0200 (2h13m)"), std::string::npos) << lines[1];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\) +1[2-9]s +500 errors)"))) << lines[1];
  EXPECT_NE(wide.find("+0200 (3d4h)"), std::string::npos) << wide;

  // Text that would drive a terminal shows as escapes; markup shows as it is.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_NE(lines[5].find("red\\x1B[31m\\nsecond line"), std::string::npos) << lines[5];
  EXPECT_NE(lines[1].find("500 errors <script>alert(1)</script>"), std::string::npos);
  EXPECT_NE(lines[3].find("unreadable state record logquery:bad:h:o"), std::string::npos)
      << lines[3];
  EXPECT_EQ(run.out.find("lease"), std::string::npos);
  EXPECT_EQ(run.out.find("outbox"), std::string::npos);
}

TEST(StatusCommand, AllAndRuleChooseTheObjects) {
  Store store(2);
  store.seed_all();
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> objects;  // the host column, in order
    std::string count;
  };
  const std::vector<Case> cases = {
      {{"--all", "--rule", "disk"},
       {"db1", "db2"},
       "2 objects: 0 CRITICAL, 0 ERROR, 1 WARNING, 1 OK (2 shown)"},
      {{"--rule=logquery:disk"},
       {"db1"},
       "2 objects: 0 CRITICAL, 0 ERROR, 1 WARNING, 1 OK (1 shown)"},
      // Objects of logquery:a:b are not logquery:a's.
      {{"--rule", "logquery:a"}, {}, "0 objects: 0 CRITICAL, 0 ERROR, 0 WARNING, 0 OK (0 shown)"},
      {{"--rule", "a:b"}, {"h2"}, "1 object: 0 CRITICAL, 0 ERROR, 1 WARNING, 0 OK (1 shown)"},
  };
  for (const Case& c : cases) {
    const ToolRun run = store.status(c.flags);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), c.objects.size() + (c.objects.empty() ? 1 : 2)) << run.out;
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
      EXPECT_NE(lines[i + 1].find("  " + c.objects[i] + "  "), std::string::npos) << lines[i + 1];
    }
    EXPECT_EQ(lines.back(), c.count);
  }
}

TEST(StatusCommand, JsonGivesTheStoredFieldsAsTheyAre) {
  Store store(3);
  store.seed_all();
  const ToolRun run = store.status({"--json", "--all"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, Json> by_id;
  std::vector<std::string> severities;
  for (const std::string& line : lines_of(run.out)) {
    const Json object = Json::parse(line);
    by_id[object.at("id").get<std::string>()] = object;
    severities.push_back(object.at("severity").get<std::string>());
  }
  EXPECT_EQ(severities, (std::vector<std::string>{"CRITICAL", "CRITICAL", "ERROR", "ERROR", "ERROR",
                                                  "WARNING", "WARNING", "WARNING", "OK"}));
  ASSERT_EQ(by_id.size(), store.seeded.size() + 1);
  for (const Seeded& s : store.seeded) {
    Json object = by_id.at(s.objid);
    object.erase("rule");
    object.erase("severity");
    // Equal as JSON values, number kinds included: 2.0 stays 2.0, 2 stays 2.
    EXPECT_EQ(object.dump(), Json::parse(s.record.dump()).dump()) << s.objid;
  }
  EXPECT_EQ(by_id.at("logquery:web:web1:http-5xx").at("rule"), "logquery:web");
  EXPECT_EQ(by_id.at("logquery:a:b:h2:o2").at("rule"), "logquery:a:b");
  const Json& bad = by_id.at("logquery:bad:h:o");
  EXPECT_EQ(bad.at("severity"), "ERROR");
  EXPECT_NE(bad.at("unreadable").get<std::string>().find("unreadable state record"),
            std::string::npos);
}

// Objects the alert state machine holds say so, in the table and in the JSON.
TEST(StatusCommand, PendingFlappingAndAbsentObjectsAreShownAsSuch) {
  Store store(7);
  RedisStore redis(state_store_settings(Value::parse(daemon_config(store.redis.host()).dump())));
  const std::pair<const char*, Value> states[] = {{"pending", Value{{"pending_rc", 2}}},
                                                  {"flapping", Value{{"flapping", true}}},
                                                  {"absent", Value{{"absent", true}}},
                                                  {"plain", Value::object()}};
  for (const auto& [name, sm] : states) {
    const std::string objid = std::string("logquery:m:") + name + ":o";
    Value r = record(objid, 1, store.now - 60, store.now - 5, name, "o", "t");
    r["sm"] = sm;
    redis.set(objid, r);
  }
  const ToolRun table = store.status();
  ASSERT_EQ(table.status, 0) << table.err;
  for (const char* shown : {"WARNING (pending)", "WARNING (flapping)", "WARNING (absent)"}) {
    EXPECT_NE(table.out.find(shown), std::string::npos) << shown << "\n" << table.out;
  }
  const ToolRun json = store.status({"--json"});
  std::map<std::string, std::string> conditions;
  for (const std::string& line : lines_of(json.out)) {
    const Json object = Json::parse(line);
    conditions[object.at("data").at("alert_hostname").get<std::string>()] =
        object.value("condition", "");
  }
  EXPECT_EQ(
      conditions,
      (std::map<std::string, std::string>{
          {"absent", "absent"}, {"flapping", "flapping"}, {"pending", "pending"}, {"plain", ""}}));
}

TEST(StatusCommand, AStoreThatCannotBeReadExitsOneNamingItAndNoPassword) {
  // Nothing listens on this address; the configuration carries a password.
  Store store(4, Json{{"state_store", {{"host", address(9)}, {"password", "s3cret-pw"}}}});
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    const ToolRun run = store.status(flags);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("rookwatchd status: state store " + address(9) + ": ", 0), 0u)
        << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
  }
  const ToolRun usage = store.status({"extra"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage: rookwatchd status"), std::string::npos) << usage.err;
  const ToolRun missing = run_tool({"status", "--rule"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("argument --rule: expected one argument"), std::string::npos);
}

}  // namespace
}  // namespace rookwatchd::testing
