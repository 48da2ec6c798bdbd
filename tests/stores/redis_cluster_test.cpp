// RedisClusterWrapper against a real three-node Redis Cluster (redirects, key listings
// over every master) and a plain redis-server (the forwarded operations). Where a
// command went is read from each node's INFO commandstats: a command a node executed
// counts in "calls", one it turned away with MOVED or ASK in "rejected_calls".
#include "redis_cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/serializer.h"
#include "redis_server.h"
#include "stores/redisc.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using testing::RedisCluster;
using testing::RedisServer;

// A reply the way redis-cli shows it, so expectations read like a Redis session.
std::string render(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: return std::string(r.str, r.len);
    case REDIS_REPLY_ERROR: return "(error) " + std::string(r.str, r.len);
    case REDIS_REPLY_INTEGER: return "(integer) " + std::to_string(r.integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out = "[";
      for (size_t i = 0; i < r.elements; ++i) {
        if (i > 0) out += ", ";
        out += render(*r.element[i]);
      }
      return out + "]";
    }
    default: return "(type " + std::to_string(r.type) + ")";
  }
}
std::string render(const RedisReply& r) { return render(*r); }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Answers, on each node, an error reply chosen by the node's cluster id: on the node
// whose id is ARGV[1] "MOVED 1 <ARGV[2]>", on the node whose id is ARGV[3]
// "MOVED 2 <ARGV[4]>", elsewhere the status "reached". Lets a test make the repeated
// command of a redirect be redirected again, which a stable cluster never does.
constexpr const char* kRedirectScript = R"(
local me = redis.call('CLUSTER', 'MYID')
if me == ARGV[1] then return redis.error_reply('MOVED 1 ' .. ARGV[2]) end
if me == ARGV[3] then return redis.error_reply('MOVED 2 ' .. ARGV[4]) end
return redis.status_reply('reached')
)";

class RedisClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = std::make_unique<RedisCluster>(); }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    for (int i = 0; i < RedisCluster::kNodes; ++i) ASSERT_EQ(cluster_->cli(i, {"FLUSHALL"}), "OK");
    cluster_->reset_stats();
  }

  static RedisConnArgs at(int node) {
    RedisConnArgs args;
    args.host = cluster_->host(node);
    args.port = cluster_->port(node);
    return args;
  }

  static std::unique_ptr<RedisCluster> cluster_;
};

std::unique_ptr<RedisCluster> RedisClusterTest::cluster_;

TEST_F(RedisClusterTest, MovedIsFollowedOnceAndTheConnectionStaysOnTheNewNode) {
  const std::string on1 = cluster_->key_on(1, "rw:first");
  const std::string also_on1 = cluster_->key_on(1, "rw:second");
  const std::string on2 = cluster_->key_on(2, "rw:third");
  cluster_->cli(1, {"SET", on1, "one"});
  cluster_->cli(2, {"SET", on2, "two"});

  RedisClusterWrapper conn(at(0));
  EXPECT_EQ(render(conn.get(on1)), "one");
  EXPECT_EQ(conn.endpoint(), cluster_->address(1));
  EXPECT_EQ(cluster_->rejected_calls(0, "get"), 1);
  EXPECT_EQ(cluster_->calls(0, "get"), 0);
  EXPECT_EQ(cluster_->calls(1, "get"), 1);

  // A key the new node serves goes straight there: the first node sees nothing.
  cluster_->reset_stats();
  EXPECT_EQ(render(conn.set(also_on1, "x")), "OK");
  EXPECT_EQ(cluster_->calls(1, "set"), 1);
  EXPECT_EQ(cluster_->rejected_calls(1, "set"), 0);
  EXPECT_EQ(cluster_->calls(0, "set") + cluster_->rejected_calls(0, "set"), 0);
  EXPECT_EQ(cluster_->cli(1, {"GET", also_on1}), "x");

  // A key of the third node is redirected from the second, not from the first.
  cluster_->reset_stats();
  EXPECT_EQ(render(conn.get(on2)), "two");
  EXPECT_EQ(conn.endpoint(), cluster_->address(2));
  EXPECT_EQ(cluster_->rejected_calls(1, "get"), 1);
  EXPECT_EQ(cluster_->calls(2, "get"), 1);
  EXPECT_EQ(cluster_->calls(0, "get") + cluster_->rejected_calls(0, "get"), 0);
}

