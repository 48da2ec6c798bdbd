// The whole daemon logging in to its stores as Redis ACL users that may run only the
// commands the README's security section grants, and with tuning.scriptlets false.
// Passwords must never reach the log: each test reads the daemon's whole standard error
// for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_config.h"
#include "daemon_stack.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kArrival = 30s;
constexpr const char* kCheckUser = "rw-check";
constexpr const char* kCheckPassword = "Chk-pw-5f3a91";
constexpr const char* kStateUser = "rw-state";
constexpr const char* kStatePassword = "St-pw-c27e04";

// The users as the README sets them up: a read-only check-store user, a state-store
// user limited to its prefix and the commands the daemon sends.
void add_acl_users(RedisServer& redis) {
  const std::string check_keys = std::string("~") + DaemonStack::kCheckPrefix + ":*";
  const std::string state_keys = std::string("~") + DaemonStack::kStatePrefix + ":*";
  ASSERT_EQ(
      redis.cli({"ACL", "SETUSER", kCheckUser, "reset", "on", std::string(">") + kCheckPassword,
                 check_keys, "+get", "+keys", "+cluster|slots"}),
      "OK");
  ASSERT_EQ(redis.cli({"ACL",        "SETUSER",
                       kStateUser,   "reset",
                       "on",         std::string(">") + kStatePassword,
                       state_keys,   "+get",
                       "+set",       "+del",
                       "+exists",    "+keys",
                       "+rpush",     "+lrange",
                       "+hset",      "+hdel",
                       "+hgetall",   "+xadd",
                       "+xrevrange", "+cluster|slots"}),
            "OK");
}

void log_in(DaemonStack& stack, const char* store, const char* user, const std::string& password) {
  stack.config()[store]["username"] = user;
  stack.config()[store]["password"] = password;
}

void expect_no_password_in(DaemonStack& stack, const std::vector<std::string>& passwords) {
  const std::string err = stack.daemon().err_text();
  for (const std::string& password : passwords) {
    EXPECT_EQ(err.find(password), std::string::npos) << password << " logged:\n" << err;
  }
}

// With just the granted commands the daemon searches, stores and alerts as usual; no
// command of its own is refused (NOPERM) and it never says a password.
// The README's users, one aggregate rule, and the daemon started logged in as them.
void start_as_acl_users(DaemonStack& stack) {
  stack.search().set_sample("weblogs-*", "terms-agg-8x.json");
  Value rule = DaemonStack::aggregate_rule("genres", "weblogs-*");
  rule["aggrs"]["aname"] = "genres";
  stack.put_rule("genres", rule);
  log_in(stack, "check_store", kCheckUser, kCheckPassword);
  log_in(stack, "state_store", kStateUser, kStatePassword);
  stack.start();
}

TEST(StoreLogin, AclUsersWithTheGrantedCommandsRunTheDaemon) {
  DaemonStack stack;
  add_acl_users(stack.check_redis());
  start_as_acl_users(stack);
  ASSERT_TRUE(stack.wait_for_alerts(3, kArrival)) << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_passes(2, kArrival)) << stack.diagnostics();
  EXPECT_TRUE(
      stack.wait_for_log("\\[INFO\\] rookwatchd - Pass done: 1 rules queued, 0 fed to "
                         "expiry, 0 runs failed since the last pass",
                         1, kArrival))
      << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(stack.state_records().size(), 3u);
  stack.expect_every_change_alerted_once_in_order();
  // The run reached the runs hash (HSET), and the rules command reads it back as the
  // state user (HGETALL) and the check user.
  EXPECT_NE(stack.check_redis()
                .cli({"HGET", std::string(DaemonStack::kStatePrefix) + ":runs", "logquery:genres"})
                .find(R"("outcome": "ok")"),
            std::string::npos)
      << stack.diagnostics();
  TempDir dir("rw-login");
  DaemonProcess rules(
      {{"rules", "--config", dir.write("rookwatchd.conf", stack.config().dump())}, {}, ""});
  ASSERT_EQ(rules.wait_exit(kArrival), 0) << rules.err_text();
  EXPECT_EQ(rules.err_text(), "");
  EXPECT_NE(rules.out_text().find("logquery:genres  aggregate  yes"), std::string::npos)
      << rules.out_text();
  EXPECT_NE(rules.out_text().find("  ok  "), std::string::npos) << rules.out_text();
  const std::string err = stack.daemon().err_text();
  EXPECT_EQ(err.find("NOPERM"), std::string::npos) << err;
  EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;
  expect_no_password_in(stack, {kCheckPassword, kStatePassword});
}

