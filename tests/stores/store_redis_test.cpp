// RedisStore against a real redis-server on loopback. Redis contents are checked with
// redis-cli, so key layout and value encodings are what operators' tools see.
#include "stores/store_redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/outcome_times.h"
#include "common/serializer.h"
#include "redis_server.h"
#include "stores/redisc.h"
#include "stores/store_dictionary.h"

namespace rookwatchd {
namespace {

// Takes its vector by value, so the result of keys() can be passed straight in and sorted in
// place. Redis promises no order for the keys it lists, so results of more than one name are
// sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// dump() tells 1 from 1.0 and keeps key order, which nlohmann's == does not.
void expect_same(const Value& actual, const Value& expected) {
  EXPECT_EQ(actual.dump(), expected.dump());
}

// One server serves the whole suite and is emptied before each test, so tests share a process but
// no keys. Tests that stop, freeze or count on a server start one of their own instead. The fatal
// assertion in SetUp keeps a test body from running on leftovers when the flush fails.
class RedisStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_EQ(cli({"FLUSHALL"}), "OK"); }

  // Without a serializer the store is left to its default encoding, which is MessagePack; tests
  // that read or write JSON text through redis-cli pass json_serializer().
  static RedisStoreOptions options(std::string prefix,
                                   std::shared_ptr<const Serializer> serializer = nullptr) {
    RedisStoreOptions o;
    o.host = server_->host();
    o.port = server_->port();
    o.prefix = std::move(prefix);
    o.serializer = std::move(serializer);
    return o;
  }

  static std::string cli(const std::vector<std::string>& args) { return server_->cli(args); }

  // The stored bytes exactly as Redis holds them (redis-cli's output would lose a
  // trailing newline byte).
  static std::string raw_get(const std::string& key) {
    RedisConnArgs args;
    args.host = server_->host();
    args.port = server_->port();
    // A connection of its own, below the store, so that no serializer touches the bytes.
    RedisClusterWrapper conn(args);
    const RedisReply reply = conn.get(key);
    EXPECT_EQ(reply->type, REDIS_REPLY_STRING) << key;
    // The length is passed on because MessagePack may hold NUL bytes, at which a plain C string
    // would end. The expectation above is not fatal, so a reply of another type is reported and
    // then read as empty text instead of touching str.
    return reply->type == REDIS_REPLY_STRING ? std::string(reply->str, reply->len) : "";
  }

  static std::unique_ptr<testing::RedisServer> server_;
};

std::unique_ptr<testing::RedisServer> RedisStoreTest::server_;

TEST_F(RedisStoreTest, NameLivesUnderPrefixAndColon) {
  RedisStore store(options("checks", json_serializer()));
  ASSERT_TRUE(store.set("logquery:a", Value::parse(R"({"enabled": 1, "index": "logs-*"})")));
  EXPECT_EQ(cli({"GET", "checks:logquery:a"}), R"({"enabled": 1, "index": "logs-*"})");

  // A rule put in place by an operator is read back from the same layout.
  cli({"SET", "checks:logquery:b", R"({"enabled":1.0,"aggrs":[1,2]})"});
  // The operator's text is compact while the store writes a space after colons and commas; both
  // must parse. The 1.0 has to come back as a float, which the dump comparison would tell from 1.
  expect_same(store.get("logquery:b"), Value::parse(R"({"enabled": 1.0, "aggrs": [1, 2]})"));

  // Non-ASCII names are used as their UTF-8 bytes.
  store.set("logquery:größe", 1);
  EXPECT_EQ(cli({"EXISTS", "checks:logquery:größe"}), "1");
  // The three are a, b and größe: no operation left a helper key beside the values.
  EXPECT_EQ(cli({"DBSIZE"}), "3");
}

// The count is the number of colons plus one, empty parts included: "trailing:" has one colon and
// counts 2, "" has none and counts 1.
TEST_F(RedisStoreTest, PrefixLenCountsColonSeparatedParts) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"store", 1}, {"mon:checks", 2}, {"", 1}, {"a:b:c", 3}, {"trailing:", 2}};
  for (const auto& [prefix, expected] : cases) {
    RedisStore store(options(prefix));
    EXPECT_EQ(store.prefix_len(), expected) << '"' << prefix << '"';
    EXPECT_EQ(store.prefix(), prefix);
  }
}