TEST_F(RedisClusterTest, RepeatedCommandAnsweredWithMovedReachesTheCaller) {
  RedisClusterWrapper conn(at(0));
  const RedisReply reply =
      conn.command({"EVAL", kRedirectScript, "0", cluster_->node_id(0), cluster_->address(1),
                    cluster_->node_id(1), cluster_->address(2)});
  EXPECT_EQ(render(reply), "(error) MOVED 2 " + cluster_->address(2));
  EXPECT_EQ(conn.endpoint(), cluster_->address(1));
  EXPECT_EQ(cluster_->calls(0, "eval"), 1);
  EXPECT_EQ(cluster_->calls(1, "eval"), 1);
  EXPECT_EQ(cluster_->calls(2, "eval"), 0);

  // Later commands go to the first redirect's node.
  const std::string on1 = cluster_->key_on(1, "rw:after");
  EXPECT_EQ(render(conn.set(on1, "v")), "OK");
  EXPECT_EQ(cluster_->calls(1, "set"), 1);
  EXPECT_EQ(cluster_->calls(0, "set") + cluster_->calls(2, "set"), 0);
}

TEST_F(RedisClusterTest, ConnectionFailuresAreNotRedirects) {
  const int closed = testing::free_port();
  const std::string closed_node = "127.0.0.1:" + std::to_string(closed);

  // Nothing listening: a connection error, and the wrapper still points there.
  RedisConnArgs nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.port = closed;
  RedisClusterWrapper lost(nowhere);
  EXPECT_THROW(lost.get("k"), StoreConnectionError);
  EXPECT_EQ(lost.endpoint(), closed_node);

  // A redirect to a node that cannot be reached: the failure of the repeated command
  // is the caller's, and the move has happened.
  RedisClusterWrapper conn(at(0));
  EXPECT_THROW(
      conn.command({"EVAL", kRedirectScript, "0", cluster_->node_id(0), closed_node, "-", "-"}),
      StoreConnectionError);
  EXPECT_EQ(conn.endpoint(), closed_node);
}

// Puts one slot of node 0 in migration towards node 1 for the life of the object.
class SlotMigration {
 public:
  SlotMigration(const RedisCluster& cluster, int slot) : cluster_(cluster), slot_(slot) {
    const std::string s = std::to_string(slot);
    cluster_.cli(1, {"CLUSTER", "SETSLOT", s, "IMPORTING", cluster_.node_id(0)});
    cluster_.cli(0, {"CLUSTER", "SETSLOT", s, "MIGRATING", cluster_.node_id(1)});
  }
  ~SlotMigration() {
    const std::string s = std::to_string(slot_);
    cluster_.cli(0, {"CLUSTER", "SETSLOT", s, "STABLE"});
    cluster_.cli(1, {"CLUSTER", "SETSLOT", s, "STABLE"});
  }
  SlotMigration(const SlotMigration&) = delete;
  SlotMigration& operator=(const SlotMigration&) = delete;

 private:
  const RedisCluster& cluster_;
  int slot_;
};

TEST_F(RedisClusterTest, AskComesBackUnchangedAndTheConnectionStays) {
  const std::string moving = cluster_->key_on(0, "rw:moving");
  const int slot = cluster_->slot_of(moving);
  const std::string staying = cluster_->key_on(0, "rw:staying");
  ASSERT_NE(cluster_->slot_of(staying), slot);
  {
    const SlotMigration migration(*cluster_, slot);
    // The key is not on the migrating node any more, so the node sends the client on.
    RedisClusterWrapper conn(at(0));
    EXPECT_EQ(render(conn.get(moving)),
              "(error) ASK " + std::to_string(slot) + " " + cluster_->address(1));
    EXPECT_EQ(conn.endpoint(), cluster_->address(0));

    EXPECT_EQ(render(conn.set(staying, "v")), "OK");
    EXPECT_EQ(cluster_->calls(0, "set"), 1);
    EXPECT_EQ(cluster_->calls(1, "get") + cluster_->rejected_calls(1, "get"), 0);
  }
}

TEST_F(RedisClusterTest, WrongTypeReplyComesBackUnchanged) {
  const std::string hash = cluster_->key_on(0, "rw:hash");
  cluster_->cli(0, {"HSET", hash, "f", "v"});
  const std::string wrongtype =
      "(error) WRONGTYPE Operation against a key holding the wrong kind of value";

  RedisClusterWrapper direct(at(0));
  EXPECT_EQ(render(direct.get(hash)), wrongtype);
  EXPECT_EQ(direct.endpoint(), cluster_->address(0));

  // The same reply after a redirect: it is the repeated command's outcome.
  RedisClusterWrapper redirected(at(2));
  EXPECT_EQ(render(redirected.get(hash)), wrongtype);
  EXPECT_EQ(redirected.endpoint(), cluster_->address(0));
}

