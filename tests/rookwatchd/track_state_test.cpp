/*
 * Checks how a result turns into an alert: record_track_state takes the object id from the work
 * item and the record, has a StateTracker compare the record's rc with the stored one, and queues
 * an alert on a first sighting or a change. The in-memory tests share the Harness, whose tracker
 * reads a clock the test sets, so stored times can be compared exactly. The Redis tests start a
 * server each, build their own trackers over it and use the Harness for its queues and log sink. A
 * test that wants to see what one result added drains the alert queue before it.
 */
#include "evaluation/track_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/py_text.h"
#include "common/serializer.h"
#include "daemon_harness.h"
#include "evaluation/evaluate.h"
#include "redis_server.h"
#include "stores/store_dictionary.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using rookwatchd::testing::RedisServer;

const WorkItem kItem{"logquery:web-errors", Value::parse(R"({"name": "web-errors"})")};
// Spells out by hand what object_id gives for kItem with the host and object set in result(), so
// the three have to change together.
const std::string kId = "logquery:web-errors:web01:http";

// measure can vary while rc stays the same, which lets a test tell which of two equal-state
// records was kept.
Value result(int rc, int measure = 12) {
  Value r = Value::object();
  r["alert_hostname"] = "web01";
  r["alert_object"] = "http";
  r["rc"] = rc;
  r["elapsed_time"] = 0.25;
  r["measure"] = measure;
  r["rc_text"] = "rc is " + std::to_string(rc);
  return r;
}

// A logged Config and a tracker over an in-memory store whose clock the test moves.
struct Harness : testing::LoggedConfig {
  // The clock lambda in tracker holds this and reads now at each call, so a Harness has to stay
  // where it was built. It is declared ahead of tracker so that it is initialised first.
  double now = 1000.0;
  StateTracker tracker{std::make_unique<DictionaryStore>("state"), [this] { return now; }};
};

// ---------------------------------------------------------------------------------
// cut_name: what a host or object becomes past kNameMax, and the object id agreeing

