// The rules command through the real binary against a real redis-server holding every
// kind of key under the rule prefix (enabled, disabled by false, disabled by "true" as
// text, a rule whose last run failed, not JSON, a list, a JSON array, an empty value) and
// the runs hash as the daemon writes it. The stores are reached on port 6379, so each
// test gives its server a loopback address of its own
// (N in this process's loopback_block()).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "free_port.h"
#include "redis_server.h"
#include "rookwatchd/config.h"
#include "scheduling/runs_hash.h"
#include "stores/store_redis.h"
#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

using Json = nlohmann::ordered_json;

// Servers run at numbers 1, 2, 3 and 5; number 4 is kept without one to be the unreachable state
// store. A new test needs a number of its own, since the port is the same for all.
std::string address(int n) { return loopback_block() + std::to_string(n); }

// The fixed 0.25 s is what the table shows as "0.250 s". A failed run has a cause and no results,
// a good one an empty cause and a count.
status::RuleRun recorded(const std::string& key, status::RunOutcome outcome, double started,
                         const std::string& cause, std::optional<long long> results) {
  status::RuleRun run;
  run.rule_key = key;
  run.outcome = outcome;
  run.started = started;
  run.seconds = 0.25;
  run.cause = cause;
  run.results = results;
  return run;
}

// One Redis server serves as both check store and state store: rules lie under rw:logquery: and
// the runs hash under st:. The server must be up before anything is seeded, which the
// constructor's initialiser sees to.
struct Store {
  RedisServer redis;
  TempDir dir{"rw-rules"};
  std::string config_file;
  // Read once, so the seeded run times and the time checked in the JSON output derive from the
  // same value.
  double now = wall_seconds();

  explicit Store(int n, const Json& patch = Json::object()) : redis(address(n), 6379) {
    Json config = daemon_config(address(n));
    // A merge patch replaces only the members it names, so a patch of state_store's host keeps the
    // rest of that block.
    config.merge_patch(patch);
    config_file = dir.write("rookwatchd.conf", config.dump(2));
  }

  // Leaves nine keys under the rule prefix: web, failing and odd count as enabled, quiet and typo
  // as disabled, and broken, array, empty and list as errors. Tests rely on these counts and on
  // the sorted order, so a new key shifts their indexes.
  void seed_every_kind() {
    const auto rule = [&](const std::string& name, const std::string& text) {
      redis.cli({"SET", "rw:logquery:" + name}, text);
    };
    rule("web", R"({"name": "Web errors", "type": "aggregate", "enabled": true})");
    rule("quiet", R"({"type": "query", "enabled": false})");
    rule("typo", R"({"type": "aggregate", "enabled": "true"})");
    rule("failing", R"({"type": "aggregate"})");
    // Covers two cases at once: a type that is shown as "other", and a number 1 that counts as
    // enabled where the text "true" does not.
    rule("odd", R"({"type": "sql", "enabled": 1})");
    rule("broken", R"({"type": "aggregate", )");
    rule("array", "[1, 2]");
    rule("empty", "");
    redis.cli({"RPUSH", "rw:logquery:list", "a"});
    redis.cli({"SET", "rw:other", "{}"});  // not under the rule prefix
    // The settings come from the running server's address and not from config_file, so seeding
    // works even when a patch points the command at a state store that is not there.
    RedisStore state(state_store_settings(Value::parse(daemon_config(redis.host()).dump())));
    state.update_hash(
        kRunsHashName,
        {{"logquery:web",
          run_entry_text(recorded("logquery:web", status::RunOutcome::kOk, now - 90, "", 12))},
         {"logquery:failing",
          run_entry_text(recorded("logquery:failing", status::RunOutcome::kError, now - 30,
                                  "search answered 404: index_not_found_exception", {}))},
         // An entry of a rule that is gone shows nowhere.
         {"logquery:gone",
          run_entry_text(recorded("logquery:gone", status::RunOutcome::kOk, now - 10, "", 1))}},
        {});
  }

