// RedisStore's batches (get_many, write_many) against a real redis-server: every answer
// must be what the single operation gives for the same name, errors included, and a
// lost connection must fail the batch the way it fails a single command.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/errors.h"
#include "common/serializer.h"
#include "redis_server.h"
#include "stores/key_value_store.h"
#include "stores/redisc.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

// An outcome as comparable text: the value dumped, or the error's type and message.
std::string outcome(const std::function<Value()>& operation) {
  try {
    return operation().dump();
  } catch (const Error& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}
std::string outcome(const BatchAnswer& answer) {
  return outcome([&] { return answer.value(); });
}

RedisStoreOptions options_for(const testing::RedisServer& server, std::string prefix = "store",
                              std::shared_ptr<const Serializer> serializer = nullptr) {
  RedisStoreOptions o;
  o.host = server.host();
  o.port = server.port();
  o.prefix = std::move(prefix);
  o.serializer = std::move(serializer);
  return o;
}

class RedisStoreBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_EQ(server_->cli({"FLUSHALL"}), "OK"); }

  static std::unique_ptr<testing::RedisServer> server_;
};

std::unique_ptr<testing::RedisServer> RedisStoreBatchTest::server_;

TEST_F(RedisStoreBatchTest, ReadsAnswerWhatSingleReadsAnswerNameByName) {
  for (const auto& serializer : {default_serializer(), json_serializer()}) {
    SCOPED_TRACE(serializer == json_serializer() ? "json" : "msgpack");
    ASSERT_EQ(server_->cli({"FLUSHALL"}), "OK");
    RedisStore store(options_for(*server_, "store", serializer));
    store.set("num", 1);
    store.set("rec", Value::parse(R"({"rc": 2, "t": 1.5, "l": [null, "é"]})"));
    server_->cli({"SET", "store:empty", ""});
    server_->cli({"RPUSH", "store:list", "a"});
    server_->cli({"SET", "store:junk", "{\xc1"});  // decodes in neither encoding

    const std::vector<std::string> names = {"num",  "missing", "empty", "list",
                                            "junk", "rec",     "num",   "list"};
    const std::vector<BatchAnswer> answers = store.get_many(names);
    ASSERT_EQ(answers.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(outcome(answers[i]), outcome([&] { return store.get(names[i]); }));
      EXPECT_EQ(answers[i].stored(), store.exists(names[i]) == 1);
    }
    EXPECT_TRUE(answers[3].failed());
    EXPECT_NE(outcome(answers[3]).find("GET: WRONGTYPE"), std::string::npos) << outcome(answers[3]);
    EXPECT_TRUE(answers[4].failed());
    // The failures were the names' own: the next batch is answered as usual.
    EXPECT_EQ(store.get_many({"num"}).at(0).value(), Value(1));
  }
}

// With kept values, every answer is still what a plain batch answers, round after round;
// only bytes that changed are decoded again, and a name no round reads any more is let go.
TEST_F(RedisStoreBatchTest, KeptValuesAnswerWhatPlainReadsAnswerAndFollowChangedBytes) {
  RedisStore store(options_for(*server_, "store", json_serializer()));
  server_->cli({"SET", "store:rule", R"({"enabled": 1, "query": "a"})"});
  server_->cli({"SET", "store:same", R"({"enabled": 1, "query": "a"})"});
  server_->cli({"SET", "store:empty", ""});
  server_->cli({"RPUSH", "store:list", "a"});
  server_->cli({"SET", "store:junk", "{not json"});
  server_->cli({"SET", "store:gone", "[1]"});
  const std::vector<std::string> names = {"rule", "missing", "empty", "list",
                                          "junk", "same",    "gone",  "rule"};
  DecodedValues decoded;
  std::vector<std::shared_ptr<const Value>> first(names.size());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      server_->cli({"SET", "store:rule", R"({"enabled": 0, "query": "a"})"});
      server_->cli({"SET", "store:junk", R"({"fixed": true})"});
    }
    decoded.start_round();
    std::vector<BatchAnswer> kept = store.get_many(names, decoded);
    const std::vector<BatchAnswer> plain = store.get_many(names);
    ASSERT_EQ(kept.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(outcome(kept[i]), outcome(plain[i]));
      EXPECT_EQ(kept[i].stored(), plain[i].stored());
      if (kept[i].failed()) continue;
      const std::shared_ptr<const Value> value = kept[i].share();
      if (round == 0) first[i] = value;
      // Unchanged bytes answer the very value decoded in the first round.
      const bool changed = round == 2 && (names[i] == "rule" || names[i] == "junk");
      if (!value->is_null() && first[i] && !changed) {
        EXPECT_EQ(value.get(), first[i].get());
      }
      if (changed && first[i]) {
        EXPECT_NE(value.get(), first[i].get());
      }
    }
    EXPECT_EQ(kept[0].share().get(), kept[7].share().get()) << "one name read twice";
  }
  EXPECT_EQ(outcome(store.get_many({"rule"}, decoded).at(0)), R"({"enabled":0,"query":"a"})");

  // "gone" is not read for a round, then forgotten at the next.
  EXPECT_EQ(decoded.size(), 4u);  // rule, same, gone, junk
  decoded.start_round();
  store.get_many({"rule", "same", "junk"}, decoded);
  EXPECT_EQ(decoded.size(), 4u);
  decoded.start_round();
  EXPECT_EQ(decoded.size(), 3u);
}