TEST(CutName, Table) {
  const std::string long_text = "h" + std::string(2000, 'x');
  Value long_list = Value::array();
  // The numbers 0 to 299 have 790 digits; with 299 two-character separators and the two brackets
  // the text is 1390 characters long, which is past kNameMax although no single element is long.
  for (int i = 0; i < 300; ++i) long_list.push_back(i);
  std::string list_text = render_default(long_list);
  struct Case {
    const char* what;
    Value name;
    Value cut;  // what it becomes
    // What cut_name returns: 0 when the name was left alone, otherwise the full length of its text
    // before the cut.
    std::size_t length;
  };
  const Case cases[] = {
      {"short text", "web01", "web01", 0},
      {"text of exactly 1 KiB", std::string(kNameMax, 'a'), std::string(kNameMax, 'a'), 0},
      {"long text", long_text, long_text.substr(0, kNameMax), long_text.size()},
      {"long list becomes its text, cut", long_list, list_text.substr(0, kNameMax),
       list_text.size()},
      {"short list stays a list", Value::array({1, 2}), Value::array({1, 2}), 0},
      {"number", 12345, 12345, 0},
      {"null", Value(), Value(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // cut_name changes its argument in place, so it gets a copy; the uncut c.name is needed again
    // for the record below.
    Value name = c.name;
    EXPECT_EQ(cut_name(name), c.length);
    EXPECT_EQ(name, c.cut);
    // The object id holds the same text whether the record was cut first or not.
    Value record{{"alert_hostname", c.name}, {"alert_object", "o"}};
    const std::string uncut_id = object_id(kItem, record);
    record["alert_hostname"] = name;
    EXPECT_EQ(object_id(kItem, record), uncut_id);
    // The 3 is made up of the two colons that join the parts and the one-character object "o".
    EXPECT_LE(uncut_id.size(), kItem.name.size() + kNameMax + 3);
    // name_text gives the cut text without changing the value, so a null comes out as "None" and a
    // short list as its rendered text.
    EXPECT_EQ(name_text(c.name), render_default(c.cut));
  }
}

// ---------------------------------------------------------------------------------
// object_id

struct IdCase {
  const char* label;
  const char* rule_key;
  const char* record;
  const char* id;
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.label; }

class ObjectId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ObjectId, Table) {
  const IdCase& c = GetParam();
  EXPECT_EQ(object_id(WorkItem{c.rule_key, Value::object()}, Value::parse(c.record)), c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ObjectId,
    ::testing::Values(IdCase{"plain", "logquery:web-errors",
                             R"({"alert_hostname": "web01", "alert_object": "http"})",
                             "logquery:web-errors:web01:http"},
                      IdCase{"colons_kept", "logquery:a:b",
                             R"({"alert_hostname": "db:5432", "alert_object": "x:y"})",
                             "logquery:a:b:db:5432:x:y"},
                      IdCase{"field_order_does_not_matter", "logquery:r",
                             R"({"alert_object": "obj", "rc": 1, "alert_hostname": "host"})",
                             "logquery:r:host:obj"},
                      IdCase{"non_ascii", "logquery:r\u00e9gle",
                             R"({"alert_hostname": "h\u00f4te", "alert_object": "\u65e5"})",
                             "logquery:r\u00e9gle:h\u00f4te:\u65e5"},
                      IdCase{"integer_and_fraction", "logquery:r",
                             R"({"alert_hostname": 42, "alert_object": 1.5})", "logquery:r:42:1.5"},
                      IdCase{"whole_fraction_and_exponent", "logquery:r",
                             R"({"alert_hostname": 5.0, "alert_object": 1e16})",
                             "logquery:r:5.0:1e+16"},
                      IdCase{"booleans", "logquery:r",
                             R"({"alert_hostname": true, "alert_object": false})",
                             "logquery:r:True:False"},
                      IdCase{"empty_texts", "logquery:r",
                             R"({"alert_hostname": "", "alert_object": ""})", "logquery:r::"}));

// ---------------------------------------------------------------------------------
// record_track_state over the in-memory store

class FirstSighting : public ::testing::TestWithParam<int> {};

// 0 is among the rc values, so a first result alerts even when it is not a problem state.
TEST_P(FirstSighting, QueuesAnAlertWhateverTheRc) {
  const int rc = GetParam();
  Harness h;
  const Value record = result(rc);
  record_track_state(h.config, h.tracker, kItem, record);

  const auto alerts = h.drain(h.config.alert_queue);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].item.name, kItem.name);
  EXPECT_EQ(alerts[0].item.config(), kItem.config());
  EXPECT_EQ(alerts[0].result, record);
  EXPECT_EQ(h.config.metric_queue.size(), 0u) << "the metrics queue is the caller's business";

  const std::string r = std::to_string(rc);
  // The order counts: the debug line with the rc is written for the result as such, and the info
  // line follows once the tracker has reported a change.
  EXPECT_EQ(h.messages(),
            (std::vector<std::string>{"[DEBUG] " + kId + " state rc=" + r,
                                      "[INFO] " + kId + " state changed(1st) rc=" + r}));
  EXPECT_EQ(h.tracker.current_state(kId), rc);
  EXPECT_EQ(h.tracker.get_data(kId), record);
}

INSTANTIATE_TEST_SUITE_P(Rc, FirstSighting, ::testing::Values(0, 1, 2));

// rc in the log lines: a whole number reads as one whatever its JSON kind.
TEST(StateLogLines, RcIsWrittenAsAWholeNumberWhenItIsOne) {
  struct Case {
    Value rc;
    const char* text;
  };
  // 2.0 loses its fraction and 1.5 keeps it. 1e300 is a whole number too, but far past 64-bit
  // integers, so it is written with its exponent.
  const Case cases[] = {{2, "2"},   {2.0, "2"},     {-1.0, "-1"},      {1.5, "1.5"},
                        {"2", "2"}, {true, "True"}, {Value(), "None"}, {1e300, "1e+300"}};
  for (const Case& c : cases) {
    Harness h;
    Value record = result(1);
    record["rc"] = c.rc;
    record_track_state(h.config, h.tracker, kItem, record);
    EXPECT_EQ(h.messages().back(), "[INFO] " + kId + " state changed(1st) rc=" + c.text)
        << c.rc.dump();
  }
}