  ToolRun rules(std::vector<std::string> flags = {}) const {
    std::vector<std::string> args = {"rules", "--config", config_file};
    args.insert(args.end(), flags.begin(), flags.end());
    // 250 columns leave room for the long DETAIL texts. In a POSIX TZ the sign is reversed, so
    // RWT-2 is two hours ahead of UTC and the table shows +0200 whatever the machine's zone.
    return run_tool(args, {{"COLUMNS", "250"}, {"TZ", "RWT-2"}});
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The cells of a table line: columns are two blanks or more apart.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  const std::regex gap("  +");
  // Index -1 yields the text between the gaps. Single blanks stay inside a cell, so "LAST RUN" is
  // one cell, and padding at the end of a line adds none.
  for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) {
    cells.push_back(*it);
  }
  return cells;
}

TEST(RulesCommand, OneLinePerKeySortedWithTypeEnabledAndLastRun) {
  Store store(1);
  store.seed_every_kind();
  const ToolRun run = store.rules();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  // The header, nine keys and the closing count.
  ASSERT_EQ(lines.size(), 11u) << run.out;
  EXPECT_EQ(cells_of(lines[0]),
            (std::vector<std::string>{"RULE", "TYPE", "ENABLED", "LAST RUN", "OUTCOME", "DETAIL"}));
  struct Expected {
    std::vector<std::string> cells;  // a cell "~<regex>" is matched, not compared
  };
  // In key order, as the command prints them. The ages are patterns such as 3\ds, which accept 30
  // to 39 s, so the command may run up to about ten seconds after seeding.
  const std::vector<Expected> expected = {
      {{"logquery:array", "ERROR", "-", "-", "-", "definition is not a JSON object but [1, 2]"}},
      {{"logquery:broken", "ERROR", "-", "-", "-", "~^stored value is not valid JSON: "}},
      {{"logquery:empty", "ERROR", "-", "-", "-", "no definition stored (an empty value or null)"}},
      {{"logquery:failing", "aggregate", "yes",
        "~^20\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d \\+0200 \\(3\\ds\\)$", "error",
        "search answered 404: index_not_found_exception"}},
      {{"logquery:list", "ERROR", "-", "-", "-",
        "~^the check store refused to read it: GET: WRONGTYPE "}},
      {{"logquery:odd", "other", "yes", "-", "-"}},
      {{"logquery:quiet", "query", "no", "-", "-"}},
      {{"logquery:typo", "aggregate", "no (\"enabled\": \"true\" is text, not true)", "-", "-"}},
      {{"logquery:web", "aggregate", "yes", "~\\+0200 \\(1m3\\ds\\)$", "ok",
        "12 results in 0.250 s"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::vector<std::string> cells = cells_of(lines[i + 1]);
    const std::vector<std::string>& want = expected[i].cells;
    // Stops before the loop below could index a cell that is not there. Rows without a DETAIL have
    // five cells, not six.
    ASSERT_EQ(cells.size(), want.size()) << lines[i + 1];
    for (std::size_t c = 0; c < want.size(); ++c) {
      // rfind from position 0 tests for a leading "~", which is then stripped. The search accepts
      // a match anywhere in the cell, so a pattern needs its own ^ and $.
      if (want[c].rfind('~', 0) == 0) {
        EXPECT_TRUE(std::regex_search(cells[c], std::regex(want[c].substr(1))))
            << cells[c] << " in " << lines[i + 1];
      } else {
        EXPECT_EQ(cells[c], want[c]) << lines[i + 1];
      }
    }
  }
  EXPECT_EQ(lines.back(), "9 keys: 3 enabled, 2 disabled, 4 ERROR");
}

TEST(RulesCommand, JsonGivesTheSameAsOneList) {
  Store store(2);
  store.seed_every_kind();
  const ToolRun run = store.rules({"--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json list = Json::parse(run.out);
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> keys;
  for (const Json& item : list) keys.push_back(item.at("key").get<std::string>());
  // The fixed indexes used below, such as list[3] for failing, rest on this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"logquery:array", "logquery:broken", "logquery:empty",
                                            "logquery:failing", "logquery:list", "logquery:odd",
                                            "logquery:quiet", "logquery:typo", "logquery:web"}));
  // Json keeps member order, and comparing two such objects compares the order too, so this also
  // pins the sequence of the members.
  EXPECT_EQ(list[0], Json::parse(R"({"key": "logquery:array",
                                    "error": "definition is not a JSON object but [1, 2]"})"));
  EXPECT_EQ(list[4].at("error").get<std::string>().rfind(
                "the check store refused to read it: GET: WRONGTYPE", 0),
            0u);
  EXPECT_EQ(list[7], Json::parse(R"({"key": "logquery:typo", "type": "aggregate", "enabled": false,
                        "disabled_because": "\"enabled\": \"true\" is text, not true"})"));
  EXPECT_EQ(list[6],
            Json::parse(R"({"key": "logquery:quiet", "type": "query", "enabled": false})"));
  const Json& failing = list[3];
  EXPECT_EQ(failing.at("enabled"), true);
  EXPECT_EQ(failing.at("last_run").at("outcome"), "error");
  EXPECT_EQ(failing.at("last_run").at("cause"), "search answered 404: index_not_found_exception");
  // The time has passed through text twice, in the hash and in the output, so it is compared with
  // a tolerance.
  EXPECT_NEAR(failing.at("last_run").at("time").get<double>(), store.now - 30, 0.01);
  const Json& web = list[8];
  EXPECT_EQ(web.at("name"), "Web errors");
  EXPECT_EQ(web.at("last_run").at("results"), 12);
  // A run without a cause leaves the member out instead of giving an empty text.
  EXPECT_EQ(web.at("last_run").count("cause"), 0u);
}

// A check store that cannot be reached lists nothing; a state store that cannot be
// reached still lists the rules, without runs. Both exit 1 naming the store.
TEST(RulesCommand, AStoreThatCannotBeReachedExitsOne) {
  // The rules are on server 3 while the command is sent to address 4 for the runs.
  Store store(3, Json{{"state_store", {{"host", address(4)}}}});
  store.seed_every_kind();
  ToolRun run = store.rules();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err.rfind("rookwatchd rules: state store " + address(4) + ": Redis ", 0), 0u)
      << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 11u) << run.out;
  EXPECT_EQ(cells_of(lines[4])[3], "-") << lines[4];

  // Now neither store answers. The error names the check store, and standard output stays empty,
  // without even an empty JSON list.
  store.redis.stop();
  run = store.rules({"--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("rookwatchd rules: check store " + address(3) + ": Redis ", 0), 0u)
      << run.err;
}

// An entry of the hash that does not read is named on standard error; the rule shows
// without a run.
TEST(RulesCommand, AnUnreadableEntryIsAWarningNamingIt) {
  Store store(5);
  store.redis.cli({"SET", "rw:logquery:web"}, R"({"type": "query"})");
  // Valid JSON whose outcome is a number, so the entry fails on its content and not on parsing.
  store.redis.cli({"HSET", "st:runs", "logquery:web", "{\"outcome\": 7}"});
  const ToolRun run = store.rules();
  EXPECT_EQ(run.status, 0) << run.err;
  // The whole of standard error is compared, so a second warning would fail the test as well. The
  // status stays 0 because the rule itself could be listed.
  EXPECT_EQ(run.err,
            "rookwatchd rules: warning: entry logquery:web of st:runs is unreadable: no text "
            "\"outcome\"\n");
  EXPECT_EQ(cells_of(lines_of(run.out)[1]),
            (std::vector<std::string>{"logquery:web", "query", "yes", "-", "-"}));
}

}  // namespace
}  // namespace rookwatchd::testing
