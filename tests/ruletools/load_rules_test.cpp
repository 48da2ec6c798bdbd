// load-rules through the real binary into a real redis-server: what it prints, what it
// stores (read back as the daemon reads it) and what it leaves alone when it refuses or
// the store is down. The check store is reached on port 6379, so each test gives its
// server a loopback address of its own
// (N in this process's loopback_block()).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/limited_decode.h"
#include "free_port.h"
#include "redis_server.h"
#include "rookwatchd/config.h"
#include "stores/store_redis.h"
#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

using Json = nlohmann::ordered_json;

// A prefix with a separator in it, as deployments use ("team:checks").
constexpr const char* kPrefix = "rw:checks";

// Each test takes a different n, because all servers listen on the same port and would otherwise
// collide.
std::string address(int n) { return loopback_block() + std::to_string(n); }

// Every configuration here shares kPrefix, so a file edit.json ends up under
// rw:checks:logquery:edit.
Json make_config(const std::string& store_host) { return daemon_config(store_host, kPrefix); }

// Returns the file's own text with its whitespace, unlike rule_with, which returns it compact. A
// file that cannot be opened gives an empty string, which then fails where it is parsed.
std::string sample_rule() {
  std::ifstream in(std::string(ROOKWATCHD_SOURCE_DIR) + "/packaging/sample-rules/web-errors.json");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sample rule with one member replaced, as compact JSON.
std::string rule_with(const char* member, const Json& value) {
  // ordered_json keeps the members in file order, and assigning to an existing member replaces it
  // in place, so only the value differs from the sample.
  Json rule = Json::parse(sample_rule());
  rule[member] = value;
  return rule.dump();
}

// Every key of the server with its bytes, for "nothing changed" comparisons.
std::map<std::string, std::string> snapshot(const RedisServer& redis) {
  // A sorted map, since a scan returns keys in no fixed order and two snapshots must compare equal
  // when nothing changed.
  std::map<std::string, std::string> keys;
  std::istringstream list(redis.cli({"--scan"}));
  for (std::string key; std::getline(list, key);) {
    // GET reads string values only, so the tests that take snapshots store nothing but strings.
    if (!key.empty()) keys[key] = redis.cli({"GET", key});
  }
  return keys;
}

// A folder of rule files and a configuration for one server, and load-rules on them.
struct LoadRun {
  // Must stay the first member: members are initialised in declaration order, and both others are
  // built from dir.
  TempDir dir{"rw-load-rules"};
  std::string config_file;
  std::string rules;

  // The configuration lies beside the rules folder, not in it, so load-rules never meets it as a
  // rule file.
  explicit LoadRun(const std::string& store_host)
      : config_file(dir.write("rookwatchd.conf", make_config(store_host).dump(2))),
        rules(dir.path() + "/rules") {
    ::mkdir(rules.c_str(), 0700);
  }

  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool starts. Binary mode keeps the bytes as given.
    std::ofstream(rules + "/" + name, std::ios::binary) << text;
  }

  // Flags go before the folder. With none given this is a plain load.
  ToolRun load(std::vector<std::string> flags = {}) const {
    std::vector<std::string> args = {"load-rules", "--config", config_file};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(rules);
    return run_tool(args);
  }
};

// The rule as the daemon's scheduler reads it back.
Value read_as_daemon(const std::string& store_host, const std::string& name) {
  // Uses the same settings as the tool, prefix included, so names are passed without it, as
  // "logquery:edit".
  RedisStore store(check_store_settings(make_config(store_host)));
  return store.get(name);
}