// With coordination on, the state user needs the commands of the leases and the
// membership as the README grants them, scripts' commands included; then nothing is
// refused.
TEST(StoreLogin, AclStateUserWithTheCoordinationCommandsRunsACoordinatedDaemon) {
  StackOptions options;
  options.config_patch = Value{{"coordination", {{"enabled", true}, {"instance", "solo"}}}};
  DaemonStack stack(options);
  add_acl_users(stack.check_redis());
  ASSERT_EQ(stack.check_redis().cli({"ACL", "SETUSER", kStateUser, "+eval", "+pexpire", "+zadd",
                                     "+zremrangebyscore", "+zrange", "+time", "+zrem", "+pttl"}),
            "OK");
  start_as_acl_users(stack);
  ASSERT_TRUE(stack.wait_for_alerts(3, kArrival)) << stack.diagnostics();
  // Past the first expiry feed (its claims) and a pass that runs on a held lease.
  ASSERT_TRUE(stack.wait_for_log("running 1 of 1 enabled rules", 3, kArrival))
      << stack.diagnostics();
  EXPECT_EQ(stack.check_redis().cli(
                {"GET", std::string(DaemonStack::kStatePrefix) + ":lease:logquery:genres"}),
            "solo");
  ASSERT_EQ(stack.stop(SIGINT), 0) << stack.diagnostics();
  const std::string err = stack.daemon().err_text();
  EXPECT_EQ(err.find("NOPERM"), std::string::npos) << err;
  EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;
  expect_no_password_in(stack, {kCheckPassword, kStatePassword});
}

// A wrong password is named by store and user at start-up and at every use, and the
// daemon keeps running: nothing is stored or alerted, the password is in no line.
TEST(StoreLogin, WrongPasswordsNameTheStoreAndTheUserButNoPassword) {
  DaemonStack stack;
  add_acl_users(stack.check_redis());
  stack.search().set_sample("weblogs-*", "terms-agg-8x.json");
  Value rule = DaemonStack::aggregate_rule("genres", "weblogs-*");
  rule["aggrs"]["aname"] = "genres";
  stack.put_rule("genres", rule);
  const std::string wrong_check = std::string(kCheckPassword) + "-wrong";
  const std::string wrong_state = std::string(kStatePassword) + "-wrong";
  log_in(stack, "check_store", kCheckUser, wrong_check);
  log_in(stack, "state_store", kStateUser, wrong_state);
  stack.start();
  const std::string refused = ": authentication as user '%s' failed: WRONGPASS";
  auto with_user = [&](const char* user) {
    std::string text = refused;
    text.replace(text.find("%s"), 2, user);
    return text;
  };
  for (const auto& [store, user] :
       {std::pair{"check_store", kCheckUser}, std::pair{"state_store", kStateUser}}) {
    EXPECT_TRUE(stack.wait_for_log(std::string("\\[ERROR\\] rookwatchd - ") + store +
                                       ": cannot use the store: Redis .*" + with_user(user),
                                   1, kArrival))
        << stack.diagnostics();
  }
  EXPECT_TRUE(
      stack.wait_for_log("\\[ERROR\\] rookwatchd - Check store failure, retrying at the "
                         "next pass: Redis .*" +
                             with_user(kCheckUser),
                         2, kArrival))
      << stack.diagnostics();
  EXPECT_TRUE(stack.wait_for_log("Pass done: 0 rules queued", 2, kArrival)) << stack.diagnostics();
  EXPECT_TRUE(stack.running());
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(stack.alerts().empty());
  EXPECT_TRUE(stack.state_records().empty());
  expect_no_password_in(stack, {wrong_check, wrong_state, kCheckPassword, kStatePassword});
}

// The passwords kept out of the configuration, as the unit hands them over: files the
// daemon reads at start, one named by check_store.password_file, one by
// CORVANE_STATE_STORE_PASSWORD_FILE (what the unit's credentials drop-in sets), against
// a Redis with requirepass. The daemon runs as usual, neither password is in any line,
// and the commands read the files the same way.
TEST(StoreLogin, PasswordFilesLogInToARedisWithRequirepass) {
  TempDir dir("rw-secrets");
  const std::string check_file =
      dir.write("check_store.password", std::string(kCheckPassword) + "\n");
  const std::string state_file =
      dir.write("state_store.password", std::string(kStatePassword) + "\r\nnot-the-password\n");
  StackOptions options;
  options.env = {{"CORVANE_STATE_STORE_PASSWORD_FILE", state_file}};
  DaemonStack stack(options);
  add_acl_users(stack.check_redis());
  stack.search().set_sample("weblogs-*", "terms-agg-8x.json");
  Value rule = DaemonStack::aggregate_rule("genres", "weblogs-*");
  rule["aggrs"]["aname"] = "genres";
  stack.put_rule("genres", rule);
  ASSERT_EQ(stack.check_redis().cli({"CONFIG", "SET", "requirepass", kStatePassword}), "OK");
  ASSERT_NE(stack.check_redis().cli({"PING"}).find("NOAUTH"), std::string::npos);
  // redis-cli, for the test's own reading of the store, logs in from here on.
  const ScopedEnv cli_login("REDISCLI_AUTH", kStatePassword);
  stack.config()["check_store"]["username"] = kCheckUser;
  stack.config()["check_store"]["password_file"] = check_file;
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, kArrival)) << stack.diagnostics();
  ASSERT_TRUE(stack.wait_for_passes(2, kArrival)) << stack.diagnostics();
  ASSERT_EQ(stack.stop(SIGINT), 0) << stack.diagnostics();
  const std::string err = stack.daemon().err_text();
  EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;
  expect_no_password_in(stack, {kCheckPassword, kStatePassword});

  const std::string config = dir.write("rookwatchd.conf", stack.config().dump());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check-config", "--config", config},
        std::vector<std::string>{"rules", "--config", config},
        std::vector<std::string>{"status", "--config", config}}) {
    DaemonProcess command({args, options.env, ""});
    EXPECT_EQ(command.wait_exit(kArrival), 0) << args[0] << ": " << command.err_text();
    for (const char* password : {kCheckPassword, kStatePassword}) {
      EXPECT_EQ(command.err_text().find(password), std::string::npos) << command.err_text();
      EXPECT_EQ(command.out_text().find(password), std::string::npos) << command.out_text();
    }
  }
  DaemonProcess without({{"status", "--config", config}, {}, ""});
  EXPECT_NE(without.wait_exit(kArrival), 0) << without.out_text();
  EXPECT_NE(without.err_text().find("NOAUTH"), std::string::npos) << without.err_text();

  // The stack's own readers log in to no one.
  ASSERT_EQ(stack.check_redis().cli({"CONFIG", "SET", "requirepass", ""}), "OK");
  EXPECT_EQ(stack.state_records().size(), 3u);
  stack.expect_every_change_alerted_once_in_order();
}

