// RedisStore's batches on a real three-node Redis Cluster: each command goes to the
// master serving its slot in one pipeline per node, a slot that moved is followed per
// command, and a node that is gone fails the batch with the node named. Where a
// command went is read from each node's INFO commandstats ("calls" for commands a node
// executed, "rejected_calls" for those it turned away with MOVED).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/serializer.h"
#include "redis_cluster.h"
#include "stores/redisc.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using testing::RedisCluster;

constexpr const char* kPrefix = "state";

RedisStoreOptions store_at(const RedisCluster& cluster, int node) {
  RedisStoreOptions options;
  options.host = cluster.host(node);
  options.port = cluster.port(node);
  options.prefix = kPrefix;
  options.serializer = json_serializer();
  return options;
}

// Store names whose keys the node serves, `count` of them.
std::vector<std::string> names_on(const RedisCluster& cluster, int node, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string stem = std::string(kPrefix) + ":rule:obj" + std::to_string(i) + "-";
    names.push_back(cluster.key_on(node, stem).substr(std::string(kPrefix).size() + 1));
  }
  return names;
}

std::string key_of(const std::string& name) { return std::string(kPrefix) + ":" + name; }

class RedisClusterBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = std::make_unique<RedisCluster>(); }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override {
    for (int i = 0; i < RedisCluster::kNodes; ++i) ASSERT_EQ(cluster_->cli(i, {"FLUSHALL"}), "OK");
    cluster_->reset_stats();
  }

  static long long total(const std::string& stat, const std::string& command) {
    long long sum = 0;
    for (int i = 0; i < RedisCluster::kNodes; ++i) {
      sum += stat == "calls" ? cluster_->calls(i, command) : cluster_->rejected_calls(i, command);
    }
    return sum;
  }

  static std::unique_ptr<RedisCluster> cluster_;
};

std::unique_ptr<RedisCluster> RedisClusterBatchTest::cluster_;

TEST_F(RedisClusterBatchTest, BatchAcrossEveryNodeSendsEachCommandStraightToItsMaster) {
  std::map<int, std::vector<std::string>> by_node;
  std::vector<std::string> names;
  for (int round = 0; round < 4; ++round) {  // the nodes' names interleaved
    for (int node = 0; node < RedisCluster::kNodes; ++node) {
      if (round == 0) by_node[node] = names_on(*cluster_, node, 4);
      names.push_back(by_node[node][round]);
    }
  }
  std::vector<BatchWrite> writes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    writes.push_back({names[i], Value{{"rc", i}}});
  }
  RedisStore store(store_at(*cluster_, 0));
  for (const BatchAnswer& answer : store.write_many(writes)) EXPECT_EQ(answer.value(), Value(true));
  names.push_back("rule:never-stored");
  const std::vector<BatchAnswer> read = store.get_many(names);

  for (int node = 0; node < RedisCluster::kNodes; ++node) {
    SCOPED_TRACE(node);
    EXPECT_EQ(cluster_->calls(node, "set"), 4);
    EXPECT_EQ(cluster_->rejected_calls(node, "set"), 0);
    EXPECT_EQ(cluster_->rejected_calls(node, "get"), 0);
    for (const std::string& name : by_node[node]) {
      EXPECT_EQ(cluster_->cli(node, {"EXISTS", key_of(name)}), "1") << name;
    }
  }
  EXPECT_EQ(total("calls", "get"), 13);
  EXPECT_EQ(total("calls", "cluster|slots"), 1) << "the masters are asked for once";

  ASSERT_EQ(read.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(read[i].value().dump(), store.get(names[i]).dump());
    EXPECT_EQ(read[i].stored(), store.exists(names[i]) == 1);
  }
  EXPECT_EQ(read[5].value(), (Value{{"rc", 5}}));
}