// Of the six keys two qualify. "mon:checks:logquery" has nothing below the name, "logqueryx"
// merely starts with the same letters, and the others differ in name or prefix. What comes back
// has lost "mon:checks:" but keeps "logquery:", so it can be handed to get() as it is.
TEST_F(RedisStoreTest, KeysListsNamesNestedBelowTheGivenName) {
  for (const char* key :
       {"mon:checks:logquery:disk-full", "mon:checks:logquery:web:5xx", "mon:checks:logquery",
        "mon:checks:other:x", "other:checks:logquery:y", "mon:checks:logqueryx:z"}) {
    cli({"SET", key, "{}"});
  }
  RedisStore store(options("mon:checks", json_serializer()));
  EXPECT_EQ(sorted(store.keys("logquery")),
            (std::vector<std::string>{"logquery:disk-full", "logquery:web:5xx"}));
  EXPECT_EQ(store.keys("nothing-here"), std::vector<std::string>{});
}

TEST_F(RedisStoreTest, KeysListsEmptyLastPartButNotTheNameItself) {
  cli({"SET", "prefix:logquery:", "1"});
  cli({"SET", "prefix:logquery", "1"});
  RedisStore store(options("prefix", json_serializer()));
  // "prefix:logquery:" has an empty part after the colon and is still below the name; without the
  // prefix it reads "logquery:". The key without the last colon is the name itself and stays out.
  EXPECT_EQ(store.keys("logquery"), std::vector<std::string>{"logquery:"});
}

// The colon between prefix and name is written even when the prefix is empty, so "logquery:a" is
// stored as ":logquery:a". Dropping it would mix this store's keys with those that have no prefix
// at all.
TEST_F(RedisStoreTest, EmptyPrefixKeepsNamesUnderALeadingColon) {
  RedisStore store(options(""));
  store.set("logquery:a", 5);
  EXPECT_EQ(cli({"EXISTS", ":logquery:a"}), "1");
  cli({"SET", "logquery:b", "x"});  // no leading colon: not one of this store's keys
  EXPECT_EQ(store.keys("logquery"), std::vector<std::string>{"logquery:a"});
  expect_same(store.get("logquery:a"), 5);
}

TEST_F(RedisStoreTest, NamesFromKeysWorkWithEveryOperation) {
  RedisStore store(options("mon:state"));
  const std::map<std::string, Value> stored = {
      {"logquery:web:host-1:/var", Value::parse(R"({"state": 1, "t": 1.5})")},
      {"logquery:web:höst:", Value::array({1, 1.0})},
      {"logquery:web:deep:er:still", "text"},
  };
  for (const auto& [name, value] : stored) store.set(name, value);
  // Lies outside "logquery:web", so it must be missing from the listing and be the one key left at
  // the end, which shows that the deletions hit nothing else.
  store.set("other:x", 0);

  const auto names = store.keys("logquery:web");
  ASSERT_EQ(names.size(), stored.size());
  for (const auto& name : names) {
    // The names arrive in no set order, so each is looked up in the map. The check is fatal
    // because at() below would throw for an unknown name.
    ASSERT_TRUE(stored.count(name)) << name;
    expect_same(store.get(name), stored.at(name));
    EXPECT_EQ(store.exists(name), 1) << name;
    EXPECT_EQ(store.del(name), 1) << name;
    EXPECT_EQ(store.exists(name), 0) << name;
    EXPECT_TRUE(store.get(name).is_null()) << name;
  }
  EXPECT_EQ(cli({"DBSIZE"}), "1");
}

TEST_F(RedisStoreTest, MissingAndEmptyValuesReadAsNull) {
  // Written with redis-cli because neither encoding turns a value into zero bytes, so the store's
  // own set() could not produce this key.
  cli({"SET", "store:empty", ""});
  for (const auto& serializer : {json_serializer(), default_serializer()}) {
    RedisStore store(options("store", serializer));
    EXPECT_TRUE(store.get("missing").is_null());
    EXPECT_TRUE(store.get("empty").is_null());  // the serializer never sees ""
    EXPECT_EQ(store.exists("missing"), 0);
    EXPECT_EQ(store.del("missing"), 0);
  }
}

// TTL answers -1 for a key that exists without an expiry and -2 for a missing key, so each check
// also proves that the value was written.
TEST_F(RedisStoreTest, SetLeavesNoTimeToLive) {
  RedisStore store(options("store"));
  store.set("fresh", 1);
  EXPECT_EQ(cli({"TTL", "store:fresh"}), "-1");
  // Overwriting a key that had an expiry time clears it too.
  cli({"SET", "store:expiring", "x", "EX", "1000"});
  store.set("expiring", 2);
  EXPECT_EQ(cli({"TTL", "store:expiring"}), "-1");
}