// Output is sorted by key, not grouped by action: in the second run "removed" for old stands
// between new and same.
TEST(LoadRules, AddsChangesKeepsAndWithPruneRemovesPrintingEachKeyInOrder) {
  RedisServer redis(address(1), 6379);
  const std::string host = address(1);
  LoadRun run(host);
  // Same value as its file, written with other whitespace: a whitespace-only edit.
  redis.cli({"SET", "rw:checks:logquery:same"}, "  " + Json::parse(sample_rule()).dump(4));
  // Stored with 20 while the file says 30, which makes this the changed key.
  redis.cli({"SET", "rw:checks:logquery:edit"}, rule_with("warning", 20));
  // Has no file in the folder, so a plain load must keep it and only --prune may remove it.
  redis.cli({"SET", "rw:checks:logquery:old"}, sample_rule());
  // This key and the next lie outside rw:checks:logquery:, one by its name and one by its prefix.
  // Pruning must leave both alone.
  redis.cli({"SET", "rw:checks:other"}, "not a rule");
  redis.cli({"SET", "elsewhere:logquery:old"}, sample_rule());
  // The exact bytes are kept, because a needless rewrite would store an equal value and go
  // unnoticed in a comparison of parsed rules.
  const std::string same_before = redis.cli({"GET", "rw:checks:logquery:same"});
  run.write("same.json", sample_rule());
  run.write("edit.json", rule_with("warning", 30));
  // The rule's name differs from the file's on purpose: the key comes from the file name.
  run.write("new.json", rule_with("name", "New rule"));
  run.write("notes.txt", "not a rule file");

  const ToolRun first = run.load();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "changed rw:checks:logquery:edit\n"
            "added rw:checks:logquery:new\n"
            "unchanged rw:checks:logquery:same\n");
  EXPECT_EQ(read_as_daemon(host, "logquery:edit"), Value::parse(rule_with("warning", 30)));
  EXPECT_EQ(read_as_daemon(host, "logquery:new"), Value::parse(rule_with("name", "New rule")));
  EXPECT_EQ(redis.cli({"GET", "rw:checks:logquery:same"}), same_before) << "rewritten";
  EXPECT_EQ(redis.cli({"EXISTS", "rw:checks:logquery:old"}), "1") << "removed without --prune";
  EXPECT_EQ(redis.cli({"EXISTS", "rw:checks:logquery:notes.txt"}), "0");

  // Nothing was edited since the first run, so edit and new must now be unchanged, which shows
  // that a load recognises what it stored itself.
  const ToolRun pruned = run.load({"--prune"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out,
            "unchanged rw:checks:logquery:edit\n"
            "unchanged rw:checks:logquery:new\n"
            "removed rw:checks:logquery:old\n"
            "unchanged rw:checks:logquery:same\n");
  EXPECT_EQ(redis.cli({"EXISTS", "rw:checks:logquery:old"}), "0");
  EXPECT_EQ(redis.cli({"GET", "rw:checks:other"}), "not a rule");
  EXPECT_EQ(redis.cli({"EXISTS", "elsewhere:logquery:old"}), "1");
}

// A value the daemon would read differently is changed, whatever its text looks like.
TEST(LoadRules, StoredValuesTheDaemonReadsDifferentlyAreChanged) {
  RedisServer redis(address(2), 6379);
  LoadRun run(address(2));
  const std::string rule = sample_rule();
  // 10.0 equals 10 as a number but is a fraction and not a whole number, so it has to count as a
  // difference.
  redis.cli({"SET", "rw:checks:logquery:fraction"}, rule_with("warning", 10.0));
  redis.cli({"SET", "rw:checks:logquery:garbled"}, "{\"name\": ");
  // A list where a string belongs. A load has to replace it instead of failing on the wrong type.
  redis.cli({"RPUSH", "rw:checks:logquery:listed", "x"});
  for (const char* name : {"fraction", "garbled", "listed"}) {
    run.write(std::string(name) + ".json", rule);
  }
  const ToolRun result = run.load();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "changed rw:checks:logquery:fraction\n"
            "changed rw:checks:logquery:garbled\n"
            "changed rw:checks:logquery:listed\n");
  for (const char* name : {"fraction", "garbled", "listed"}) {
    EXPECT_EQ(read_as_daemon(address(2), std::string("logquery:") + name), Value::parse(rule))
        << name;
  }
  // Looks at the stored text itself, where the number must now read 10 and not 10.0.
  EXPECT_NE(redis.cli({"GET", "rw:checks:logquery:fraction"}).find("\"warning\": 10,"),
            std::string::npos);
}