TEST_F(RedisClusterBatchTest, ErrorReplyOnOneNodeAnswersForItsNameOnly) {
  const std::vector<std::string> on1 = names_on(*cluster_, 1, 2);
  const std::vector<std::string> on2 = names_on(*cluster_, 2, 1);
  cluster_->cli(1, {"RPUSH", key_of(on1[0]), "x"});
  cluster_->cli(1, {"SET", key_of(on1[1]), "7"});
  cluster_->cli(2, {"SET", key_of(on2[0]), "8"});

  RedisStore store(store_at(*cluster_, 0));
  const std::vector<BatchAnswer> read = store.get_many({on1[0], on1[1], on2[0]});
  EXPECT_TRUE(read[0].failed());
  EXPECT_TRUE(read[0].stored());
  EXPECT_THROW(read[0].value(), StoreReplyError);
  EXPECT_EQ(read[1].value(), Value(7));
  EXPECT_EQ(read[2].value(), Value(8));
}

// The runs hash lives on one master: its HSET and HDEL go straight there, from a
// connection that points to another node, and HGETALL reads it back.
TEST_F(RedisClusterBatchTest, HashUpdateGoesStraightToTheMasterOfItsKey) {
  const int owner = cluster_->owner_of(key_of("runs"));
  RedisStore store(store_at(*cluster_, (owner + 1) % RedisCluster::kNodes));
  store.keys("rule");  // learns the masters, as the daemon's listings do
  store.update_hash("runs", {{"logquery:a", "1"}, {"logquery:b", "2"}}, {});
  store.update_hash("runs", {{"logquery:c", "3"}}, {"logquery:a"});
  EXPECT_EQ(cluster_->calls(owner, "hset"), 2);
  EXPECT_EQ(cluster_->calls(owner, "hdel"), 1);
  EXPECT_EQ(total("rejected_calls", "hset") + total("rejected_calls", "hdel"), 0);
  HashFields fields = store.hash_fields("runs");
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (HashFields{{"logquery:b", "2"}, {"logquery:c", "3"}}));
}

// Gives a slot to another master on every node, the way the end of a resharding does,
// and gives it back when the object goes. The slot must hold no keys either time.
class SlotHandover {
 public:
  SlotHandover(const RedisCluster& cluster, int slot, int from, int to)
      : cluster_(cluster), slot_(slot), from_(from) {
    assign(to);
  }
  ~SlotHandover() { assign(from_); }
  SlotHandover(const SlotHandover&) = delete;
  SlotHandover& operator=(const SlotHandover&) = delete;

 private:
  void assign(int node) const {
    const std::string id = cluster_.node_id(node);
    for (int i = 0; i < RedisCluster::kNodes; ++i) {
      cluster_.cli(i, {"CLUSTER", "SETSLOT", std::to_string(slot_), "NODE", id});
    }
  }

  const RedisCluster& cluster_;
  int slot_;
  int from_;
};

TEST_F(RedisClusterBatchTest, SlotMovedSinceTheMastersWereAskedIsFollowedPerCommand) {
  const std::vector<std::string> on0 = names_on(*cluster_, 0, 2);
  const std::vector<std::string> on2 = names_on(*cluster_, 2, 1);
  RedisStore store(store_at(*cluster_, 0));
  store.write_many({{on2[0], Value(1)}});  // the store now knows where the slots are

  const std::string moving = on0[0];
  ASSERT_NE(cluster_->slot_of(key_of(moving)), cluster_->slot_of(key_of(on0[1])));
  {
    const SlotHandover handover(*cluster_, cluster_->slot_of(key_of(moving)), 0, 1);
    cluster_->reset_stats();
    const std::vector<BatchAnswer> written =
        store.write_many({{on0[1], Value("stays")}, {moving, Value("moved")}, {on2[0], Value(2)}});
    for (const BatchAnswer& answer : written) EXPECT_EQ(answer.value(), Value(true));
    EXPECT_EQ(cluster_->rejected_calls(0, "set"), 1) << "the moved key was sent to node 0 first";
    EXPECT_EQ(cluster_->calls(0, "set"), 1);
    EXPECT_EQ(cluster_->calls(1, "set"), 1);
    EXPECT_EQ(cluster_->calls(2, "set"), 1);
    EXPECT_EQ(cluster_->cli(1, {"GET", key_of(moving)}), "\"moved\"");
    EXPECT_EQ(cluster_->cli(0, {"GET", key_of(on0[1])}), "\"stays\"");

    // The next batch asks for the masters again and goes straight to the new owner.
    cluster_->reset_stats();
    EXPECT_EQ(store.get_many({moving, on0[1]}).at(0).value(), Value("moved"));
    EXPECT_EQ(total("rejected_calls", "get"), 0);
    EXPECT_EQ(cluster_->calls(1, "get"), 1);
    EXPECT_EQ(total("calls", "cluster|slots"), 1);
    cluster_->cli(1, {"DEL", key_of(moving)});
  }
}