class RedisClusterStoreKeys : public RedisClusterTest {
 protected:
  static constexpr const char* kPrefix = "checks:";

  // Two rule names per node, each seeded on the node CLUSTER KEYSLOT gives it to.
  void SetUp() override {
    RedisClusterTest::SetUp();
    for (int i = 0; i < RedisCluster::kNodes; ++i) {
      for (const char* stem : {"logquery:a", "logquery:b"}) {
        const std::string key = cluster_->key_on(i, kPrefix + std::string(stem));
        ASSERT_EQ(cluster_->cli(i, {"SET", key, "1"}), "OK");
        names_.push_back(key.substr(std::string(kPrefix).size()));
        by_node_[i].push_back(names_.back());
      }
    }
    std::sort(names_.begin(), names_.end());
    cluster_->reset_stats();
  }

  static RedisStoreOptions store_at(int node) {
    RedisStoreOptions options;
    options.host = cluster_->host(node);
    options.port = cluster_->port(node);
    options.prefix = "checks";
    options.serializer = json_serializer();
    return options;
  }

  // KEYS commands each node executed since the last reset: one per listing.
  static std::vector<long long> keys_calls() {
    std::vector<long long> calls;
    for (int i = 0; i < RedisCluster::kNodes; ++i) calls.push_back(cluster_->calls(i, "keys"));
    return calls;
  }
  static long long topology_asks() {
    long long asks = 0;
    for (int i = 0; i < RedisCluster::kNodes; ++i) asks += cluster_->calls(i, "cluster|slots");
    return asks;
  }

  std::vector<std::string> names_;  // sorted
  std::map<int, std::vector<std::string>> by_node_;
};

TEST_F(RedisClusterStoreKeys, ListTheNamesOfEveryMasterThroughOneNode) {
  RedisStore store(store_at(0));
  EXPECT_EQ(sorted(store.keys("logquery")), names_);
  EXPECT_EQ(keys_calls(), (std::vector<long long>{1, 1, 1}));
  EXPECT_EQ(cluster_->calls(0, "cluster|slots"), 1);

  // The masters are remembered: the next listing is one KEYS per master and no more.
  cluster_->reset_stats();
  EXPECT_EQ(sorted(store.keys("logquery")), names_);
  EXPECT_EQ(keys_calls(), (std::vector<long long>{1, 1, 1}));
  EXPECT_EQ(topology_asks(), 0);

  // Reading a name of node 1 moves the store there; the listing still covers every
  // master, after asking node 1 for the masters once.
  cluster_->reset_stats();
  EXPECT_EQ(store.get(by_node_[1][0]), Value(1));
  EXPECT_EQ(cluster_->rejected_calls(0, "get"), 1) << "the read was redirected";
  EXPECT_EQ(sorted(store.keys("logquery")), names_);
  EXPECT_EQ(keys_calls(), (std::vector<long long>{1, 1, 1}));
  EXPECT_EQ(cluster_->calls(1, "cluster|slots"), 1);
  EXPECT_EQ(topology_asks(), 1);
}

TEST_F(RedisClusterStoreKeys, KeyHeldByTwoNodesDuringAMigrationIsListedOnce) {
  const std::string key = cluster_->key_on(0, std::string(kPrefix) + "logquery:moving");
  ASSERT_EQ(cluster_->cli(0, {"SET", key, "1"}), "OK");
  const SlotMigration migration(*cluster_, cluster_->slot_of(key));
  // MIGRATE with COPY leaves the key on the source too, as a migration does until it
  // deletes it there.
  ASSERT_EQ(cluster_->cli(0, {"MIGRATE", cluster_->host(1), std::to_string(cluster_->port(1)), key,
                              "0", "5000", "COPY"}),
            "OK");
  ASSERT_EQ(cluster_->cli(1, {"KEYS", key}), key);

  RedisStore store(store_at(2));
  std::vector<std::string> expected = names_;
  expected.push_back(key.substr(std::string(kPrefix).size()));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted(store.keys("logquery")), expected);
}