// Runs the same folder twice, first dry and then for real, and expects the same standard output.
// The four keys cover all four actions: changed, added, removed and unchanged.
TEST(LoadRules, DryRunPrintsWhatALoadWouldAndChangesNothing) {
  RedisServer redis(address(3), 6379);
  LoadRun run(address(3));
  redis.cli({"SET", "rw:checks:logquery:edit"}, rule_with("warning", 20));
  redis.cli({"SET", "rw:checks:logquery:old"}, sample_rule());
  redis.cli({"SET", "rw:checks:logquery:same"}, sample_rule());
  run.write("edit.json", rule_with("warning", 30));
  run.write("new.json", sample_rule());
  run.write("same.json", sample_rule());
  const auto before = snapshot(redis);

  const ToolRun dry = run.load({"--dry-run", "--prune"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(snapshot(redis), before);
  // The note goes to standard error, which keeps standard output comparable with that of a real
  // load.
  EXPECT_NE(dry.err.find("nothing was changed"), std::string::npos) << dry.err;

  const ToolRun real = run.load({"--prune"});
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(dry.out, real.out);
  EXPECT_EQ(real.out,
            "changed rw:checks:logquery:edit\n"
            "added rw:checks:logquery:new\n"
            "removed rw:checks:logquery:old\n"
            "unchanged rw:checks:logquery:same\n");
}

TEST(LoadRules, FixtureTestsBesideTheRulesAreNotLoaded) {
  RedisServer redis(address(7), 6379);
  LoadRun run(address(7));
  run.write("web.json", sample_rule());
  // A fixture of test-rules: not a rule, and not JSON a rule check would pass.
  run.write("web.test.json", R"({"name": "quiet", "rule_file": "web.json", "passes": []})");
  // With --prune the run covers both sides: the fixture is neither added nor mentioned as a key.
  const ToolRun load = run.load({"--prune"});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.out, "added rw:checks:logquery:web\n");
  EXPECT_EQ(redis.cli({"EXISTS", "rw:checks:logquery:web.test"}), "0");
}

// Two good files stand beside two bad ones, hence "2 of 4". All files are checked before the first
// write, so the good ones are not loaded and --prune removes nothing.
TEST(LoadRules, OneFileWithAnErrorRefusesEveryFileAndLeavesTheStoreByteIdentical) {
  RedisServer redis(address(4), 6379);
  LoadRun run(address(4));
  redis.cli({"SET", "rw:checks:logquery:edit"}, rule_with("warning", 20));
  redis.cli({"SET", "rw:checks:logquery:old"}, sample_rule());
  run.write("edit.json", rule_with("warning", 30));
  run.write("new.json", sample_rule());
  run.write("broken.json", "{\"name\": \"half a rule\",");
  run.write("list.json", "[1, 2]");
  const auto before = snapshot(redis);

  const ToolRun result = run.load({"--prune"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(snapshot(redis), before);
  // Each bad file is named with why; nothing else in the folder claims to be loaded.
  EXPECT_NE(result.out.find(run.rules + "/broken.json: error: -: "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(run.rules + "/list.json: error: -: "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("added"), std::string::npos) << result.out;
  // "unchanged" contains "changed", so this rules out both kinds of line.
  EXPECT_EQ(result.out.find("changed"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("2 of 4 rule files have errors; nothing was loaded"), std::string::npos)
      << result.err;
}

// The store goes away, load-rules says so and changes nothing; once it is back the same
// command loads everything.
TEST(LoadRules, StoreDownExitsOneNamingItThenLoadsOnceItIsBack) {
  RedisServer redis(address(5), 6379);
  LoadRun run(address(5));
  run.write("new.json", sample_rule());
  // Stopped only now, so the address is one where a server did run, and the same server can be
  // started again below.
  redis.stop();

  const ToolRun down = run.load();
  EXPECT_EQ(down.status, 1) << down.err;
  // No key may be reported while the store cannot be reached; the reason goes to standard error.
  EXPECT_EQ(down.out, "");
  EXPECT_NE(down.err.find("check store " + address(5) + ": Redis " + address(5) + ":6379"),
            std::string::npos)
      << down.err;
  EXPECT_NE(down.err.find("nothing was loaded"), std::string::npos) << down.err;

  redis.start();
  // Checked before the second load, so a key found afterwards can only come from that load.
  EXPECT_EQ(redis.cli({"EXISTS", "rw:checks:logquery:new"}), "0");
  const ToolRun back = run.load();
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "added rw:checks:logquery:new\n");
  EXPECT_EQ(read_as_daemon(address(5), "logquery:new"), Value::parse(sample_rule()));
}

// With --prune an empty folder would mean removing every rule, for instance after a wrong path, so
// it is refused with status 1. Without --prune there is nothing to do and nothing to lose, and the
// command exits 0 without output.
TEST(LoadRules, AnEmptyFolderWithPruneRemovesNothing) {
  RedisServer redis(address(6), 6379);
  LoadRun run(address(6));
  redis.cli({"SET", "rw:checks:logquery:old"}, sample_rule());
  const ToolRun pruned = run.load({"--prune"});
  EXPECT_EQ(pruned.status, 1);
  EXPECT_NE(pruned.err.find("no *.json files in " + run.rules), std::string::npos) << pruned.err;
  EXPECT_EQ(redis.cli({"EXISTS", "rw:checks:logquery:old"}), "1");

  const ToolRun plain = run.load();
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
}

// One command line that must be refused, with its status and a piece of the message.
struct FailureCase {
  const char* label;
  std::vector<std::string> args;  // after "load-rules"; @CONFIG and @RULES are replaced
  int status;
  // Only a part of standard error, since paths and system messages around it may vary.
  const char* err_has;
};
// GoogleTest finds this through the namespace of FailureCase, so it must stay beside the type. It
// shows the label where a failed case would otherwise be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class LoadRulesFailure : public ::testing::TestWithParam<FailureCase> {};

// Refused before any store is reached: no server runs at the configured address.
TEST_P(LoadRulesFailure, ExitsWithTheStatusAndSaysWhy) {
  const FailureCase& c = GetParam();
  // No test in this table starts a server, and no other test here uses number 250. A run that went
  // on to the store would fail with a connection message instead of the expected one.
  LoadRun run(address(250));
  // A valid rule, so that the refusal can come only from the command line, the folder or the
  // configuration.
  run.write("r.json", sample_rule());
  run.dir.write("bad.conf", "{\"check_store\": ");
  std::vector<std::string> args = {"load-rules"};
  // The placeholders stand for paths that exist only once LoadRun has made its folder, so the
  // table cannot hold them itself.
  for (const std::string& word : c.args) {
    if (word == "@CONFIG") {
      args.push_back(run.config_file);
    } else if (word == "@RULES") {
      args.push_back(run.rules);
    } else if (word == "@BAD") {
      // The configuration cut off in mid-member, written above.
      args.push_back(run.dir.path() + "/bad.conf");
    } else {
      args.push_back(word);
    }
  }
  const ToolRun result = run_tool(args);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_NE(result.err.find(c.err_has), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

// Wrong arguments exit 2; a folder or configuration that cannot be used exits 1. No name generator
// is given, so the tests are numbered by their place in the table and the label appears only
// through PrintTo.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadRulesFailure,
    ::testing::Values(
        FailureCase{"no_folder",
                    {"--config", "@CONFIG"},
                    2,
                    "usage: rookwatchd load-rules [--config FILE] [--dry-run] [--prune] FOLDER\n"
                    "rookwatchd load-rules: error: the following arguments are required: FOLDER"},
        FailureCase{"two_folders",
                    {"--config", "@CONFIG", "@RULES", "extra"},
                    2,
                    "unrecognized arguments: extra"},
        FailureCase{
            "unknown_flag", {"--config", "@CONFIG", "--force", "@RULES"}, 2, "arguments: --force"},
        FailureCase{"missing_folder",
                    {"--config", "@CONFIG", "/nonexistent/rules"},
                    1,
                    "rookwatchd load-rules: /nonexistent/rules: "},
        FailureCase{"bad_config",
                    {"--config", "@BAD", "@RULES"},
                    1,
                    "rookwatchd load-rules: configuration file '"},
        FailureCase{"missing_config",
                    {"--config", "/nonexistent/rookwatchd.conf", "@RULES"},
                    1,
                    "cannot read configuration file '/nonexistent/rookwatchd.conf'"}));

}  // namespace
}  // namespace rookwatchd::testing
