/*
 * Checks a state tracker's records, durations and errors by running the same test bodies over an
 * in-memory store and a live Redis server. The Tracker fixture gives a test an emptied server, a
 * new tracker and a clock that stands still until the test moves now_. Some tests go around the
 * tracker, through impl() or raw server commands, to plant records it would not write itself, and
 * then look at what it answers. Further tests build their own trackers; one of them runs the same
 * operations directly and through a write-back store and expects equal answers, errors and stored
 * records.
 */
#include "statetracker/state_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/serializer.h"
#include "redis_server.h"
#include "stores/store_dictionary.h"
#include "stores/store_redis.h"
#include "stores/write_back_store.h"

namespace rookwatchd {
namespace {

// The same behaviour over the in-memory store and over a real Redis.
enum class Backend { kDictionary, kRedis };

// The parameter decides only which store SetUp builds. Test bodies ask for it again just where
// they need raw Redis commands, which mean nothing to the in-memory store.
class Tracker : public ::testing::TestWithParam<Backend> {
 protected:
  // Started once and shared by the whole suite, so data left by one test would reach the next if
  // SetUp did not flush it.
  static void SetUpTestSuite() { redis_ = new testing::RedisServer("127.0.0.1"); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    redis_->cli({"FLUSHALL"});
    std::unique_ptr<KeyValueStore> store;
    if (GetParam() == Backend::kRedis) {
      RedisStoreOptions options;
      options.host = redis_->host();
      options.port = redis_->port();
      // Raw commands in the tests rely on this prefix: the record for id "o" is the Redis key
      // "state:o".
      options.prefix = "state";
      store = std::make_unique<RedisStore>(options);
    } else {
      store = std::make_unique<DictionaryStore>("state");
    }
    // The clock captures the fixture and reads now_ at the time of the call, so assigning now_
    // later moves the time for a tracker that already exists.
    tracker_ = std::make_unique<StateTracker>(std::move(store), [this] { return now_; });
  }