TEST_F(RedisStoreTest, JsonSerializerStoresJsonText) {
  RedisStore store(options("checks", json_serializer()));
  const Value rule = Value::parse(R"({"msg": "über 😀", "ratio": 1.0, "warning": 5, "tags": []})");
  store.set("logquery:r", rule);
  // JSON text is stored as pure ASCII. A character beyond U+FFFF takes two escapes: U+1F600 less
  // 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d and lower ten bits 0x200 give de00.
  EXPECT_EQ(raw_get("checks:logquery:r"),
            R"({"msg": "\u00fcber \ud83d\ude00", "ratio": 1.0, "warning": 5, "tags": []})");
  expect_same(store.get("logquery:r"), rule);
}

TEST_F(RedisStoreTest, DefaultEncodingRoundTripsStateRecords) {
  RedisStore store(options("state"));
  // The two integers are the largest unsigned and the smallest signed 64-bit values, which a
  // detour through double or a single signed type would not carry both exactly. The whole-numbered
  // floats 1.0 and 1718000000.0 must not turn into integers.
  const Value record = Value::parse(R"({
      "id": "logquery:web:höst:obj", "track_start": 1718000000.25, "last_change": 1718000000.0,
      "last_touched": 1718000100.5, "state": 2,
      "data": {"rc": 2, "measure": 1.0, "rc_text": "zu viele Fehler — 7", "ok": true,
               "none": null, "big": 18446744073709551615, "neg": -9223372036854775808}})");
  store.set("logquery:web:höst:obj", record);
  expect_same(store.get("logquery:web:höst:obj"), record);
  // The stored bytes are plain MessagePack, readable without this program.
  expect_same(Value::from_msgpack(raw_get("state:logquery:web:höst:obj")), record);
}

// KEYS takes a glob pattern, so the store has to escape prefix and name before it adds its own
// wildcard. Each row stores the key that is meant and, beside it, keys that an unescaped pattern
// would match.
TEST_F(RedisStoreTest, GlobCharactersInPrefixOrNameMatchOnlyThemselves) {
  struct Case {
    const char* prefix;
    const char* name;
    std::vector<std::string> redis_keys;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a*", "n", {"a*:n:1", "ab:n:2", "axyz:n:3"}, {"n:1"}},
      {"a?", "n", {"a?:n:1", "ab:n:2"}, {"n:1"}},
      {"a[b]", "n", {"a[b]:n:1", "ab:n:2"}, {"n:1"}},
      {"a[", "n", {"a[:n:1", "ab:n:2"}, {"n:1"}},
      {"a\\b", "n", {"a\\b:n:1", "ab:n:2"}, {"n:1"}},
      {"s", "log*", {"s:log*:1", "s:logquery:2"}, {"log*:1"}},
      {"s", "q?", {"s:q?:1", "s:qx:2"}, {"q?:1"}},
      {"s", "[ab]", {"s:[ab]:1", "s:a:2", "s:b:3"}, {"[ab]:1"}},
      {"s", "x\\", {"s:x\\:1", "s:x:2"}, {"x\\:1"}},
  };
  for (const auto& c : cases) {
    // Rows reuse keys such as "ab:n:2", so each begins with an empty server.
    ASSERT_EQ(cli({"FLUSHALL"}), "OK");
    for (const auto& key : c.redis_keys) ASSERT_EQ(cli({"SET", key, "1"}), "OK") << key;
    RedisStore store(options(c.prefix, json_serializer()));
    EXPECT_EQ(sorted(store.keys(c.name)), c.expected)
        << "prefix \"" << c.prefix << "\" name \"" << c.name << '"';
  }
}

TEST_F(RedisStoreTest, ErrorReplyThrowsAndConnectionStaysUsable) {
  cli({"RPUSH", "store:list", "a"});
  RedisStore store(options("store"));
  try {
    store.get("list");
    FAIL() << "GET on a list must fail";
  } catch (const StoreReplyError& e) {
    EXPECT_NE(std::string(e.what()).find("WRONGTYPE"), std::string::npos) << e.what();
  }
  // An error reply ends one command, not the connection: the reply was read in full, so the next
  // command finds the stream in step.
  store.set("after", 1);
  expect_same(store.get("after"), 1);
}

