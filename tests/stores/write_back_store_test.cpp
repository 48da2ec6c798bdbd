// WriteBackStore over a real redis-server: reads answer what the store beneath would
// answer had the held writes reached it, a loaded batch costs one round trip and the
// reads after it none, and a flush that fails names every owner of every failed name.
#include "stores/write_back_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/errors.h"
#include "redis_server.h"
#include "stores/store_dictionary.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

std::string outcome(const std::function<Value()>& operation) {
  try {
    return operation().dump();
  } catch (const Error& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

// Counts the calls that reach the store beneath: one per round trip for RedisStore.
class CountingStore final : public KeyValueStore {
 public:
  explicit CountingStore(KeyValueStore& base) : KeyValueStore(base.prefix()), base_(base) {}
  bool set(std::string_view n, const Value& v) override { return ++calls, base_.set(n, v); }
  Value get(std::string_view n) override { return ++calls, base_.get(n); }
  long long exists(std::string_view n) override { return ++calls, base_.exists(n); }
  long long del(std::string_view n) override { return ++calls, base_.del(n); }
  std::vector<std::string> keys(std::string_view n) override { return ++calls, base_.keys(n); }
  using KeyValueStore::get_many;
  std::vector<BatchAnswer> get_many(const std::vector<std::string>& names) override {
    ++calls;
    last_batch = names.size();
    return base_.get_many(names);
  }
  std::vector<BatchAnswer> write_many(const std::vector<BatchWrite>& writes) override {
    ++calls;
    last_batch = writes.size();
    return base_.write_many(writes);
  }
  int calls = 0;
  std::size_t last_batch = 0;

 private:
  KeyValueStore& base_;
};

class WriteBackStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) server_ = std::make_unique<testing::RedisServer>();
    ASSERT_EQ(server_->cli({"FLUSHALL"}), "OK");
    RedisStoreOptions o;
    o.host = server_->host();
    o.port = server_->port();
    o.prefix = "state";
    redis_ = std::make_unique<RedisStore>(o);
  }

  static std::unique_ptr<testing::RedisServer> server_;
  std::unique_ptr<RedisStore> redis_;
};

std::unique_ptr<testing::RedisServer> WriteBackStoreTest::server_;

TEST_F(WriteBackStoreTest, AnswersWhatTheStoreWouldAnswerWithTheWritesApplied) {
  redis_->set("kept", Value::parse(R"({"rc": 1})"));
  redis_->set("dropped", 7);
  redis_->set("rewritten", "old");
  server_->cli({"RPUSH", "state:list", "x"});
  CountingStore counting(*redis_);
  WriteBackStore store(counting);

  store.load({"kept", "dropped", "rewritten", "list", "never", "kept"});
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(counting.last_batch, 5u) << "a name loaded twice is read once";

  EXPECT_EQ(store.del("dropped"), 1);
  EXPECT_EQ(store.del("never"), 0);
  store.set("rewritten", "new");
  store.set("fresh", 3);  // neither loaded nor read: nothing to read for a write
  EXPECT_EQ(counting.calls, 1) << "reads and writes of loaded names stay here";

  struct Expected {
    const char* name;
    long long exists;
    std::string get;  // a prefix of the outcome for errors
  };
  for (const Expected& e : std::vector<Expected>{{"kept", 1, R"({"rc":1})"},
                                                 {"dropped", 0, "null"},
                                                 {"rewritten", 1, R"("new")"},
                                                 {"never", 0, "null"},
                                                 {"fresh", 1, "3"},
                                                 {"list", 1, "N10rookwatchd15StoreReplyError"}}) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(store.exists(e.name), e.exists);
    EXPECT_EQ(outcome([&] { return store.get(e.name); }).rfind(e.get, 0), 0u)
        << outcome([&] { return store.get(e.name); });
  }
  EXPECT_EQ(counting.calls, 1);
  // A name not loaded is read once, then held.
  redis_->set("late", 5);
  EXPECT_EQ(store.get("late"), Value(5));
  EXPECT_EQ(store.exists("late"), 1);
  EXPECT_EQ(counting.calls, 2);
  // Nothing reached the server before the flush.
  EXPECT_EQ(server_->cli({"EXISTS", "state:fresh"}), "0");
  EXPECT_EQ(server_->cli({"EXISTS", "state:dropped"}), "1");

  EXPECT_TRUE(store.flush().empty());
  EXPECT_EQ(counting.calls, 3);
  EXPECT_EQ(counting.last_batch, 4u) << "dropped, never, rewritten, fresh: each once";
  EXPECT_EQ(redis_->get("rewritten"), Value("new"));
  EXPECT_EQ(redis_->get("fresh"), Value(3));
  EXPECT_EQ(redis_->exists("dropped"), 0);
  EXPECT_EQ(redis_->get("kept"), Value::parse(R"({"rc": 1})"));
  EXPECT_EQ(server_->cli({"TYPE", "state:list"}), "list") << "only written names are written";
  // After a flush the store reads afresh.
  redis_->set("kept", 9);
  EXPECT_EQ(store.get("kept"), Value(9));
}