  double now_ = 1000.0;
  // Owns the store it was given; tests reach that store through impl().
  std::unique_ptr<StateTracker> tracker_;
  static testing::RedisServer* redis_;
};

testing::RedisServer* Tracker::redis_ = nullptr;

const Value kResult =
    Value::parse(R"({"alert_hostname": "web01", "alert_object": "http", "rc": 1})");

TEST_P(Tracker, AddWritesTheWholeRecordInOrder) {
  tracker_->add("logquery:a:web01:http", 1, kResult);
  // Read from the store rather than the tracker, and compared as dumped text, so the order of the
  // entries and 1000.0 as opposed to 1000 count too.
  const Value stored = tracker_->impl().get("logquery:a:web01:http");
  EXPECT_EQ(
      stored.dump(),
      R"({"id":"logquery:a:web01:http","track_start":1000.0,"last_change":1000.0,)"
      R"("last_touched":1000.0,"state":1,"data":{"alert_hostname":"web01","alert_object":"http","rc":1}})");
  // Leaving out the data still gives a record whose data reads as null, not an error.
  tracker_->add("no-data", 0);
  EXPECT_TRUE(tracker_->get_data("no-data").is_null());
}

TEST_P(Tracker, UpdateWithTheSameStateOnlyTouches) {
  tracker_->add("o", 1, kResult);
  now_ = 1010.5;
  // False means the state did not change. The new data is dropped in that case, which the
  // comparison with kResult below confirms.
  EXPECT_FALSE(tracker_->update("o", 1, Value::parse(R"({"other": true})")));
  const Value stored = tracker_->impl().get("o");
  EXPECT_EQ(stored["last_touched"], 1010.5);
  EXPECT_EQ(stored["last_change"], 1000.0);
  EXPECT_EQ(stored["data"], kResult);
  // The two durations start from different times: the touch at 1010.5 gives 0, while the last
  // change at 1000 gives 10.5.
  EXPECT_DOUBLE_EQ(tracker_->last_touched_duration("o"), 0.0);
  EXPECT_DOUBLE_EQ(tracker_->current_duration("o"), 10.5);
}

TEST_P(Tracker, UpdateWithANewStateRenewsChangeStateAndData) {
  tracker_->add("o", 1, kResult);
  now_ = 1020.0;
  const Value newer = Value::parse(R"({"rc": 2})");
  // Going from 1 to 2 is a change, so last_change moves to 1020 and the duration of the state
  // starts again at 0.
  EXPECT_TRUE(tracker_->update("o", 2, newer));
  EXPECT_EQ(tracker_->current_state("o"), 2);
  EXPECT_EQ(tracker_->get_data("o"), newer);
  EXPECT_DOUBLE_EQ(tracker_->current_duration("o"), 0.0);

  // A change without data keeps the data; data given as null replaces it.
  EXPECT_TRUE(tracker_->update("o", 0));
  EXPECT_EQ(tracker_->get_data("o"), newer);
  EXPECT_TRUE(tracker_->update("o", 1, Value()));
  EXPECT_TRUE(tracker_->get_data("o").is_null());
}

TEST_P(Tracker, SetDataKeepsTimesAndState) {
  tracker_->add("o", 2, kResult);
  // The clock moves far ahead so that a set_data that touched the record would show up as 2000 in
  // last_touched.
  now_ = 2000.0;
  tracker_->set_data("o", Value::parse(R"([1, 2])"));
  const Value stored = tracker_->impl().get("o");
  EXPECT_EQ(stored["data"].dump(), "[1,2]");
  EXPECT_EQ(stored["last_touched"], 1000.0);
  EXPECT_EQ(stored["state"], 2);
}

TEST_P(Tracker, FailuresCarryTheirFixedTexts) {
  // The calls that need an existing record, with an id that was never added. Writing calls are
  // among them: update and set_data must refuse and not create the record.
  const std::function<void()> untracked[] = {
      [&] { tracker_->current_state("x"); },
      [&] { tracker_->current_duration("x"); },
      [&] { tracker_->last_touched_duration("x"); },
      [&] { tracker_->get_data("x"); },
      [&] { tracker_->set_data("x", 1); },
      [&] { tracker_->update("x", 1); },
      [&] { tracker_->remove("x"); },
  };
  for (const auto& call : untracked) {
    try {
      call();
      // Reached only if the call returned normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const NotTrackedError& e) {
      EXPECT_STREQ(e.what(), "That object id is not being tracked");
    }
  }
  EXPECT_FALSE(tracker_->exists("x"));
  EXPECT_FALSE(tracker_->impl().exists("x"));  // nothing was written

  tracker_->add("o", 1, kResult);
  // A second add that overwrote the record would leave 5000 in track_start, so the check for 1000
  // below proves the first record survived the refusal.
  now_ = 5000.0;
  try {
    tracker_->add("o", 2);
    ADD_FAILURE() << "second add accepted";
  } catch (const AlreadyTrackedError& e) {
    EXPECT_STREQ(e.what(), "That object id is already being tracked");
  }
  EXPECT_EQ(tracker_->current_state("o"), 1);
  EXPECT_EQ(tracker_->impl().get("o")["track_start"], 1000.0);
}

TEST_P(Tracker, RemoveForgetsAndColonsInIdsAreKept) {
  const std::string id = "logquery:web:5xx:host:with:colons:obj";
  tracker_->add(id, 0, kResult);
  EXPECT_TRUE(tracker_->exists(id));
  // The argument selects ids by their beginning, and the result holds the id as the tracker knows
  // it, without the store's prefix. That is why names[0] can go straight back into remove.
  const auto names = tracker_->impl().keys("logquery:web:5xx");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], id);
  tracker_->remove(names[0]);
  EXPECT_FALSE(tracker_->exists(id));
}

TEST_P(Tracker, DurationsGoNegativeWhenTheClockIsSetBack) {
  tracker_->add("o", 0);
  now_ = 900.0;
  // 900 - 1000 is reported as -100; durations are not clamped at zero.
  EXPECT_DOUBLE_EQ(tracker_->current_duration("o"), -100.0);
  EXPECT_DOUBLE_EQ(tracker_->last_touched_duration("o"), -100.0);
}

TEST_P(Tracker, ARecordGoneBetweenTestAndReadIsNotTracked) {
  // A store whose existence test still answers yes after the record went away, as
  // happens when another thread removes it in between.
  tracker_->add("o", 0);
  if (GetParam() == Backend::kRedis) {
    redis_->cli({"SET", "state:o", ""});  // exists, but reads as null
    // The existence test passes here, so the error has to come from the null that the read
    // returns.
    EXPECT_THROW(tracker_->update("o", 1), NotTrackedError);
  }
}