TEST(RedisClusterBatchNodeLossTest, NodeGoneFailsTheBatchNamingItAndOtherNodesStillAnswer) {
  RedisCluster cluster;
  const std::vector<std::string> on0 = names_on(cluster, 0, 1);
  const std::vector<std::string> on1 = names_on(cluster, 1, 1);
  const std::vector<std::string> on2 = names_on(cluster, 2, 1);
  RedisStore store(store_at(cluster, 0));
  store.write_many({{on0[0], Value(0)}, {on1[0], Value(1)}, {on2[0], Value(2)}});

  cluster.cli(1, {"SHUTDOWN", "NOSAVE"});
  try {
    store.get_many({on0[0], on1[0], on2[0]});
    ADD_FAILURE() << "a batch with a command for a node that is gone must fail";
  } catch (const StoreConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("Redis " + cluster.address(1) + ": "), std::string::npos)
        << e.what();
  }
  // Until the cluster gives up on the node, batches that do not need it are answered.
  const std::vector<BatchAnswer> read = store.get_many({on2[0], on0[0]});
  EXPECT_EQ(read.at(0).value(), Value(2));
  EXPECT_EQ(read.at(1).value(), Value(0));
}

// A read with kept values goes node after node (in the order of their first slots): a
// node that is gone fails only the names whose replies had not come, and the names
// served before it keep their values.
TEST(RedisClusterBatchNodeLossTest, NodeGoneKeepsTheRepliesThatCameBeforeItInAKeptValuesRead) {
  RedisCluster cluster;
  const std::vector<std::string> on0 = names_on(cluster, 0, 3);
  const std::vector<std::string> on1 = names_on(cluster, 1, 3);
  const std::vector<std::string> on2 = names_on(cluster, 2, 3);
  std::vector<std::string> names;
  std::vector<BatchWrite> writes;
  for (int i = 0; i < 3; ++i) {
    for (const auto* on : {&on2, &on1, &on0}) {
      names.push_back((*on)[i]);
      writes.push_back({(*on)[i], Value(i)});
    }
  }
  RedisStore store(store_at(cluster, 0));
  store.write_many(writes);
  DecodedValues decoded;
  ASSERT_EQ(store.get_many(names, decoded).size(), names.size());  // every node's link open

  cluster.cli(1, {"SHUTDOWN", "NOSAVE"});
  decoded.start_round();
  std::vector<BatchAnswer> answers;
  ASSERT_NO_THROW(answers = store.get_many(names, decoded));
  ASSERT_EQ(answers.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (cluster.owner_of(key_of(names[i])) == 0) {
      EXPECT_EQ(answers[i].value(), Value(static_cast<int>(i / 3)));
      continue;
    }
    // Node 1's and, as the batch stops at the failure, node 2's.
    try {
      answers[i].value();
      ADD_FAILURE() << "answered without its node";
    } catch (const StoreConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find("Redis " + cluster.address(1) + ": "), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace rookwatchd