TEST_F(RedisStoreBatchTest, WritesInOrderLeaveWhatSingleWritesLeave) {
  const Value record = Value::parse(R"({"rc": 0, "track_start": 1700000000.25})");
  const std::vector<BatchWrite> writes = {
      {"a", Value(1)},        {"b", record},         {"a", std::nullopt},
      {"gone", std::nullopt}, {"a", Value("two")},   {"list", Value(3)},
      {"b", std::nullopt},    {"c", Value(nullptr)}, {"c", Value(4.0)},
  };
  RedisStore batched(options_for(*server_, "batch"));
  RedisStore single(options_for(*server_, "single"));
  for (const char* prefix : {"batch", "single"}) {
    server_->cli({"RPUSH", std::string(prefix) + ":list", "x"});  // SET replaces any type
  }

  const std::vector<BatchAnswer> answers = batched.write_many(writes);
  ASSERT_EQ(answers.size(), writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    const BatchWrite& w = writes[i];
    EXPECT_EQ(outcome(answers[i]), outcome([&] {
                return w.value ? Value(single.set(w.name, *w.value)) : Value(single.del(w.name));
              }));
  }
  for (const char* name : {"a", "b", "c", "gone", "list"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(batched.exists(name), single.exists(name));
    EXPECT_EQ(server_->cli({"GET", std::string("batch:") + name}),
              server_->cli({"GET", std::string("single:") + name}));
  }
  EXPECT_EQ(batched.get("a"), Value("two"));
  EXPECT_EQ(batched.get("c").dump(), "4.0");
}

TEST_F(RedisStoreBatchTest, BatchLongerThanOnePipelineKeepsItsOrder) {
  RedisStore store(options_for(*server_));
  const std::size_t count = 2 * RedisClusterWrapper::kMaxPipeline + 500;
  std::vector<BatchWrite> writes;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("obj:" + std::to_string(i));
    if (i % 7 != 0) writes.push_back({names.back(), Value(static_cast<long long>(i))});
  }
  // The first write of a name is overwritten by a later one in another pipeline.
  writes.push_back({"obj:1", Value("last")});
  for (const BatchAnswer& answer : store.write_many(writes)) EXPECT_EQ(answer.value(), Value(true));

  const std::vector<BatchAnswer> answers = store.get_many(names);
  ASSERT_EQ(answers.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const Value expected = i == 1 ? Value("last") : i % 7 == 0 ? Value() : Value(i);
    ASSERT_EQ(answers[i].value(), expected) << names[i];
    ASSERT_EQ(answers[i].stored(), i % 7 != 0) << names[i];
  }
  EXPECT_TRUE(store.get_many({}).empty());
  EXPECT_TRUE(store.write_many({}).empty());
}

// The tests that stop their server and connect again each have a loopback address of
// their own: on 127.0.0.1 another test's server could take the freed port meanwhile.
std::string lost_server_host(int n) { return testing::loopback_block() + std::to_string(n + 1); }