// A record that cannot be read as one is named as such, never taken for a state.
TEST_P(Tracker, UnreadableRecordsAreToldApart) {
  // Records paired with the end of the expected message. The third lacks several entries and the
  // first one missing, track_start, is named; the last two are complete but for one time of the
  // wrong kind.
  const std::vector<std::pair<Value, std::string>> records = {
      {Value(5), "not a mapping"},
      {Value::array({1, 2}), "not a mapping"},
      {Value{{"id", "o"}, {"state", 1}}, "no track_start"},
      {Value{{"id", "o"},
             {"track_start", 1.0},
             {"last_change", 1.0},
             {"last_touched", "x"},
             {"state", 1},
             {"data", nullptr}},
       "last_touched is not a number"},
      // Found by fuzzing: a time of another kind escaped as the JSON library's exception.
      {Value{{"id", "o"},
             {"track_start", 1.0},
             {"last_change", Value::array({1})},
             {"last_touched", 1.0},
             {"state", 1},
             {"data", nullptr}},
       "last_change is not a number"},
  };
  for (const auto& [record, problem] : records) {
    // Written through the store, since the tracker offers no way to write such a record.
    tracker_->impl().set("o", record);
    EXPECT_TRUE(tracker_->exists("o"));
    try {
      // Only the state is asked for, yet a bad time makes the call fail: the record is checked as
      // a whole before anything is taken from it.
      tracker_->current_state("o");
      ADD_FAILURE() << record.dump() << " was read";
    } catch (const UnreadableStateError& e) {
      EXPECT_EQ(std::string(e.what()), "unreadable state record o: " + problem);
    }
    EXPECT_THROW(tracker_->update("o", 1), UnreadableStateError);
    // Removing works on an unreadable record, so a broken entry can be cleared and its id used
    // again.
    tracker_->remove("o");
    EXPECT_FALSE(tracker_->exists("o"));
  }
  if (GetParam() == Backend::kRedis) {
    redis_->cli({"SET", "state:o", "not messagepack \xc1"});
    EXPECT_THROW(tracker_->last_touched_duration("o"), UnreadableStateError);
  }
}

// A batch read answers, id by id, what a read of its own gives: the record, or the
// same error with the same text.
TEST_P(Tracker, ReadManyAnswersLikeSingleReads) {
  // Turns a value into its JSON text and an error into its type and message, so one string
  // comparison covers both ways a read can end.
  const auto outcome = [](const std::function<Value()>& read) -> std::string {
    try {
      return read().dump();
    } catch (const Error& e) {
      return std::string(typeid(e).name()) + ": " + e.what();
    }
  };
  tracker_->add("ok", 1, kResult);
  tracker_->impl().set("short", Value{{"id", "short"}, {"state", 1}});
  tracker_->impl().set("number", 5);
  // "ok" stands here twice because answers belong to positions: a repeated id needs an answer at
  // both places.
  std::vector<std::string> ids = {"ok", "missing", "short", "number", "ok"};
  if (GetParam() == Backend::kRedis) {
    redis_->cli({"SET", "state:empty", ""});
    redis_->cli({"SET", "state:junk", "not messagepack \xc1"});
    // A list under a record's key makes Redis refuse a string read with a type error, which
    // differs from a missing key and from bad bytes.
    redis_->cli({"RPUSH", "state:list", "x"});
    ids.insert(ids.end(), {"empty", "junk", "list"});
  }
  now_ = 1500.0;
  const std::vector<BatchAnswer> answers = tracker_->read_many(ids);
  ASSERT_EQ(answers.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // value() is called inside the lambda because a failed answer throws its error there, and
    // outcome has to catch it.
    EXPECT_EQ(outcome([&] { return answers[i].value().value("data", Value()); }),
              outcome([&] { return tracker_->get_data(ids[i]); }));
    if (!answers[i].failed()) {
      EXPECT_EQ(tracker_->last_touched_duration_of(answers[i].value()),
                tracker_->last_touched_duration(ids[i]));
    }
  }
  // Touched at 1000 and read at 1500, so 500.
  EXPECT_EQ(tracker_->last_touched_duration_of(answers[0].value()), 500.0);
}

INSTANTIATE_TEST_SUITE_P(Stores, Tracker, ::testing::Values(Backend::kDictionary, Backend::kRedis),
                         [](const auto& param_info) {
                           return param_info.param == Backend::kRedis ? std::string("Redis")
                                                                      : std::string("Dictionary");
                         });