// A hash's field names and values are data, stored as given (no serializer), whatever
// they hold; the in-memory store's hashes (KeyValueStore's own) answer the same.
TEST_F(RedisStoreTest, HashFieldsAreDataAndAHashWithoutFieldsIsNotStored) {
  // The names hold glob characters, a line break and a byte that is not valid UTF-8, and one value
  // is empty. A hash that passed through the serializer or a pattern could not return them
  // unchanged.
  const HashFields fields = {{"logquery:a*", "{\"outcome\": \"ok\"}"},
                             {"logquery:[x]?", "line\nbreak \xFF"},
                             {"a b \xC3\xBC", ""}};
  // Neither store is held to an order of fields, so both sides are sorted before comparing.
  const auto sorted_fields = [](HashFields f) {
    std::sort(f.begin(), f.end());
    return f;
  };
  RedisStore redis(options("st"));
  DictionaryStore memory("st");
  for (KeyValueStore* store : std::initializer_list<KeyValueStore*>{&redis, &memory}) {
    SCOPED_TRACE(store == &redis ? "RedisStore" : "DictionaryStore");
    EXPECT_TRUE(store->hash_fields("runs").empty());
    // Removing a field that is not there is no error, even while the hash is just being created.
    store->update_hash("runs", fields, {"not-there"});
    EXPECT_EQ(sorted_fields(store->hash_fields("runs")), sorted_fields(fields));
    // One call both replaces a field and removes another; the field it does not mention stays.
    store->update_hash("runs", {{"logquery:a*", "new"}}, {"logquery:[x]?"});
    EXPECT_EQ(sorted_fields(store->hash_fields("runs")),
              sorted_fields({{"logquery:a*", "new"}, {"a b \xC3\xBC", ""}}));
    // Taking away the last field takes away the hash itself. Redis does this on its own, and the
    // in-memory store has to match it, so exists() answers 0 for both.
    store->update_hash("runs", {}, {"logquery:a*", "a b \xC3\xBC"});
    EXPECT_EQ(store->exists("runs"), 0);
  }
  EXPECT_EQ(cli({"EXISTS", "st:runs"}), "0");
  redis.update_hash("runs", {{"k", "v v"}}, {});
  EXPECT_EQ(cli({"HGET", "st:runs", "k"}), "v v");

  // The same name now holds something other than a hash: a list in Redis, a plain value in memory.
  // Both stores must refuse with the same error type, and the list must be unchanged after the
  // refused update.
  cli({"RPUSH", "st:list", "a"});
  memory.set("list", Value::array({"a"}));
  for (KeyValueStore* store : std::initializer_list<KeyValueStore*>{&redis, &memory}) {
    EXPECT_THROW(store->hash_fields("list"), StoreReplyError);
    EXPECT_THROW(store->update_hash("list", {{"k", "v"}}, {}), StoreReplyError);
  }
  EXPECT_EQ(cli({"LRANGE", "st:list", "0", "-1"}), "a");
}

// An empty user name or password is the same as none, each judged by itself: "alice" with an empty
// password keeps the name and drops the password. No command is sent, so the server never sees
// these credentials.
TEST_F(RedisStoreTest, ConnArgsCarryCredentialsOnlyWhenGivenAndNotEmpty) {
  struct Case {
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool has_username;
    bool has_password;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {"", "", false, false},
      {"alice", "pw", true, true},
      {std::nullopt, "pw", false, true},
      {"alice", "", true, false},
  };
  for (const auto& c : cases) {
    RedisStoreOptions o = options("store");
    o.username = c.username;
    o.password = c.password;
    RedisStore store(o);
    const RedisConnArgs& args = store.conn_args();
    EXPECT_EQ(args.host, server_->host());
    EXPECT_EQ(args.port, server_->port());
    // The expected value for a dropped credential is an optional without a value; one holding an
    // empty string would compare unequal.
    const std::optional<std::string> absent;
    EXPECT_EQ(args.username, c.has_username ? c.username : absent)
        << c.username.value_or("<absent>");
    EXPECT_EQ(args.password, c.has_password ? c.password : absent)
        << c.password.value_or("<absent>");
  }
}

// Tests that build their options without a prefix rely on these defaults: they look for their keys
// under "store:" with redis-cli.
TEST(RedisStoreDefaultsTest, OptionDefaults) {
  const RedisStoreOptions o;
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.port, 6379);
  EXPECT_EQ(o.prefix, "store");
  EXPECT_FALSE(o.username.has_value());
  EXPECT_FALSE(o.password.has_value());
}

// --- servers of their own ------------------------------------------------------------

RedisStoreOptions options_for(const testing::RedisServer& server) {
  // The prefix keeps its default, so a name x is the key "store:x" on these servers.
  RedisStoreOptions o;
  o.host = server.host();
  o.port = server.port();
  return o;
}

TEST(RedisStoreConnectionTest, NothingListeningThrowsConnectionErrorAtFirstCommand) {
  // A port bound but not listening refuses connections, and no other test can take it
  // while this socket holds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind(). getsockname() then tells
  // which, in network byte order, hence the ntohs() below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  RedisStoreOptions o;
  o.host = "127.0.0.1";
  o.port = ntohs(addr.sin_port);
  RedisStore store(o);  // opening is deferred to the first command
  EXPECT_THROW(store.get("x"), StoreConnectionError);
  EXPECT_THROW(store.set("x", 1), StoreConnectionError);
  ::close(fd);
}

