// Coordination over a real redis-server and a real Redis Cluster: the claims of several
// instances partition the rules, shares settle at the fair part, a pending run is never
// given away, a lapsed lease is taken over, and a feed's expiry claims follow the runs.
#include "scheduling/coordination.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "redis_cluster.h"
#include "redis_server.h"

namespace rookwatchd {
namespace {

using namespace std::chrono_literals;

constexpr double kPeriod = 60;
constexpr double kFeed = 120;

RedisStoreOptions state_options(const std::string& host, int port) {
  RedisStoreOptions o;
  o.host = host;
  o.port = port;
  o.prefix = "st";
  return o;
}

std::vector<std::string> rule_keys(int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("logquery:r" + std::to_string(i));
  return keys;
}

std::vector<Coordinator::PassRule> pass_rules(const std::vector<std::string>& keys,
                                              const std::vector<std::string>& pending = {}) {
  std::vector<Coordinator::PassRule> rules;
  for (const std::string& key : keys) {
    const bool is_pending = std::find(pending.begin(), pending.end(), key) != pending.end();
    rules.push_back({key, true, is_pending});
  }
  return rules;
}

std::size_t count(const std::vector<bool>& v) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
}

TEST(CoordinationSettings, Table) {
  struct Case {
    const char* document;
    const char* instance;  // nullptr: no coordination; "*": the default name
    const char* error;     // part of the StartupError
  };
  const Case cases[] = {
      {R"({})", nullptr, nullptr},
      {R"({"coordination": {"enabled": false, "instance": "a"}})", nullptr, nullptr},
      {R"({"coordination": {}})", nullptr, nullptr},
      {R"({"coordination": {"enabled": true}})", "*", nullptr},
      {R"({"coordination": {"enabled": true, "instance": "web-1"}})", "web-1", nullptr},
      {R"({"coordination": {"enabled": "true"}})", nullptr, "'coordination.enabled' must be"},
      {R"({"coordination": {"enabled": true, "instance": ""}})", nullptr,
       "'coordination.instance' must be"},
      {R"({"coordination": {"enabled": true, "instance": "a b"}})", nullptr,
       "'coordination.instance' must be"},
      {R"({"coordination": {"enabled": true, "instance": 7}})", nullptr,
       "'coordination.instance' must be"},
      {R"({"coordination": true})", nullptr, "section 'coordination' must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const Value document = Value::parse(c.document);
    if (c.error != nullptr) {
      try {
        coordination_settings(document);
        ADD_FAILURE() << "no error";
      } catch (const StartupError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    const auto settings = coordination_settings(document);
    if (c.instance == nullptr) {
      EXPECT_FALSE(settings.has_value());
    } else {
      ASSERT_TRUE(settings.has_value());
      EXPECT_EQ(settings->instance,
                std::string(c.instance) == "*" ? default_instance_name() : c.instance);
    }
  }
  const std::string name = default_instance_name();
  EXPECT_NE(name.find(':' + std::to_string(getpid())), std::string::npos) << name;
}

// Each rule has one owner among the members, whatever order they are given in, the
// owners spread evenly, and a member that leaves moves only its own rules.
TEST(OwnerOf, EvenStableAndMovesOnlyTheLeaversRules) {
  const std::vector<std::string> three = {"a", "b", "c"};
  const std::vector<std::string> two = {"a", "c"};
  std::map<std::string, int> shares;
  int moved = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "logquery:r" + std::to_string(i);
    const std::string& owner = owner_of(three, key);
    ++shares[owner];
    if (owner != "b") {
      EXPECT_EQ(owner_of(two, key), owner) << key;
    } else {
      ++moved;
    }
  }
  for (const auto& [member, n] : shares) EXPECT_NEAR(n, 1000, 100) << member;
  EXPECT_EQ(moved, shares["b"]);
  EXPECT_EQ(owner_of({}, "logquery:r1"), "");
  EXPECT_EQ(owner_of({"solo"}, "logquery:r1"), "solo");
}

class CoordinationOverRedis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = new testing::RedisServer("127.0.0.1"); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override { redis_->cli({"FLUSHALL"}); }

  static Coordinator coordinator(const std::string& instance) {
    return Coordinator(CoordinationSettings{instance},
                       state_options(redis_->host(), redis_->port()));
  }

  static testing::RedisServer* redis_;
};
testing::RedisServer* CoordinationOverRedis::redis_ = nullptr;

// Alone, an instance runs every rule, pass after pass, its own leases kept even when its
// next pass comes before they lapse; a second instance gets nothing while they are held.
TEST_F(CoordinationOverRedis, AloneItRunsEveryRuleAndKeepsItsOwnLeases) {
  const std::vector<std::string> keys = rule_keys(10);
  Coordinator a = coordinator("a");
  redis_->cli({"CONFIG", "RESETSTAT"});
  for (int pass = 0; pass < 3; ++pass) {
    const auto claims = a.claim(pass_rules(keys), false, kPeriod, kFeed);
    EXPECT_EQ(count(claims.runs), keys.size()) << "pass " << pass;
  }
  // Claimed at the first pass; the next two run on the same leases.
  const std::string stats = redis_->cli({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_set:calls=10,"), std::string::npos) << stats;
  EXPECT_EQ(a.share(), 10u);
  EXPECT_EQ(a.enabled_rules(), 10u);
  EXPECT_TRUE(a.peers().empty());
  EXPECT_EQ(redis_->cli({"GET", a.lease_key("logquery:r3")}), "a");
  const long long ttl = std::stoll(redis_->cli({"PTTL", a.lease_key("logquery:r3")}));
  EXPECT_GT(ttl, 110'000);  // two periods less the margin
  EXPECT_LE(ttl, 115'000);

  Coordinator b = coordinator("b");
  const auto other = b.claim(pass_rules(keys), false, kPeriod, kFeed);
  EXPECT_EQ(count(other.runs), 0u);
  EXPECT_EQ(b.peers(), (std::vector<std::string>{"a"}));
}

// Three instances: each claims the rules it owns among the members it saw, so after
// one round every rule is held by exactly one instance, each near a third, and the
// shares stay where they are at the next round.
TEST_F(CoordinationOverRedis, SharesPartitionTheRulesEvenlyAndStay) {
  const std::vector<std::string> keys = rule_keys(60);
  std::deque<Coordinator> members;
  for (const char* name : {"a", "b", "c"}) {
    members.emplace_back(CoordinationSettings{name}, state_options(redis_->host(), redis_->port()));
  }
  // Everyone is seen once, then once more, so each knows there are three.
  for (int i = 0; i < 2; ++i) {
    for (Coordinator& m : members) m.claim({}, false, kPeriod, kFeed);
  }
  std::map<std::string, std::vector<std::string>> held;  // rule -> instances
  std::map<std::string, std::string> first_round;
  for (int round = 0; round < 2; ++round) {
    held.clear();
    for (Coordinator& m : members) {
      const auto claims = m.claim(pass_rules(keys), false, kPeriod, kFeed);
      EXPECT_GE(count(claims.runs), 10u) << m.instance();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (claims.runs[i]) held[keys[i]].push_back(m.instance());
      }
    }
    ASSERT_EQ(held.size(), keys.size()) << "round " << round;
    for (const auto& [key, who] : held) {
      ASSERT_EQ(who.size(), 1u) << key;
      EXPECT_EQ(who[0], owner_of({"a", "b", "c"}, key));
      if (round == 0) first_round[key] = who[0];
      if (round == 1) {
        EXPECT_EQ(who[0], first_round[key]) << key << " moved";
      }
      EXPECT_EQ(redis_->cli({"GET", members[0].lease_key(key)}), who[0]);
    }
  }
  EXPECT_EQ(members[0].peers(), (std::vector<std::string>{"b", "c"}));
}

// A run still pending on an instance is kept whatever its share, so that no other
// instance starts the rule meanwhile.
TEST_F(CoordinationOverRedis, APendingRunIsNeverGivenAway) {
  const std::vector<std::string> keys = rule_keys(6);
  Coordinator a = coordinator("a");
  Coordinator b = coordinator("b");
  b.claim({}, false, kPeriod, kFeed);
  a.claim({}, false, kPeriod, kFeed);  // a sees b
  const auto claims = a.claim(pass_rules(keys, keys), false, kPeriod, kFeed);
  EXPECT_EQ(count(claims.runs), keys.size());
  EXPECT_EQ(count(b.claim(pass_rules(keys), false, kPeriod, kFeed).runs), 0u);
  // Its lease nearly over on the server, and a pass without the rule between: the
  // pending run's claim finds the lease a's own and renews it for two periods.
  redis_->cli({"PEXPIRE", a.lease_key("logquery:r0"), "50000"});
  a.claim({}, false, kPeriod, kFeed);
  EXPECT_EQ(count(a.claim(pass_rules(keys, keys), false, kPeriod, kFeed).runs), keys.size());
  EXPECT_GT(std::stoll(redis_->cli({"PTTL", a.lease_key("logquery:r0")})), 100'000);
}

// A lease lapses a little before the period is over: a dead instance's rules are taken
// over at the next claim after that, and a lapsed member no longer counts for the shares.
TEST_F(CoordinationOverRedis, LapsedLeasesAndMembersAreTakenOver) {
  const std::vector<std::string> keys = rule_keys(8);
  constexpr double kShort = 1.0;  // lease 1.8 s, members kept for 1.4 s
  Coordinator a = coordinator("a");
  Coordinator b = coordinator("b");
  a.claim({}, false, kShort, kFeed);
  b.claim({}, false, kShort, kFeed);
  a.claim({}, false, kShort, kFeed);
  const auto first = a.claim(pass_rules(keys), false, kShort, kFeed);
  EXPECT_GT(count(first.runs), 0u);
  EXPECT_LT(count(first.runs), keys.size());
  std::this_thread::sleep_for(1900ms);  // a stops claiming: its leases and entry lapse
  const auto taken = b.claim(pass_rules(keys), false, kShort, kFeed);
  EXPECT_EQ(count(taken.runs), keys.size());
  EXPECT_TRUE(b.peers().empty());
}

// On a feed pass the expiry of a rule goes with its run (and a disabled rule's to
// whoever claims it first), each once per feed interval; the search for removed rules'
// objects goes to one instance.
TEST_F(CoordinationOverRedis, FeedClaimsFollowTheRuns) {
  const std::vector<std::string> keys = rule_keys(4);
  std::vector<Coordinator::PassRule> rules = pass_rules(keys);
  rules.push_back({"logquery:off", false, false});
  Coordinator a = coordinator("a");
  Coordinator b = coordinator("b");
  const auto by_a = a.claim(rules, true, kPeriod, kFeed);
  EXPECT_EQ(count(by_a.runs), 4u);
  EXPECT_EQ(by_a.expiries, (std::vector<bool>{true, true, true, true, true}));
  EXPECT_TRUE(by_a.removed_rules);
  const long long ttl = std::stoll(redis_->cli({"PTTL", a.expiry_lease_key("logquery:off")}));
  EXPECT_GT(ttl, 110'000);
  const auto by_b = b.claim(rules, true, kPeriod, kFeed);
  EXPECT_EQ(count(by_b.runs), 0u);
  EXPECT_EQ(count(by_b.expiries), 0u);
  EXPECT_FALSE(by_b.removed_rules);
  // Not a feed pass: no expiry claims at all.
  const auto plain = a.claim(rules, false, kPeriod, kFeed);
  EXPECT_EQ(count(plain.expiries), 0u);
  EXPECT_FALSE(plain.removed_rules);
}

// A lease remembered from an earlier pass is used only while its key still names this
// instance: one that vanished (the store restarted empty) is claimed afresh, one another
// instance holds now is not run.
TEST_F(CoordinationOverRedis, ARememberedLeaseIsUsedOnlyWhileItsKeyNamesThisInstance) {
  const std::vector<std::string> keys = rule_keys(3);
  Coordinator a = coordinator("a");
  ASSERT_EQ(count(a.claim(pass_rules(keys), false, kPeriod, kFeed).runs), keys.size());
  redis_->cli({"DEL", a.lease_key(keys[1])});
  redis_->cli({"SET", a.lease_key(keys[2]), "b", "PX", "100000"});
  EXPECT_EQ(a.claim(pass_rules(keys), false, kPeriod, kFeed).runs,
            (std::vector<bool>{true, true, false}));
  EXPECT_EQ(redis_->cli({"GET", a.lease_key(keys[1])}), "a");
  EXPECT_EQ(redis_->cli({"GET", a.lease_key(keys[2])}), "b");
  EXPECT_EQ(a.claim(pass_rules(keys), false, kPeriod, kFeed).runs,
            (std::vector<bool>{true, true, false}));
}

// The store loses every key (leases and membership) between two rounds: each instance,
// alone in the membership at its first pass after, claims the rules it ran and leaves
// its peer's to the peer, so no rule is held twice and none is lost.
TEST_F(CoordinationOverRedis, AfterTheStoreLostItsKeysEachKeepsToItsOwnRules) {
  const std::vector<std::string> keys = rule_keys(30);
  Coordinator a = coordinator("a");
  Coordinator b = coordinator("b");
  for (int i = 0; i < 2; ++i) {
    a.claim({}, false, kPeriod, kFeed);
    b.claim({}, false, kPeriod, kFeed);
  }
  const auto before_a = a.claim(pass_rules(keys), false, kPeriod, kFeed);
  const auto before_b = b.claim(pass_rules(keys), false, kPeriod, kFeed);
  ASSERT_GT(count(before_a.runs), 0u);
  ASSERT_GT(count(before_b.runs), 0u);
  redis_->cli({"FLUSHALL"});
  const auto after_b = b.claim(pass_rules(keys), false, kPeriod, kFeed);
  EXPECT_TRUE(after_b.rejoined);
  EXPECT_EQ(after_b.runs, before_b.runs);
  const auto after_a = a.claim(pass_rules(keys), false, kPeriod, kFeed);
  EXPECT_EQ(after_a.runs, before_a.runs);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_NE(after_a.runs[i], after_b.runs[i]) << keys[i];
    EXPECT_EQ(redis_->cli({"GET", a.lease_key(keys[i])}), after_a.runs[i] ? "a" : "b");
  }
  // The next round shares by the membership as it is again.
  EXPECT_FALSE(b.claim(pass_rules(keys), false, kPeriod, kFeed).rejoined);
}

TEST_F(CoordinationOverRedis, LeaseCheckNamesTheHolderNow) {
  const std::vector<std::string> keys = rule_keys(1);
  Coordinator a = coordinator("a");
  a.claim(pass_rules(keys), false, kPeriod, kFeed);
  LeaseCheck check("a", state_options(redis_->host(), redis_->port()));
  EXPECT_EQ(check.holder(keys[0]), "a");
  redis_->cli({"SET", a.lease_key(keys[0]), "b"});
  EXPECT_EQ(check.holder(keys[0]), "b");
  redis_->cli({"DEL", a.lease_key(keys[0])});
  EXPECT_EQ(check.holder(keys[0]), "");
  redis_->cli({"RPUSH", a.lease_key(keys[0]), "x"});
  EXPECT_THROW(check.holder(keys[0]), StoreReplyError);
}

// On an orderly stop an instance leaves the membership and hands back its own leases of
// rules not running: deleted once half a period has passed since its last pass, so a
// peer claims them at its next pass; a lease another instance holds, and that of a run
// still going, stay as they are.
TEST_F(CoordinationOverRedis, LeaveHandsBackOnlyItsOwnLeasesOfRulesNotRunning) {
  const std::vector<std::string> keys = rule_keys(5);
  constexpr double kShort = 0.4;  // half a period: 0.2 s
  Coordinator a = coordinator("a");
  ASSERT_EQ(count(a.claim(pass_rules(keys), false, kShort, kFeed).runs), keys.size());
  redis_->cli({"SET", a.lease_key(keys[1]), "b", "PX", "100000"});
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(a.leave([&](const std::string& key) { return key == keys[2]; }), 3u);
  EXPECT_EQ(redis_->cli({"EXISTS", a.lease_key(keys[0])}), "0");
  EXPECT_EQ(redis_->cli({"EXISTS", a.lease_key(keys[4])}), "0");
  EXPECT_EQ(redis_->cli({"GET", a.lease_key(keys[1])}), "b");
  EXPECT_EQ(redis_->cli({"GET", a.lease_key(keys[2])}), "a");
  EXPECT_EQ(redis_->cli({"ZSCORE", a.members_key(), "a"}), "");
  Coordinator b = coordinator("b");
  EXPECT_EQ(b.claim(pass_rules(keys), false, kShort, kFeed).runs,
            (std::vector<bool>{true, true, false, true, true}));
  EXPECT_TRUE(b.peers().empty());
}

// Stopped within half a period of its last pass, an instance shortens its leases to
// lapse then instead of deleting them, so no peer runs a rule it has just run.
TEST_F(CoordinationOverRedis, LeaveSoonAfterAPassShortensTheLeasesToHalfAPeriod) {
  const std::vector<std::string> keys = rule_keys(2);
  Coordinator a = coordinator("a");
  a.claim(pass_rules(keys), false, kPeriod, kFeed);
  EXPECT_EQ(a.leave([](const std::string&) { return false; }), 2u);
  for (const std::string& key : keys) {
    EXPECT_EQ(redis_->cli({"GET", a.lease_key(key)}), "a");
    const long long ttl = std::stoll(redis_->cli({"PTTL", a.lease_key(key)}));
    EXPECT_GT(ttl, 25'000) << key;
    EXPECT_LE(ttl, 30'000) << key;
  }
}

TEST_F(CoordinationOverRedis, AStoreThatIsDownIsAConnectionError) {
  testing::RedisServer own("127.0.0.1");
  Coordinator a(CoordinationSettings{"a"}, state_options(own.host(), own.port()));
  own.stop();
  EXPECT_THROW(a.claim(pass_rules(rule_keys(3)), false, kPeriod, kFeed), StoreConnectionError);
}

// Every claim names one key: over a Redis Cluster the leases land on the nodes that own
// them, the membership on its own node, and the shares work as on one server.
TEST(CoordinationOverRedisCluster, ClaimsGoToTheNodesThatOwnTheLeases) {
  testing::RedisCluster cluster;
  const std::vector<std::string> keys = rule_keys(30);
  std::deque<Coordinator> members;
  for (const char* name : {"a", "b"}) {
    members.emplace_back(CoordinationSettings{name},
                         state_options(cluster.host(0), cluster.port(0)));
  }
  for (int i = 0; i < 2; ++i) {
    for (Coordinator& m : members) m.claim({}, true, kPeriod, kFeed);
  }
  cluster.reset_stats();
  std::map<std::string, int> holders;
  for (Coordinator& m : members) {
    const auto claims = m.claim(pass_rules(keys), false, kPeriod, kFeed);
    for (std::size_t i = 0; i < keys.size(); ++i) holders[keys[i]] += claims.runs[i] ? 1 : 0;
  }
  for (const auto& [key, n] : holders) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(holders.size(), keys.size());
  for (int node = 0; node < testing::RedisCluster::kNodes; ++node) {
    EXPECT_GT(cluster.calls(node, "set"), 0) << node;
    EXPECT_EQ(cluster.rejected_calls(node, "set"), 0) << node;
    EXPECT_EQ(cluster.rejected_calls(node, "eval"), 0) << node;
  }
  for (const std::string& key : keys) {
    const int owner = cluster.owner_of(members[0].lease_key(key));
    const std::string holder = cluster.cli(owner, {"GET", members[0].lease_key(key)});
    EXPECT_TRUE(holder == "a" || holder == "b") << key << ": " << holder;
  }
}

}  // namespace
}  // namespace rookwatchd