TEST_F(RedisClusterStoreKeys, MasterThatFailsIsNamedAndTheMastersAreAskedForAgain) {
  RedisStore store(store_at(0));
  EXPECT_EQ(sorted(store.keys("logquery")), names_);

  // Node 1 turns KEYS away for a while.
  ASSERT_EQ(cluster_->cli(1, {"ACL", "SETUSER", "default", "-keys"}), "OK");
  try {
    store.keys("logquery");
    ADD_FAILURE() << "an error reply of one master must not be passed over";
  } catch (const StoreReplyError& e) {
    const std::string expected = "KEYS on " + cluster_->address(1) + ": NOPERM";
    EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
  }
  ASSERT_EQ(cluster_->cli(1, {"ACL", "SETUSER", "default", "+keys"}), "OK");

  cluster_->reset_stats();
  EXPECT_EQ(sorted(store.keys("logquery")), names_);
  EXPECT_EQ(topology_asks(), 1);
}

// A cluster whose nodes require a password.
class RedisClusterAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = std::make_unique<RedisCluster>("x"); }
  static void TearDownTestSuite() { cluster_.reset(); }

  static std::unique_ptr<RedisCluster> cluster_;
};

std::unique_ptr<RedisCluster> RedisClusterAuthTest::cluster_;

TEST_F(RedisClusterAuthTest, CredentialsAreCarriedAcrossRedirects) {
  const std::string on0 = cluster_->key_on(0, "state:obj");
  const std::string on1 = cluster_->key_on(1, "state:obj");
  const std::string prefix = "state:";

  // Without the password every node refuses, so a redirect that dropped it would show.
  RedisConnArgs anonymous;
  anonymous.host = cluster_->host(0);
  anonymous.port = cluster_->port(0);
  RedisClusterWrapper refused(anonymous);
  EXPECT_EQ(render(refused.get(on1)).rfind("(error) NOAUTH", 0), 0u);

  RedisStoreOptions options;
  options.host = cluster_->host(0);
  options.port = cluster_->port(0);
  options.password = "x";
  options.prefix = "state";
  options.serializer = json_serializer();
  RedisStore store(options);
  ASSERT_TRUE(store.set(on1.substr(prefix.size()), Value("on node 1")));
  EXPECT_EQ(cluster_->cli(1, {"GET", on1}), R"("on node 1")");
  // And back to node 0 with a second redirect.
  ASSERT_TRUE(store.set(on0.substr(prefix.size()), Value("on node 0")));
  EXPECT_EQ(cluster_->cli(0, {"GET", on0}), R"("on node 0")");
  EXPECT_EQ(store.get(on0.substr(prefix.size())), Value("on node 0"));
}

TEST_F(RedisClusterAuthTest, StoreKeysReachEveryMasterWithTheCredentials) {
  std::vector<std::string> names;
  for (int i = 0; i < RedisCluster::kNodes; ++i) {
    const std::string key = cluster_->key_on(i, "state:logquery:web:h");
    ASSERT_EQ(cluster_->cli(i, {"SET", key, "1"}), "OK");
    names.push_back(key.substr(std::string("state:").size()));
  }
  RedisStoreOptions options;
  options.host = cluster_->host(2);
  options.port = cluster_->port(2);
  options.password = "x";
  options.prefix = "state";
  options.serializer = json_serializer();
  RedisStore store(options);
  EXPECT_EQ(sorted(store.keys("logquery:web")), sorted(names));
}

// ---------------------------------------------------------------------------------
// redis_exception_handler on its own: no server is contacted, the connection is only
// opened at the next command.

struct HandlerCase {
  const char* label;
  const char* error;
  bool follow;
  const char* endpoint;  // where the wrapper points afterwards
};
void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.label; }