TEST(RedisStoreConnectionTest, StoreWorksAgainAfterServerRestart) {
  testing::RedisServer server;
  RedisStore store(options_for(server));
  store.set("before", 1);

  server.stop();
  // The first operation meets the connection that broke with the server, the later ones have
  // nothing to connect to. Both must surface as the same error type, whichever operation runs into
  // them.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"get", [&] { store.get("before"); }},  {"set", [&] { store.set("k", 1); }},
      {"exists", [&] { store.exists("k"); }}, {"del", [&] { store.del("k"); }},
      {"keys", [&] { store.keys("k"); }},
  };
  for (const auto& [label, op] : operations) {
    EXPECT_THROW(op(), StoreConnectionError) << label;
  }

  server.start();  // same address, empty data set
  // Null rather than an error: the store connected again by itself, and the restarted server has
  // lost the value.
  EXPECT_TRUE(store.get("before").is_null());
  store.set("after", Value::array({1, 2.5}));
  expect_same(store.get("after"), Value::array({1, 2.5}));
  EXPECT_EQ(server.cli({"EXISTS", "store:after"}), "1");
}

// Every connection made with the settings notes in their OutcomeTimes whether the store
// answered: an error reply is an answer, a refused connection or a lost batch a failure,
// and a failing streak lasts until the next answer.
TEST(RedisStoreConnectionTest, ConnectionsNoteWhetherTheStoreAnswered) {
  testing::RedisServer server;
  RedisStoreOptions o = options_for(server);
  o.outcomes = std::make_shared<OutcomeTimes>();
  const OutcomeTimes& times = *o.outcomes;
  RedisStore store(o);
  // Copying the options copies the shared pointer, so both stores write into one OutcomeTimes and
  // either can end a failing streak that the other began.
  RedisStore batches(o);  // a second connection notes into the same times
  server.cli({"HSET", "store:hash", "f", "v"});

  store.set("k", 1);
  OutcomeTimes::Snapshot s = times.snapshot();
  EXPECT_GT(s.last_answer, 0);
  EXPECT_EQ(s.last_failure, 0);
  EXPECT_THROW(store.get("hash"), StoreReplyError);  // WRONGTYPE: the store is up
  EXPECT_GE(times.snapshot().last_answer, s.last_answer);
  EXPECT_EQ(times.snapshot().failing_since, 0);

  server.stop();
  EXPECT_THROW(store.get("k"), StoreConnectionError);
  s = times.snapshot();
  EXPECT_GT(s.failing_since, 0);
  // The first failure opens the streak, so its start and the latest failure are the same moment.
  EXPECT_EQ(s.failing_since, s.last_failure);
  DecodedValues decoded;
  // This read reports the loss inside its answers instead of throwing, so the failure has to be
  // noted on that path too.
  const std::vector<BatchAnswer> lost = batches.get_many({"k", "j"}, decoded);  // does not throw
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_TRUE(lost[0].failed());
  EXPECT_THROW(batches.keys("k"), StoreConnectionError);
  const OutcomeTimes::Snapshot later = times.snapshot();
  EXPECT_GE(later.last_failure, s.last_failure);
  EXPECT_EQ(later.failing_since, s.failing_since);  // one streak since the first failure

  server.start();
  EXPECT_TRUE(batches.get_many({"k"}, decoded).at(0).value().is_null());
  EXPECT_EQ(times.snapshot().failing_since, 0);
  // Not strictly greater, since two notes close together may carry the same clock reading. The
  // same holds for the other comparisons of times here.
  EXPECT_GE(times.snapshot().last_answer, later.last_failure);
}

// One "field:value" of a redis-cli INFO section, as a number (0 when absent). For
// commandstats the field is "cmdstat_<command>" and the value its "calls=" count.
long long info_number(const testing::RedisServer& server, const std::vector<std::string>& auth,
                      const std::string& section, const std::string& field) {
  std::vector<std::string> args = auth;
  // The login options come first because redis-cli takes its options before the command words.
  args.insert(args.end(), {"INFO", section});
  std::istringstream in(server.cli(args));
  for (std::string line; std::getline(in, line);) {
    // INFO ends its lines with CR LF and getline() strips the LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The colon is part of the match, so a field does not match a longer one that starts the same
    // way, such as "cmdstat_keys" and "cmdstat_keysfoo".
    if (line.rfind(field + ":", 0) != 0) continue;
    std::string value = line.substr(field.size() + 1);
    // For "calls=3,usec=12" the comma is at index 7, so one character is taken from index 6: "3".
    if (value.rfind("calls=", 0) == 0) value = value.substr(6, value.find(',') - 6);
    return std::stoll(value);
  }
  // A command that was never called has no line in commandstats, so an absent field rightly counts
  // as 0.
  return 0;
}