TEST(RecordTrackState, SameRcQueuesNothingAndKeepsTheFirstRecord) {
  Harness h;
  const Value first = result(1, 12);
  record_track_state(h.config, h.tracker, kItem, first);
  h.drain(h.config.alert_queue);
  const std::size_t lines_before = h.sink->lines().size();

  h.now = 1030.5;
  // The measure differs from the first record's 12, so a store that refreshed its data on every
  // result would show up in the comparison with first below.
  record_track_state(h.config, h.tracker, kItem, result(1, 99));

  EXPECT_EQ(h.config.alert_queue.size(), 0u);
  const auto messages = h.messages();
  ASSERT_EQ(messages.size(), lines_before + 1);
  EXPECT_EQ(messages.back(), "[DEBUG] " + kId + " state rc=1");

  // Reads the whole stored record, because current_state and get_data each hand back one entry of
  // it and the times are needed as well.
  const Value stored = h.tracker.impl().get(kId);
  EXPECT_EQ(stored["state"], 1);
  EXPECT_EQ(stored["data"], first) << "a repeated state keeps the record of the first sighting";
  EXPECT_EQ(stored["last_change"], 1000.0);
  EXPECT_EQ(stored["last_touched"], 1030.5);
}

TEST(RecordTrackState, ChangedRcQueuesAnAlertAndReplacesTheStoredRecord) {
  Harness h;
  record_track_state(h.config, h.tracker, kItem, result(1));
  h.drain(h.config.alert_queue);

  h.now = 1060.0;
  const Value changed = result(2, 40);
  record_track_state(h.config, h.tracker, kItem, changed);

  const auto alerts = h.drain(h.config.alert_queue);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].result, changed);
  const auto messages = h.messages();
  ASSERT_GE(messages.size(), 2u);
  // Counted from the end, since the two lines of the first sighting are still in the sink.
  EXPECT_EQ(messages[messages.size() - 2], "[DEBUG] " + kId + " state rc=2");
  EXPECT_EQ(messages.back(), "[INFO] " + kId + " state changed rc=2");

  const Value stored = h.tracker.impl().get(kId);
  EXPECT_EQ(stored["state"], 2);
  EXPECT_EQ(stored["data"], changed);
  // track_start stays at the first sighting while last_change moves to the time of the new rc,
  // here from 1000 to 1060.
  EXPECT_EQ(stored["track_start"], 1000.0);
  EXPECT_EQ(stored["last_change"], 1060.0);
}

TEST(RecordTrackState, ResultsInARowAlertOnFirstSightingAndOnEveryChangeOnly) {
  Harness h;
  const std::vector<int> rcs = {0, 0, 1, 1, 1, 2, 0, 0};
  std::vector<int> alerted;
  for (const int rc : rcs) {
    record_track_state(h.config, h.tracker, kItem, result(rc));
    // Draining after each result keeps the alerts in the order of the results. For the list above,
    // the first 0 is the sighting, and the steps to 1, to 2 and back to 0 are the three changes.
    for (const ResultPair& pair : h.drain(h.config.alert_queue)) {
      alerted.push_back(pair.result["rc"].get<int>());
    }
  }
  EXPECT_EQ(alerted, (std::vector<int>{0, 1, 2, 0}));
  EXPECT_EQ(h.sink->lines_with({"[INFO]", "state changed(1st)"}).size(), 1u);
  // The first-sighting line does not match here, because "(1st)" stands between "changed" and
  // "rc=" in it.
  EXPECT_EQ(h.sink->lines_with({"[INFO]", "state changed rc="}).size(), 3u);
  EXPECT_EQ(h.sink->lines_with({"[DEBUG]", " state rc="}).size(), rcs.size());
}