class RedisMovedHandler : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(RedisMovedHandler, MovesOnlyOnAWellFormedMoved) {
  const HandlerCase& c = GetParam();
  RedisConnArgs args;
  args.host = "127.0.0.1";
  args.port = 6390;
  RedisClusterWrapper conn(args);
  EXPECT_EQ(conn.redis_exception_handler(c.error), c.follow);
  EXPECT_EQ(conn.endpoint(), c.endpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RedisMovedHandler,
    ::testing::Values(
        HandlerCase{"moved", "MOVED 12 10.0.0.7:6379", true, "10.0.0.7:6379"},
        HandlerCase{"moved_host_name", "MOVED 3999 redis-b.local:7001", true, "redis-b.local:7001"},
        HandlerCase{"ipv6_in_brackets", "MOVED 12 [::1]:7000", true, "::1:7000"},
        HandlerCase{"ipv6_split_at_last_colon", "MOVED 12 ::1:7000", true, "::1:7000"},
        HandlerCase{"two_words", "MOVED 12", false, "127.0.0.1:6390"},
        HandlerCase{"four_words", "MOVED 12 10.0.0.7:6379 extra", false, "127.0.0.1:6390"},
        HandlerCase{"double_blank_before_slot", "MOVED  12 10.0.0.7:6379", false, "127.0.0.1:6390"},
        HandlerCase{"double_blank_before_node", "MOVED 12  10.0.0.7:6379", false, "127.0.0.1:6390"},
        HandlerCase{"trailing_blank", "MOVED 12 10.0.0.7:6379 ", false, "127.0.0.1:6390"},
        HandlerCase{"port_not_a_number", "MOVED 12 10.0.0.7:redis", false, "127.0.0.1:6390"},
        HandlerCase{"port_missing", "MOVED 12 10.0.0.7:", false, "127.0.0.1:6390"},
        HandlerCase{"no_port", "MOVED 12 10.0.0.7", false, "127.0.0.1:6390"},
        HandlerCase{"port_out_of_range", "MOVED 12 10.0.0.7:70000", false, "127.0.0.1:6390"},
        HandlerCase{"ask", "ASK 12 127.0.0.1:7000", false, "127.0.0.1:6390"},
        HandlerCase{"lower_case", "moved 12 10.0.0.7:6379", false, "127.0.0.1:6390"},
        HandlerCase{"wrong_type",
                    "WRONGTYPE Operation against a key holding the wrong kind of value", false,
                    "127.0.0.1:6390"},
        HandlerCase{"empty", "", false, "127.0.0.1:6390"}),
    [](const ::testing::TestParamInfo<HandlerCase>& p) { return p.param.label; });

// ---------------------------------------------------------------------------------
// The forwarded operations against one plain redis-server: each sends its command
// with the arguments as given and gives back the reply as it came.

struct OpCase {
  const char* label;
  std::vector<std::vector<std::string>> seed;  // redis-cli commands run first
  std::function<RedisReply(RedisClusterWrapper&)> op;
  std::string reply;                 // rendered
  std::vector<std::string> check{};  // a redis-cli command run afterwards, if any
  std::string check_output{};
};
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.label; }

class RedisForwardedOps : public ::testing::TestWithParam<OpCase> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  static std::unique_ptr<RedisServer> server_;
};

std::unique_ptr<RedisServer> RedisForwardedOps::server_;

TEST_P(RedisForwardedOps, ReplyComesBackAsSent) {
  const OpCase& c = GetParam();
  ASSERT_EQ(server_->cli({"FLUSHALL"}), "OK");
  for (const auto& command : c.seed) server_->cli(command);
  RedisConnArgs args;
  args.host = server_->host();
  args.port = server_->port();
  RedisClusterWrapper conn(args);
  EXPECT_EQ(render(c.op(conn)), c.reply);
  if (!c.check.empty()) {
    EXPECT_EQ(server_->cli(c.check), c.check_output);
  }
}

using W = RedisClusterWrapper;

INSTANTIATE_TEST_SUITE_P(
    Commands, RedisForwardedOps,
    ::testing::Values(
        OpCase{"get", {{"SET", "k", "v"}}, [](W& w) { return w.get("k"); }, "v"},
        OpCase{"get_missing", {}, [](W& w) { return w.get("k"); }, "(nil)"},
        OpCase{"set", {}, [](W& w) { return w.set("k", "a b"); }, "OK", {"GET", "k"}, "a b"},
        OpCase{"delete",
               {{"SET", "k", "v"}},
               [](W& w) { return w.del("k"); },
               "(integer) 1",
               {"EXISTS", "k"},
               "0"},
        OpCase{"exists", {{"SET", "k", "v"}}, [](W& w) { return w.exists("k"); }, "(integer) 1"},
        OpCase{"exists_missing", {}, [](W& w) { return w.exists("k"); }, "(integer) 0"},
        OpCase{"hgetall",
               {{"HSET", "h", "f", "v", "g", "w"}},
               [](W& w) { return w.hgetall("h"); },
               "[f, v, g, w]"}),
    [](const ::testing::TestParamInfo<OpCase>& p) { return p.param.label; });

}  // namespace
}  // namespace rookwatchd