long long command_calls(const testing::RedisServer& server, const std::string& command) {
  return info_number(server, {}, "commandstats", "cmdstat_" + command);
}

// How a connection the store holds goes away between two of its commands.
struct Disruption {
  const char* label;
  std::function<void(testing::RedisServer&)> apply;
  bool data_kept;
};

const Disruption kDisruptions[] = {
    {"restart",
     [](testing::RedisServer& s) {
       s.stop();
       s.start();
     },
     false},
    // The server closes every client connection and keeps its data.
    {"client_kill",
     [](testing::RedisServer& s) {
       s.cli({"CLIENT", "KILL", "TYPE", "normal"});
     },
     true},
};

// Every disruption is paired with every operation, each pair on a flushed server with a new store.
// The caller must not notice the loss: the command itself finds the connection gone and has to
// succeed on a new one.
TEST(RedisStoreConnectionTest, NextCommandAfterTheConnectionWentAwaySucceedsOnANewOne) {
  struct Op {
    const char* label;
    // Runs the operation and checks what it saw; `kept` tells whether the data set
    // survived.
    std::function<void(RedisStore&, testing::RedisServer&, bool kept)> run;
  };
  const Op ops[] = {
      {"get", [](RedisStore& st, testing::RedisServer&,
                 bool kept) { expect_same(st.get("n:a"), kept ? Value(1) : Value()); }},
      {"exists", [](RedisStore& st, testing::RedisServer&,
                    bool kept) { EXPECT_EQ(st.exists("n:a"), kept ? 1 : 0); }},
      {"del",
       [](RedisStore& st, testing::RedisServer& server, bool kept) {
         // The count is also a check on repetition: had the DEL run twice, the second run would
         // have answered 0 for the key the first one removed.
         EXPECT_EQ(st.del("n:a"), kept ? 1 : 0);
         EXPECT_EQ(server.cli({"EXISTS", "store:n:a"}), "0");
       }},
      {"keys",
       [](RedisStore& st, testing::RedisServer&, bool kept) {
         const std::vector<std::string> expected =
             kept ? std::vector<std::string>{"n:a", "n:b"} : std::vector<std::string>{};
         EXPECT_EQ(sorted(st.keys("n")), expected);
       }},
      {"set",
       [](RedisStore& st, testing::RedisServer& server, bool kept) {
         EXPECT_TRUE(st.set("n:c", 3));
         // MessagePack writes an integer from 0 to 127 as that single byte, so 3 is stored as the
         // byte 0x03.
         EXPECT_EQ(server.cli({"GET", "store:n:c"}), "\x03");
         // n:a, n:b and n:c when the data survived, otherwise n:c alone.
         EXPECT_EQ(server.cli({"DBSIZE"}), kept ? "3" : "1");
       }},
  };
  testing::RedisServer server;
  for (const Disruption& disruption : kDisruptions) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(disruption.label) + " then " + op.label);
      ASSERT_EQ(server.cli({"FLUSHALL"}), "OK");
      RedisStore store(options_for(server));
      store.set("n:a", 1);  // the connection is open from here on
      store.set("n:b", 2);
      disruption.apply(server);
      // Caught here so that one failing pair is reported under its trace and the remaining pairs
      // still run.
      try {
        op.run(store, server, disruption.data_kept);
      } catch (const Error& e) {
        ADD_FAILURE() << "the command after the connection went away failed: " << e.what();
      }
    }
  }
}

TEST(RedisStoreConnectionTest, KeysOnASingleServerSendOneKeysPerCallAndAskForAClusterOnce) {
  testing::RedisServer server;
  server.cli({"SET", "store:logquery:a", "1"});
  RedisStore store(options_for(server));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(store.keys("logquery"), std::vector<std::string>{"logquery:a"});
  EXPECT_EQ(command_calls(server, "keys"), 3);
  // The first keys() call asks whether the server is a cluster and the answer is kept for the life
  // of the connection; asking each time would count 3 here.
  EXPECT_EQ(command_calls(server, "cluster|slots"), 1);

  // A new connection (the server restarted) is asked once more.
  server.stop();
  server.start();
  server.cli({"SET", "store:logquery:b", "1"});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(store.keys("logquery"), std::vector<std::string>{"logquery:b"});
  // The counters began again at 0 with the new process, so these are the calls since the restart:
  // two listings and one cluster question, not five and two.
  EXPECT_EQ(command_calls(server, "keys"), 2);
  EXPECT_EQ(command_calls(server, "cluster|slots"), 1);
}