// A tracker over a WriteBackStore (the worker's, per response) changes the records it
// holds in place; what it answers, throws and leaves stored is what a tracker over the
// store itself answers, throws and stores.
TEST(TrackerOverWriteBack, ChangesAnswerAndStoreAsOverTheStoreItself) {
  testing::RedisServer redis("127.0.0.1");
  RedisStoreOptions options;
  options.host = redis.host();
  options.port = redis.port();
  options.prefix = "state";
  RedisStore base(options);
  // Whole and fractional times are mixed, and "extra" is an entry that add does not write, so the
  // comparison also shows whether number kinds and foreign entries fare the same on both paths.
  const Value good = Value::parse(R"({"id": "o", "track_start": 10, "last_change": 20.5,
      "last_touched": 30, "state": 1, "data": {"rc": 1, "rc_text": "was"}, "extra": [1]})");
  Value no_data = good;
  no_data.erase("data");
  Value text_time = good;
  text_time["last_change"] = "20";
  // A record, an entry missing, a time as text, a mapping not; then raw bytes: nothing,
  // garbage (written as the server's own text, which cannot hold every byte).
  struct Stored {
    const char* label;
    Value value;
    const char* raw;
  };
  const Stored stored[] = {
      {"good", good, nullptr},
      {"no data", no_data, nullptr},
      {"time as text", text_time, nullptr},
      {"not a mapping", Value::array({1}), nullptr},
      {"empty", nullptr, ""},
      {"garbage", nullptr, "\xc1"},
  };
  const Value newer = Value::parse(R"({"rc": 2, "rc_text": "now"})");
  using Operation = std::function<Value(StateTracker&)>;
  // The stored state is 1, so updating to 1 is only a touch, while 2 and 0 are changes. set_data
  // returns nothing; the comma gives a null in its place.
  const std::pair<const char*, Operation> operations[] = {
      {"update, same state", [](StateTracker& t) { return Value(t.update("o", 1)); }},
      {"update, new state and data",
       [&newer](StateTracker& t) { return Value(t.update("o", 2, newer)); }},
      {"update, new state, no data", [](StateTracker& t) { return Value(t.update("o", 0)); }},
      {"set_data", [&newer](StateTracker& t) { return t.set_data("o", newer), Value(); }},
  };
  const auto outcome = [](const std::function<Value()>& f) {
    try {
      return f().dump();
    } catch (const Error& e) {
      return std::string(typeid(e).name()) + ": " + e.what();
    }
  };
  for (const auto& [label, value, raw] : stored) {
    // Init-captures of their own names: clang 19's -Wshadow flags one named as the
    // structured binding it captures.
    const auto seed = [&, &seed_value = value, &seed_raw = raw] {
      if (seed_raw != nullptr) {
        redis.cli({"SET", "state:o", seed_raw});
      } else {
        base.set("o", seed_value);
      }
    };
    for (const auto& [what, op] : operations) {
      SCOPED_TRACE(std::string(label) + ": " + what);
      const Operation& operation = op;
      // What is stored, as the store reads it (value and kinds, or its error).
      const auto stored_now = [&] { return outcome([&] { return base.get("o"); }); };
      seed();
      const std::string before = stored_now();
      // Both trackers have a clock fixed at 99, since differing times would make the stored
      // records differ for no reason of the store's.
      StateTracker direct(std::make_unique<RedisStore>(options), [] { return 99.0; });
      const std::string direct_outcome = outcome([&] { return operation(direct); });
      const std::string direct_stored = stored_now();
      if (std::string(label) == "good") {
        // An error's outcome begins with its mangled type name, and "N10" starts the name of a
        // type inside a namespace of ten letters such as rookwatchd. The good record must
        // therefore produce a value, or two equal failures would pass as agreement.
        EXPECT_EQ(direct_outcome.rfind("N10", 0), std::string::npos) << direct_outcome;
      }

      // The direct run may have changed the record, so the staged run needs it planted again.
      seed();
      auto held = std::make_unique<WriteBackStore>(base);
      // Taken before ownership moves into the tracker, because load and flush are called on the
      // store itself. It is valid as long as staged lives.
      WriteBackStore& store = *held;
      StateTracker staged(std::move(held), [] { return 99.0; });
      // The record is loaded before the operation runs, so that the tracker works on the held
      // copy.
      store.load({"o"});
      EXPECT_EQ(outcome([&] { return operation(staged); }), direct_outcome);
      EXPECT_EQ(stored_now(), before) << "nothing is written before the flush";
      EXPECT_TRUE(store.flush().empty());
      EXPECT_EQ(stored_now(), direct_stored);
    }
  }
}

TEST(TrackerWithoutBackend, KeepsRecordsInMemoryForItsLifetime) {
  {
    StateTracker tracker;
    tracker.add("o", 1);
    EXPECT_TRUE(tracker.exists("o"));
    // The prefix of the store a tracker makes for itself when it is given none.
    EXPECT_EQ(tracker.impl().prefix(), "store");
  }
  // The first tracker is gone by now, and its record with it: trackers built without a store share
  // nothing.
  StateTracker fresh;
  EXPECT_FALSE(fresh.exists("o"));
}

TEST(TrackerOverRedis, StatesKeepIntegerAndFractionApart) {
  testing::RedisServer redis("127.0.0.1");
  RedisStoreOptions options;
  options.host = redis.host();
  options.port = redis.port();
  options.prefix = "s";
  StateTracker tracker(std::make_unique<RedisStore>(options));
  tracker.add("o", 1, Value::parse(R"({"measure": 2.0, "text": "h\u00e9"})"));
  // 2.0 must not come back as 2, and the escaped letter comes back as plain UTF-8.
  EXPECT_EQ(tracker.get_data("o").dump(), R"({"measure":2.0,"text":"hé"})");
  // Redis answers -1 for a key that exists without an expiry and -2 for a missing key, so this
  // shows both that the record is there and that it does not run out.
  EXPECT_EQ(redis.cli({"TTL", "s:o"}), "-1");
}

}  // namespace
}  // namespace rookwatchd