TEST_F(WriteBackStoreTest, FailedFlushNamesEveryOwnerOfEveryFailedName) {
  WriteBackStore store(*redis_);
  store.set_owner(0);
  store.set("a", 1);
  store.set_owner(1);
  store.set("b", 2);
  store.set("a", 3);
  store.set_owner(2);
  store.set("c", 4);

  // A full server refuses every write with an error reply of its own.
  ASSERT_EQ(server_->cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(server_->cli({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  std::vector<FailedWrite> failed = store.flush();
  ASSERT_EQ(server_->cli({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].name, "a");
  EXPECT_EQ(failed[0].owners, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(failed[1].owners, (std::vector<std::size_t>{1}));
  EXPECT_EQ(failed[2].owners, (std::vector<std::size_t>{2}));
  EXPECT_NE(outcome([&]() -> Value { std::rethrow_exception(failed[0].error); }).find("OOM"),
            std::string::npos);
  EXPECT_EQ(store.pending_writes(), 0u);

  // A server that went away fails every written name with the connection's error.
  store.set_owner(5);
  store.set("d", 1);
  store.del("e");
  server_->stop();
  failed = store.flush();
  server_->start();
  ASSERT_EQ(failed.size(), 2u);
  for (const FailedWrite& f : failed) {
    EXPECT_EQ(f.owners, (std::vector<std::size_t>{5}));
    EXPECT_THROW(std::rethrow_exception(f.error), StoreConnectionError);
  }
}

// modify() and set_moved() held here answer and store what the store beneath does with
// its own (get, then set): for a name loaded or not, stored or not, unreadable or of
// another type, and for a change that refuses the value.
TEST_F(WriteBackStoreTest, ModifyAndSetMovedAnswerAsTheStoreBeneath) {
  const auto seed = [this] {
    ASSERT_EQ(server_->cli({"FLUSHALL"}), "OK");
    redis_->set("loaded", Value::parse(R"({"n": 1, "keep": [true]})"));
    redis_->set("unloaded", Value::parse(R"({"n": 5})"));
    server_->cli({"SET", "state:garbage", std::string(1, '\xc1')});
    server_->cli({"RPUSH", "state:list", "x"});
  };
  struct Case {
    const char* name;
    bool refuse;  // the change throws before it alters anything
  };
  const Case cases[] = {{"loaded", false},  {"missing", false}, {"unloaded", false},
                        {"garbage", false}, {"list", false},    {"loaded", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.refuse ? " refused" : ""));
    const auto change = [&c](Value& v) {
      if (c.refuse) throw Error("refused");
      v["n"] = v.is_object() ? v.value("n", 0) + 1 : 1;
    };
    const auto modified = [&](KeyValueStore& kv) {
      return outcome([&] {
        kv.modify(c.name, change);
        return Value("done");
      });
    };
    seed();
    const std::string direct = modified(*redis_);
    const std::string direct_after = outcome([&] { return redis_->get(c.name); });

    seed();
    CountingStore counting(*redis_);
    WriteBackStore store(counting);
    store.load({"loaded", "missing", "list", "garbage"});
    const int calls = counting.calls;
    const std::string held = modified(store);
    EXPECT_EQ(held, direct);
    EXPECT_EQ(outcome([&] { return store.get(c.name); }), direct_after) << "read back here";
    const bool wrote = held == Value("done").dump();
    EXPECT_EQ(store.pending_writes(), wrote ? 1u : 0u);
    EXPECT_EQ(counting.calls - calls, c.name == std::string("unloaded") ? 1 : 0)
        << "a loaded name is changed where it is held";
    EXPECT_TRUE(store.flush().empty());
    EXPECT_EQ(outcome([&] { return redis_->get(c.name); }), direct_after) << "after the flush";
  }

  // set_moved: the value is taken over, held until the flush, charged to the owner.
  WriteBackStore store(*redis_);
  store.set_owner(7);
  Value moved = Value::parse(R"({"big": [1, 2, 3]})");
  EXPECT_TRUE(store.set_moved("moved", std::move(moved)));
  EXPECT_EQ(store.get("moved"), Value::parse(R"({"big": [1, 2, 3]})"));
  EXPECT_EQ(server_->cli({"EXISTS", "state:moved"}), "0");
  ASSERT_EQ(server_->cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(server_->cli({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  const std::vector<FailedWrite> failed = store.flush();
  ASSERT_EQ(server_->cli({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].owners, (std::vector<std::size_t>{7}));
}

TEST_F(WriteBackStoreTest, KeepsTheErrorsOfAnInMemoryStore) {
  DictionaryStore dictionary;
  dictionary.set("held", 1);
  WriteBackStore store(dictionary);
  store.load({"held", "absent"});
  EXPECT_EQ(store.exists("absent"), 0);
  EXPECT_THROW(store.get("absent"), NotFoundError);
  store.set("absent", 2);
  EXPECT_EQ(store.get("absent"), Value(2));
  EXPECT_TRUE(store.flush().empty());
  EXPECT_EQ(dictionary.get("absent"), Value(2));
}

}  // namespace
}  // namespace rookwatchd