TEST(RedisStoreConnectionTest, FrozenServerFailsTheCommandOnceAndWorksAfterThaw) {
  const std::string password = "pw-Zq81-secret";
  testing::RedisServer server(
      "127.0.0.1", 0,
      std::vector<std::string>{"--user", "alice", "on", ">" + password, "~*", "+@all"});
  const std::vector<std::string> auth = {"--user", "alice", "--pass", password,
                                         "--no-auth-warning"};
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  RedisConnArgs args;
  args.host = server.host();
  args.port = server.port();
  args.username = "alice";
  args.password = password;
  RedisClusterWrapper conn(args);
  ASSERT_EQ(conn.command({"INCR", "n"})->integer, 1);

  // Taken before the freeze, and already including the connection of the redis-cli that asks. The
  // later reading therefore grows by one for its own redis-cli and by one for each connection the
  // wrapper opened in between.
  const long long connections = info_number(server, auth, "stats", "total_connections_received");
  server.freeze();
  // Generous: the bound is the command time-out; the test only proves it does not hang.
  auto frozen = std::async(std::launch::async, [&]() -> std::string {
    try {
      conn.command({"INCR", "n"});
      return "no failure";
    } catch (const StoreConnectionError& e) {
      return e.what();
    }
  });
  const bool ended = frozen.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The thaw comes before the assertion: the future's destructor waits for its task, so leaving
  // the test with the server still frozen could block there.
  server.thaw();
  ASSERT_TRUE(ended) << "the command waits on a frozen server";
  const std::string message = frozen.get();
  EXPECT_EQ(message, "Redis " + endpoint + ": no reply within 10 s");
  EXPECT_EQ(message.find(password), std::string::npos) << message;

  // The timed-out INCR waited in the server's socket and ran at the thaw; a repetition
  // would have opened a second connection (AUTH waited in its backlog).
  EXPECT_EQ(conn.command({"INCR", "n"})->integer, 3);
  EXPECT_EQ(info_number(server, auth, "stats", "total_connections_received"), connections + 2)
      << "one new connection for the INCR after the thaw, one for this redis-cli";
}

// The two AUTH forms against a server with a password for the default user and an ACL
// user: the right credentials work; wrong ones fail at the first command with a message
// naming the user (or the default user), never the password, and nothing is written.
struct LoginCase {
  const char* label;
  std::optional<std::string> username;
  std::string password;
  std::string failure;  // empty: the login works
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a case, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.label; }

class RedisStoreLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(RedisStoreLogin, WorksOrNamesTheUserButNeverThePassword) {
  const LoginCase& c = GetParam();
  testing::RedisServer server("127.0.0.1", 0,
                              {"--requirepass", "default-pw-71", "--user", "rw-user", "on",
                               ">user-pw-38", "~st:*", "+get", "+set", "+exists"});
  RedisStoreOptions o = options_for(server);
  // Has to match the "~st:*" rule above: the ACL user may touch no other keys, so the default
  // prefix would be refused even after a correct login.
  o.prefix = "st";
  o.username = c.username;
  o.password = c.password;
  RedisStore store(o);
  if (c.failure.empty()) {
    EXPECT_TRUE(store.set("k", 7));
    EXPECT_EQ(store.get("k"), 7);
    return;
  }
  try {
    store.set("k", 7);
    FAIL() << "logged in";
  } catch (const StoreConnectionError& e) {
    const std::string message = e.what();
    // Compared whole, so the message must carry the endpoint, the user and the server's own
    // reason, and nothing more.
    EXPECT_EQ(message, "Redis 127.0.0.1:" + std::to_string(server.port()) + ": " + c.failure);
    EXPECT_EQ(message.find(c.password), std::string::npos) << message;
  }
  // Asked as the default user, whose password is right in this command, so the answer does not
  // depend on the login under test.
  EXPECT_EQ(server.cli({"--no-auth-warning", "-a", "default-pw-71", "EXISTS", "st:k"}), "0");
}