// A password file the daemon cannot use stops the start, naming the member and the path;
// a password beside a password file too. The password is in no line.
TEST(StoreLogin, AnUnusablePasswordFileStopsTheStartWithoutSayingThePassword) {
  TempDir dir("rw-secrets");
  const std::string good = dir.write("good.password", std::string(kCheckPassword) + "\n");
  const std::string empty = dir.write("empty.password", "\n" + std::string(kStatePassword));
  Value config = daemon_config("127.0.0.1", DaemonStack::kCheckPrefix);
  struct Case {
    const char* member;
    std::string path;
    const char* password;  // beside the file, or none
    std::string says;
  };
  for (const Case& c : {
           Case{"check_store", dir.path() + "/missing.password", nullptr,
                "configuration: 'check_store.password_file': cannot read '" + dir.path() +
                    "/missing.password': No such file or directory"},
           Case{"state_store", empty, nullptr,
                "configuration: 'state_store.password_file': the first line of '" + empty +
                    "' is empty"},
           Case{"check_store", good, kStatePassword,
                "configuration: 'check_store.password' and 'check_store.password_file' are "
                "both given; keep one"},
       }) {
    Value broken = config;
    broken[c.member]["password_file"] = c.path;
    if (c.password != nullptr) broken[c.member]["password"] = c.password;
    DaemonProcess daemon({{"--config", dir.write("rookwatchd.conf", broken.dump())}, {}, ""});
    EXPECT_EQ(daemon.wait_exit(kArrival), 1) << daemon.err_text();
    EXPECT_NE(daemon.err_text().find(c.says), std::string::npos) << daemon.err_text();
    for (const char* password : {kCheckPassword, kStatePassword}) {
      EXPECT_EQ(daemon.err_text().find(password), std::string::npos) << daemon.err_text();
    }
  }
}

// tuning.scriptlets false: a query rule with scriptlets has none of its hits evaluated
// (no result, no state, no alert), one warning names it however many passes go by, each pass
// counts its run as failed, and a rule without scriptlets goes on alerting.
TEST(ScriptletSwitch, OffRefusesRulesWithScriptletsAndWarnsOncePerRule) {
  StackOptions options;
  options.check_interval = 1;
  options.config_patch = Value::parse(R"({"tuning": {"scriptlets": false}})");
  DaemonStack stack(options);
  stack.search().set_sample("plain-*", "hits-8x.json");
  stack.search().set_sample("scripted-*", "hits-8x.json");
  stack.put_rule("plain", DaemonStack::query_rule("plain", "plain-*"));
  Value scripted = DaemonStack::query_rule("scripted", "scripted-*");
  scripted["scriptlets"] = Value::array(
      {Value{{"name", "raise"}, {"enabled", true}, {"scriptlet", "record['rc'] = 2"}}});
  stack.put_rule("scripted", scripted);
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(1, kArrival)) << stack.diagnostics();
  ASSERT_TRUE(
      stack.wait_for_log("Pass done: 2 rules queued, 0 fed to expiry, 1 runs failed", 2, kArrival))
      << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);

  EXPECT_NE(stack.daemon().err_text().find("[INFO] rookwatchd - Scriptlets are switched off"),
            std::string::npos)
      << stack.diagnostics();
  size_t warnings = 0;
  for (const std::string& line : stack.daemon().err_lines()) {
    if (line.find("[WARNING]") != std::string::npos &&
        line.find("Rule logquery:scripted has scriptlets") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u) << stack.diagnostics();
  for (const ReceivedAlert& alert : stack.alerts()) {
    EXPECT_EQ(alert.object, "plain") << alert.host;
  }
  for (const auto& [objid, record] : stack.state_records()) {
    EXPECT_EQ(objid.rfind("logquery:plain:", 0), 0u) << objid;
  }
}

}  // namespace
}  // namespace rookwatchd::testing