// Chunks are written ahead of the replies of the one before: a connection that breaks
// while the next chunk is already out repeats the chunk it broke on, on a new
// connection, and the batch goes on from there, every command answered once.
TEST(RedisStoreBatchConnectionTest, ConnectionLostMidBatchRepeatsItsChunkAndGoesOn) {
  testing::RedisServer server(lost_server_host(0));
  RedisClusterWrapper wrapper(RedisConnArgs{server.host(), server.port(), {}, {}});
  const std::string own_id = std::to_string(wrapper.command({"CLIENT", "ID"})->integer);
  const std::size_t chunk = RedisClusterWrapper::kMaxPipeline;
  const std::size_t count = 3 * chunk;
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<RedisClusterWrapper::Argv> commands;
  for (std::size_t i = 0; i < count; ++i) {
    // The second chunk opens by closing this very connection: the server answers the
    // kill and drops what follows it, while the third chunk may be on its way.
    if (i == chunk) {
      commands.push_back({"CLIENT", "KILL", "ID", own_id, "SKIPME", "no"});
    } else {
      commands.push_back({"INCR", keys[i]});
    }
  }
  const std::vector<RedisReply> replies = wrapper.pipeline(commands);
  ASSERT_EQ(replies.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(replies[i]) << i;
    if (i == chunk) continue;  // the repetition's kill names a connection that is gone
    ASSERT_EQ(replies[i]->type, REDIS_REPLY_INTEGER) << i;
    // The server ran nothing after the kill on the lost connection: every counter was
    // raised once, by the chunk's first try or by its repetition.
    ASSERT_EQ(replies[i]->integer, 1) << i;
  }
  EXPECT_EQ(server.cli({"DBSIZE"}), std::to_string(count - 1));
  for (const std::size_t i : {std::size_t{0}, chunk + 1, count - 1}) {
    EXPECT_EQ(server.cli({"GET", keys[i]}), "1") << i;
  }
  EXPECT_EQ(server.cli({"EXISTS", keys[chunk]}), "0");
  EXPECT_NE(wrapper.command({"CLIENT", "ID"})->integer, std::stoll(own_id));
}

TEST(RedisStoreBatchConnectionTest, LostServerFailsTheWholeBatchLikeASingleCommand) {
  testing::RedisServer server(lost_server_host(1));
  // Three stores with open connections, in the same state when the server goes.
  RedisStore store(options_for(server));
  RedisStore reader(options_for(server));
  RedisStore writer(options_for(server));
  store.set("kept", 1);
  reader.exists("kept");
  writer.exists("kept");

  server.stop();
  // Twice: first on the connection that broke, then with nothing to connect to.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string single = outcome([&] { return store.get("kept"); });
    EXPECT_NE(single.find("StoreConnectionError"), std::string::npos) << single;
    EXPECT_NE(single.find("Redis " + server.host() + ":" + std::to_string(server.port())),
              std::string::npos)
        << single;
    EXPECT_EQ(outcome([&] { return reader.get_many({"kept", "other"}).at(0).value(); }), single);
    EXPECT_EQ(outcome([&] {
                return writer.write_many({{"kept", Value(2)}}).at(0).value();
              }),
              single);
  }

  server.start();  // same address, empty data set
  const std::vector<BatchAnswer> written = store.write_many({{"a", Value(1)}, {"b", Value(2)}});
  EXPECT_EQ(written.at(1).value(), Value(true));
  EXPECT_EQ(server.cli({"DBSIZE"}), "2");

  // A connection the server closed between batches is replaced within the next batch,
  // which then answers in full.
  server.cli({"CLIENT", "KILL", "TYPE", "normal"});
  const std::vector<BatchAnswer> read = store.get_many({"a", "b", "kept"});
  EXPECT_EQ(read.at(0).value(), Value(1));
  EXPECT_EQ(read.at(1).value(), Value(2));
  EXPECT_FALSE(read.at(2).stored());
  server.cli({"CLIENT", "KILL", "TYPE", "normal"});
  EXPECT_EQ(store.write_many({{"a", std::nullopt}}).at(0).value(), Value(1));
  EXPECT_EQ(server.cli({"EXISTS", "store:a"}), "0");
}

// A read with kept values does not throw for a lost server: every name whose reply had
// not come answers the error a single read gives, and the server's return heals it.
TEST(RedisStoreBatchConnectionTest, LostServerFailsEveryUnansweredNameOfAKeptValuesRead) {
  testing::RedisServer server(lost_server_host(2));
  RedisStore store(options_for(server, "store", json_serializer()));
  store.write_many({{"a", Value(1)}, {"b", Value(2)}});
  DecodedValues decoded;
  ASSERT_EQ(store.get_many({"a", "b"}, decoded).at(1).value(), Value(2));

  server.stop();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::vector<BatchAnswer> answers;
    ASSERT_NO_THROW(answers = store.get_many({"a", "b", "c"}, decoded));
    ASSERT_EQ(answers.size(), 3u);
    for (const BatchAnswer& answer : answers) {
      EXPECT_TRUE(answer.failed());
      EXPECT_THROW(answer.value(), StoreConnectionError);
      EXPECT_NE(
          outcome(answer).find("Redis " + server.host() + ":" + std::to_string(server.port())),
          std::string::npos)
          << outcome(answer);
    }
  }
  server.start();
  store.set("a", 3);
  const std::vector<BatchAnswer> again = store.get_many({"a", "b"}, decoded);
  EXPECT_EQ(again.at(0).value(), Value(3));
  EXPECT_FALSE(again.at(1).stored());
}

}  // namespace
}  // namespace rookwatchd