// Each failing row is wrong in one point: a password off by a character, or an unknown name with a
// password that is valid for rw-user. The server's reason is the same in both, so the user named
// in the message has to come from the client side.
INSTANTIATE_TEST_SUITE_P(
    Table, RedisStoreLogin,
    ::testing::Values(
        LoginCase{"acl_user", "rw-user", "user-pw-38", ""},
        LoginCase{"password_only", std::nullopt, "default-pw-71", ""},
        LoginCase{"acl_user_wrong_password", "rw-user", "user-pw-38x",
                  "authentication as user 'rw-user' failed: WRONGPASS invalid username-password "
                  "pair or user is disabled."},
        LoginCase{"unknown_user", "nobody", "user-pw-38",
                  "authentication as user 'nobody' failed: WRONGPASS invalid username-password "
                  "pair or user is disabled."},
        LoginCase{"password_only_wrong", std::nullopt, "default-pw-72",
                  "authentication as the default user failed: WRONGPASS invalid "
                  "username-password pair or user is disabled."}));

TEST(RedisStoreConnectionTest, ConnectionErrorsNameTheEndpointAndTheCauseButNoCredentials) {
  const std::string password = "pw-Zq81-secret";
  testing::RedisServer server("127.0.0.1", 0, {"--requirepass", password});
  const std::string endpoint = "Redis 127.0.0.1:" + std::to_string(server.port()) + ": ";
  RedisStoreOptions o = options_for(server);
  o.password = password;
  RedisStore store(o);
  store.set("k", 1);
  server.stop();
  auto failure_of = [&](const char* label) -> std::string {
    try {
      store.get("k");
    } catch (const StoreConnectionError& e) {
      return e.what();
    }
    // Reached when get() returned although the server is down; the empty text then fails the
    // comparison in the caller as well.
    ADD_FAILURE() << label << ": no failure";
    return "";
  };
  // The open connection breaks; its repetition finds nothing listening. Then a fresh
  // connect is refused and not repeated.
  for (const auto& [label, expected] : std::vector<std::pair<const char*, std::string>>{
           {"broken", endpoint + "Server closed the connection; on a new connection: "
                                 "Connection refused"},
           {"refused", endpoint + "Connection refused"}}) {
    const std::string message = failure_of(label);
    EXPECT_EQ(message, expected) << label;
    EXPECT_EQ(message.find(password), std::string::npos) << message;
  }
  server.start();
  // The store logs in again on its new connection with the password it was given; the value is
  // null because the restart emptied the data set.
  expect_same(store.get("k"), Value());
}

// Unlike RedisStoreTest this fixture does not flush between tests, so a key may be left from an
// earlier one. Tests here write a key before they read it back, or expect the read to be refused.
class RedisStoreAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::RedisServer>(
        "127.0.0.1", 0,
        std::vector<std::string>{"--requirepass", "s3cret", "--user", "alice", "on", ">alice-pw",
                                 "~*", "+@all"});
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::unique_ptr<testing::RedisServer> server_;
};

std::unique_ptr<testing::RedisServer> RedisStoreAuthTest::server_;

TEST_F(RedisStoreAuthTest, PasswordAloneAuthenticatesTheDefaultUser) {
  RedisStoreOptions o = options_for(*server_);
  o.password = "s3cret";
  RedisStore store(o);
  store.set("k", "v");
  expect_same(store.get("k"), "v");
}

TEST_F(RedisStoreAuthTest, UserNameAndPasswordAuthenticateThatUser) {
  RedisStoreOptions o = options_for(*server_);
  o.username = "alice";
  o.password = "alice-pw";
  RedisStore store(o);
  store.set("k", 7);
  expect_same(store.get("k"), 7);
  EXPECT_EQ(server_->cli({"--user", "alice", "--pass", "alice-pw", "--no-auth-warning", "EXISTS",
                          "store:k"}),
            "1");
}

TEST_F(RedisStoreAuthTest, NoPasswordIsRefusedByTheServer) {
  RedisStoreOptions o = options_for(*server_);
  o.password = "";  // empty means not given
  RedisStore store(o);
  try {
    store.get("k");
    FAIL() << "server requires a password";
  } catch (const StoreReplyError& e) {
    EXPECT_NE(std::string(e.what()).find("NOAUTH"), std::string::npos) << e.what();
  }
}

TEST_F(RedisStoreAuthTest, WrongCredentialsFailWithoutEchoingThePassword) {
  struct Case {
    std::optional<std::string> username;
    std::string password;
  };
  const Case cases[] = {
      {std::nullopt, "not-the-pw"},
      {"bob", "alice-pw"},
      // The default user's password: accepted only if the user name were dropped.
      {"alice", "s3cret"},
  };
  for (const auto& c : cases) {
    RedisStoreOptions o = options_for(*server_);
    o.username = c.username;
    o.password = c.password;
    RedisStore store(o);
    try {
      store.get("k");
      // Not fatal, so the remaining credentials are still tried after one is accepted.
      ADD_FAILURE() << "accepted " << c.username.value_or("<default>") << "/" << c.password;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace rookwatchd