TEST(RecordTrackState, EachHostAndObjectIsTrackedOnItsOwn) {
  Harness h;
  Value other_host = result(1);
  other_host["alert_hostname"] = "web02";
  Value other_object = result(1);
  other_object["alert_object"] = "https";
  // The last record has the same host and object as the first, so four results leave three alerts.
  for (const Value& r : {result(1), other_host, other_object, result(1)}) {
    record_track_state(h.config, h.tracker, kItem, r);
  }
  EXPECT_EQ(h.config.alert_queue.size(), 3u);
  EXPECT_TRUE(h.tracker.exists("logquery:web-errors:web02:http"));
  EXPECT_TRUE(h.tracker.exists("logquery:web-errors:web01:https"));
}

TEST(RecordTrackState, NonTextHostAndObjectAreTrackedUnderTheirText) {
  Harness h;
  Value r = result(2);
  r["alert_hostname"] = 42;
  r["alert_object"] = true;
  record_track_state(h.config, h.tracker, kItem, r);
  EXPECT_TRUE(h.tracker.exists("logquery:web-errors:42:True"));
  // The match is on the full log line with the logger's name in it, which messages() leaves out.
  EXPECT_EQ(
      h.sink
          ->lines_with({"[INFO] rookwatchd - logquery:web-errors:42:True state changed(1st) rc=2"})
          .size(),
      1u);
  record_track_state(h.config, h.tracker, kItem, r);
  EXPECT_EQ(h.config.alert_queue.size(), 1u) << "the second result finds the same state";
}

TEST(RecordTrackState, StoredDataIsACopy) {
  Harness h;
  Value r = result(1);
  record_track_state(h.config, h.tracker, kItem, r);
  r["rc_text"] = "changed afterwards";
  EXPECT_EQ(h.tracker.get_data(kId)["rc_text"], "rc is 1");
  // The queue and the store each have to hold their own copy: the caller may reuse its record
  // before the alert is taken off the queue.
  EXPECT_EQ(h.drain(h.config.alert_queue)[0].result["rc_text"], "rc is 1");
}

// ---------------------------------------------------------------------------------
// record_track_state over a real Redis

// Hands back the stored bytes untouched, to look at the encoding itself.
class RawBytes final : public Serializer {
 public:
  std::string encode(const Value& value) const override { return value.get<std::string>(); }
  // Returns a binary Value and not text, since MessagePack bytes need not be valid UTF-8.
  Value decode(std::string_view bytes) const override {
    return Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
};

RedisStoreOptions state_store_options(const RedisServer& server) {
  RedisStoreOptions o;
  o.host = server.host();
  o.port = server.port();
  o.prefix = "rw-state";
  return o;
}

TEST(RecordTrackStateRedis, StateRecordIsMessagePackWithSixEntriesInOrder) {
  RedisServer server;
  Harness h;
  // The fraction .125 is exact in binary, so the stored time can be compared with == after its
  // trip through Redis.
  StateTracker tracker(std::make_unique<RedisStore>(state_store_options(server)),
                       [] { return 1'700'000'000.125; });
  const Value record = result(2);
  record_track_state(h.config, tracker, kItem, record);
  ASSERT_EQ(h.config.alert_queue.size(), 1u);
  EXPECT_EQ(server.cli({"EXISTS", "rw-state:" + kId}), "1");

  RedisStoreOptions raw_options = state_store_options(server);
  raw_options.serializer = std::make_shared<RawBytes>();
  RedisStore raw(raw_options);
  const Value bytes = raw.get(kId);
  ASSERT_TRUE(bytes.is_binary());
  const std::vector<std::uint8_t>& b = bytes.get_binary();
  ASSERT_FALSE(b.empty());
  // 0x80 marks a small MessagePack map and the low four bits give its number of entries, so six
  // entries make 0x86.
  EXPECT_EQ(b[0], 0x86) << "a MessagePack map of six entries";

  const Value stored = default_serializer()->decode(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "track_start", "last_change", "last_touched",
                                            "state", "data"}));
  EXPECT_EQ(stored["id"], kId);
  EXPECT_TRUE(stored["track_start"].is_number_float());
  EXPECT_EQ(stored["last_touched"], 1'700'000'000.125);
  EXPECT_TRUE(stored["state"].is_number_integer());
  EXPECT_EQ(stored["state"], 2);
  // The record comes back with its field order and number kinds.
  EXPECT_EQ(stored["data"].dump(), record.dump());
  EXPECT_TRUE(stored["data"]["elapsed_time"].is_number_float());

  // A second tracker over its own connection sees the same state: no new alert.
  StateTracker second(std::make_unique<RedisStore>(state_store_options(server)));
  // measure is 50 here, but the rc is still 2, and only the rc decides. The first alert was not
  // drained, so the count stays at 1.
  record_track_state(h.config, second, kItem, result(2, 50));
  EXPECT_EQ(h.config.alert_queue.size(), 1u);
}

// A record nobody can read heals: the object is tracked afresh and alerted as a first
// sighting, with one warning naming it.
TEST(RecordTrackStateRedis, UnreadableRecordIsReplacedAndAlertedAsNew) {
  RedisServer server;
  StateTracker tracker(std::make_unique<RedisStore>(state_store_options(server)));
  // Two ways to be unreadable: 0xc1 is a byte MessagePack never uses, so decoding fails, while the
  // second text is a well-formed array of 1, 2 and 3 that decodes but is no state record.
  for (const char* stored : {"\xc1 not messagepack", "\x93\x01\x02\x03"}) {
    // A new Harness in each round starts the log and the queue from empty, so the counts of one
    // below belong to this record; the tracker is shared.
    Harness h;
    server.cli({"SET", "rw-state:" + kId, stored});
    const Value record = result(2);
    record_track_state(h.config, tracker, kItem, record);
    const auto alerts = h.drain(h.config.alert_queue);
    ASSERT_EQ(alerts.size(), 1u) << stored;
    EXPECT_EQ(tracker.current_state(kId), 2);
    EXPECT_EQ(tracker.get_data(kId), record);
    EXPECT_EQ(h.sink
                  ->lines_with({"[WARNING]", "unreadable state record " + kId,
                                "tracking objid " + kId + " afresh"})
                  .size(),
              1u);
    EXPECT_EQ(h.sink->lines_with({"[INFO]", kId + " state changed(1st) rc=2"}).size(), 1u);
    tracker.remove(kId);
  }
}

TEST(RecordTrackStateRedis, StoppedRedisThrowsAndQueuesNoAlert) {
  RedisServer server;
  Harness h;
  StateTracker tracker(std::make_unique<RedisStore>(state_store_options(server)));
  record_track_state(h.config, tracker, kItem, result(1));
  h.drain(h.config.alert_queue);

  server.stop();
  EXPECT_THROW(record_track_state(h.config, tracker, kItem, result(2)), StoreConnectionError);
  // An object never seen before, so that a failed read is not taken for a missing record and
  // alerted as a first sighting.
  Value elsewhere = result(0);
  elsewhere["alert_hostname"] = "web09";
  EXPECT_THROW(record_track_state(h.config, tracker, kItem, elsewhere), StoreConnectionError);
  EXPECT_EQ(h.config.alert_queue.size(), 0u);
  EXPECT_TRUE(h.sink->lines_with({"state changed"}).size() == 1u) << "only the first sighting";

  // The bucket path passes the failure on and queues nothing for metrics either.
  const WorkItem item{"logquery:web-errors", Value::parse(R"({
      "name": "web-errors", "warning": 10, "critical": 20,
      "messages": {"normal": "ok", "warning": "warn", "critical": "crit"}})")};
  // 25 lies above both thresholds, so the empty queues below come from the store failure and not
  // from a normal value.
  EXPECT_THROW(process_aggregation_result_item(h.config, tracker, item, "web01", "http", 25, 0.1),
               StoreConnectionError);
  EXPECT_EQ(h.config.alert_queue.size(), 0u);
  EXPECT_EQ(h.config.metric_queue.size(), 0u);
}

}  // namespace
}  // namespace rookwatchd
