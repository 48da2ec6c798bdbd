// The rule worker against a real redis-server as its state store and the search-service
// double answering with the shapes of real search responses: what lands on alert_queue
// and metric_queue, the request the search service receives, the state records left in
// Redis and the log lines of failures. The last tests run worker_thread itself.
#include "evaluation/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/py_text.h"
#include "daemon_harness.h"
#include "evaluation/track_state.h"
#include "redis_server.h"
#include "rules/rule.h"
#include "search_double.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using namespace std::chrono_literals;
using testing::CapturingSink;
using testing::drain;
using testing::read_sample;
using testing::RedisServer;
using testing::SearchDouble;

// The record of an object id X lives under the key wtest:state:X. stored() reads it through the
// store, state_keys() lists the raw keys.
constexpr const char* kStatePrefix = "wtest:state";

// Each call returns a Value of its own, so a test may alter the answer before handing it to the
// double.
Value sample(const std::string& file) { return Value::parse(read_sample(file)); }

// An aggregate rule counting documents per host; `changes` replaces or adds fields.
Value aggregate_rule(const Value& changes = Value::object()) {
  // A threshold is passed only by a greater measure: further down, a count of 2 against warning 2
  // still gives rc 0, and 3 gives rc 1.
  Value rule = Value::parse(R"json({
    "name": "Web server errors", "enabled": 1, "type": "aggregate", "index": "weblogs-*",
    "query": "status:[500 TO 599]", "searchtime": "-15m",
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host.keyword"},
    "alert_object": "http-5xx", "warning": 10, "critical": 20,
    "messages": {"normal": "{measure} errors on {alert_hostname}",
                 "warning": "{measure} errors on {alert_hostname} (over {warning})",
                 "critical": "{measure} errors on {alert_hostname} (over {critical})"}})json");
  // update() replaces whole top-level fields and does not merge nested ones. A change of "aggrs"
  // therefore has to bring its own aname, and one that sets it to an empty object leaves the rule
  // without any.
  rule.update(changes);
  return rule;
}

// In a query rule aggrs.aname names the source field that gives the host, and subaggrs.aname the
// one that gives the object. Each hit has measure 1 and ends with rc 1 here, so the warning
// message is the one that is used and a critical one is not needed.
Value query_rule(const Value& changes = Value::object()) {
  Value rule = Value::parse(R"({
    "name": "Disk full", "enabled": 1, "type": "query", "index": "syslog-*",
    "query": "message:\"No space left\"", "searchtime": "-5m",
    "aggrs": {"aname": "host"}, "alert_object": "disk", "warning": 0, "critical": 0,
    "parse_enabled": 0, "messages": {"normal": "ok", "warning": "seen on {alert_hostname}"}})");
  rule.update(changes);
  return rule;
}

// The text ends in Z, so the time is broken down as UTC whatever the machine's time zone. It takes
// 20 characters and the terminator, which fit the buffer.
std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// to_time_t may round or truncate a finer time point, so the time is floored to whole seconds
// first. Otherwise `before` could come out one second later than the moment it was taken.
std::time_t wall_seconds() {
  return std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The body texts a run that started in [before, after] may have sent: a filter on the
// window of `window_seconds` up to "now" and on the query, then `tail`.
std::vector<std::string> possible_bodies(std::time_t before, std::time_t after, long window_seconds,
                                         const std::string& query_json, const std::string& tail) {
  // The second in which the run read its clock is not known, only its bounds, so there is one
  // candidate per second, both ends included. With a window of 900 seconds and a "now" of 12:00:00
  // the range runs from 11:45:00 to 12:00:00. The candidates are compared as text, so the order of
  // keys and the spacing count too; `query_json` must already be quoted JSON, and `tail` starts
  // with its own comma.
  std::vector<std::string> bodies;
  for (std::time_t now = before; now <= after; ++now) {
    bodies.push_back(R"({"query": {"bool": {"filter": [{"range": {"@timestamp": {"gte": ")" +
                     utc_text(now - window_seconds) + R"(", "lte": ")" + utc_text(now) +
                     R"("}}}, {"query_string": {"query": )" + query_json + "}}]}}" + tail + "}");
  }
  return bodies;
}

// Redis returns KEYS in no fixed order, so the lines are sorted to be comparable with a sorted
// list of expected keys. Empty lines are dropped, which makes an empty reply an empty vector.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A sample file may end in a line break, which cannot be part of the single log line it is
// compared with.
std::string trim_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Host, object and measure are JSON values because bucket keys may be numbers as well as text, and
// measures integers or floats. An rc of 0 means no threshold was passed, 1 the warning and 2 the
// critical one.
struct HostObjectMeasure {
  Value host;
  Value object;
  Value measure;
  int rc;
};

// Takes the first pair off alert_queue on its own thread and notes how many pairs
// metric_queue held by then: a result meant for both queues must reach metrics first.
class AlertWatcher {
 public:
  // The thread starts waiting as soon as the watcher is built, so the watcher has to exist before
  // the run it observes. It holds a reference to the config, which must not be replaced by reset()
  // while the watcher lives.
  explicit AlertWatcher(Config& config)
      : done_(std::async(std::launch::async, [&config] {
          // The metric queue is measured right after the alert arrives. A size of 0 would mean
          // that the alert was queued first. If no alert comes, take() gives up after 20 seconds
          // and the caller sees an empty optional.
          auto pair = config.alert_queue.take(20s);
          const size_t metrics_before = config.metric_queue.size();
          return std::make_pair(std::move(pair), metrics_before);
        })) {}

  // The alert pair and the metric_queue size at the moment it was taken.
  std::pair<std::optional<ResultPair>, size_t> result() { return done_.get(); }

 private:
  // A future gives its value once, so result() may be called only once per watcher. As the future
  // comes from std::async, its destructor waits for the thread to end, so the thread never
  // outlives the watcher.
  std::future<std::pair<std::optional<ResultPair>, size_t>> done_;
};

class Worker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new RedisServer("127.0.0.1");
    search_ = new SearchDouble();
  }
  static void TearDownTestSuite() {
    // Each test's config and runner are gone by now, since gtest destroys a test's fixture object
    // before it tears down the suite.
    delete search_;
    search_ = nullptr;
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    // A record left by an earlier test would make an object look already known: its first result
    // would then not be logged as a first change and might queue no alert.
    redis_->cli({"FLUSHALL"});
    search_->clear_scenarios();
    search_->clear_requests();
    // The order matters: make_config() hands sink_ to the logger, and the runner is built on
    // *config_.
    sink_ = std::make_shared<CapturingSink>();
    config_ = make_config(5);
    runner_ = std::make_unique<RuleRunner>(*config_);
  }

  // The config under test and stored() both use these options, so the tests read the very keys the
  // runner writes.
  static RedisStoreOptions state_options() {
    RedisStoreOptions options;
    options.host = redis_->host();
    options.port = redis_->port();
    options.prefix = kStatePrefix;
    return options;
  }

  // The search service at `hostname`:`port`, by default the double.
  std::unique_ptr<Config> make_config(int timeout_seconds, const std::string& hostname = {},
                                      int port = 0, const Value& tuning = Value()) {
    ConfigSettings settings;
    settings.work_threads = 2;
    settings.logger = make_logger(spdlog::level::info, sink_);
    settings.state_store = state_options();
    settings.daemon_config =
        Value{{"elasticsearch", Value{{"hostname", hostname.empty() ? search_->host() : hostname},
                                      {"port", port == 0 ? search_->port() : port},
                                      {"timeout", timeout_seconds},
                                      {"timestamp_field", "@timestamp"}}}};
    if (!tuning.is_null()) settings.daemon_config["tuning"] = tuning;
    return std::make_unique<Config>(std::move(settings));
  }

  // A fresh log, context and runner, for one row of a table.
  void reset(int timeout_seconds = 5, const std::string& hostname = {}, int port = 0) {
    // A new sink lets each row count its log lines from zero. The config is rebuilt because its
    // logger writes to that sink, and the runner because it works on that config. Redis, the
    // double's scenarios and its list of requests stay as they are, so rows that need them empty
    // clear them themselves.
    sink_ = std::make_shared<CapturingSink>();
    config_ = make_config(timeout_seconds, hostname, port);
    runner_ = std::make_unique<RuleRunner>(*config_);
  }

  // The outcome is kept in the config, so after reset() it tells only of runs made since then.
  RuleRuns::Outcome outcome(const std::string& key) { return config_->rule_runs.last_outcome(key); }

  // The item is worked off on the calling thread, so when this returns its results are on the
  // queues and its records are in Redis, and a test can drain and read at once.
  void run(const std::string& key, const Value& rule) { runner_->run(WorkItem{key, rule}); }

  // The state record of an object id, read through a store of the daemon's own kind.
  static Value stored(const std::string& objid) { return RedisStore(state_options()).get(objid); }

  // The object records (each object's history and the bodies it names are beside them).
  static std::vector<std::string> state_keys() {
    return split_lines(redis_->cli({"KEYS", std::string(kStatePrefix) + ":logquery:*"}));
  }

  // `level` is the name as the log prints it, such as WARNING. The brackets and the logger's name
  // are part of the match, so the same word inside a message does not count.
  std::vector<std::string> lines_at(const std::string& level) {
    return sink_->lines_with({"[" + level + "] rookwatchd - "});
  }

  // Checks the bucket results of one run, in order, against their state records. Every
  // object is new, so each result is also an alert, queued in the same order.
  void expect_first_sightings(const std::string& key,
                              const std::vector<HostObjectMeasure>& expected) {
    // Draining empties both queues, so one call accounts for all results since the last drain. The
    // ASSERTs leave only this helper; the calling test goes on after a failure unless it checks
    // for one.
    const auto metrics = drain(config_->metric_queue);
    const auto alerts = drain(config_->alert_queue);
    ASSERT_EQ(metrics.size(), expected.size());
    ASSERT_EQ(alerts.size(), expected.size());
    std::vector<std::string> keys;
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("result " + std::to_string(i));
      const Value& result = metrics[i].result;
      EXPECT_EQ(metrics[i].item.name, key);
      // Comparing JSON numbers takes an integer and a float of the same value as equal. The dumps
      // compared further down tell 1 from 1.0.
      EXPECT_EQ(result["alert_hostname"], expected[i].host);
      EXPECT_EQ(result["alert_object"], expected[i].object);
      EXPECT_EQ(result["measure"], expected[i].measure);
      EXPECT_EQ(result["rc"], expected[i].rc);
      EXPECT_EQ(alerts[i].result, result);
      // Host and object keep their kind in the record; the object id holds their text.
      EXPECT_EQ(result["alert_hostname"].dump(), expected[i].host.dump());
      // For example, the numeric host 1 and the object "sheep" of the rule logquery:animals give
      // the id logquery:animals:1:sheep.
      const std::string objid =
          key + ":" + render_default(expected[i].host) + ":" + render_default(expected[i].object);
      keys.push_back(std::string(kStatePrefix) + ":" + objid);
      const Value record = stored(objid);
      ASSERT_TRUE(record.is_object()) << objid;
      EXPECT_EQ(record["id"], objid);
      EXPECT_EQ(record["state"], expected[i].rc);
      EXPECT_EQ(record["data"], result);
      EXPECT_EQ(sink_
                    ->lines_with({"[INFO]", objid + " state changed(1st) rc=" +
                                                std::to_string(expected[i].rc)})
                    .size(),
                1u);
    }
    // std::unique removes only neighbours, so the keys are sorted first, which state_keys() does
    // as well. Comparing the whole list also shows that the run left no key beyond the expected
    // ones.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(state_keys(), keys);
  }

  // Runs `rule` and checks its one result is the error result a failed search makes:
  // with status `rc`, on both queues, the alert queued after the metric.
  void expect_error_result(const std::string& key, const Value& rule, long long rc) {
    // The watcher takes the first alert, so the check below that the alert queue is empty means
    // there was exactly one. Callers wrap this helper in ASSERT_NO_FATAL_FAILURE, because its
    // ASSERTs end only the helper.
    AlertWatcher watcher(*config_);
    run(key, rule);
    auto [alert, metrics_before_alert] = watcher.result();
    const auto metrics = drain(config_->metric_queue);

    ASSERT_TRUE(alert.has_value());
    EXPECT_GE(metrics_before_alert, 1u);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_TRUE(drain(config_->alert_queue).empty());
    const Value& result = metrics[0].result;
    EXPECT_EQ(alert->result, result);
    EXPECT_EQ(alert->item.name, key);
    EXPECT_EQ(result["rc"], rc);
    EXPECT_EQ(result["rc_text"], "Error occurred while executing query");
    EXPECT_EQ(result["alert_hostname"], "rookwatchd");
    EXPECT_EQ(result["alert_object"], "rookwatchd");
    // A timed-out search is not checked here: its result has a text of its own and an elapsed time
    // of 0.
    EXPECT_TRUE(result["elapsed_time"].is_number_float());
  }

  // Members are destroyed in reverse order, so the runner goes before the config it was built on.
  std::shared_ptr<CapturingSink> sink_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<RuleRunner> runner_;
  static RedisServer* redis_;
  static SearchDouble* search_;
};

RedisServer* Worker::redis_ = nullptr;
SearchDouble* Worker::search_ = nullptr;

// ------------------------------------------------------------------ aggregate rules

TEST_F(Worker, TermsBucketsBecomeResultsStateRecordsAndOneRequest) {
  search_->set_sample("weblogs-*", "terms-agg-7x.json");
  const Value rule = aggregate_rule(Value::parse(R"({"warning": 22, "critical": 26,
      "aggrs": {"aname": "group_by_state", "atype": "terms", "field": "state.keyword"}})"));
  const std::time_t before = wall_seconds();
  run("logquery:web-errors", rule);
  const std::time_t after = wall_seconds();

  // ID 27, TX 27 above critical 26; AL, MD 25 and TN 23 above warning 22; 21 and 20 not.
  expect_first_sightings("logquery:web-errors", {{"ID", "http-5xx", 27, 2},
                                                 {"TX", "http-5xx", 27, 2},
                                                 {"AL", "http-5xx", 25, 1},
                                                 {"MD", "http-5xx", 25, 1},
                                                 {"TN", "http-5xx", 23, 1},
                                                 {"MA", "http-5xx", 21, 0},
                                                 {"NC", "http-5xx", 21, 0},
                                                 {"ND", "http-5xx", 21, 0},
                                                 {"ME", "http-5xx", 20, 0},
                                                 {"MO", "http-5xx", 20, 0}});
  const Value id = stored("logquery:web-errors:ID:http-5xx")["data"];
  EXPECT_EQ(id["rc_text"], "27 errors on ID (over 26)");
  EXPECT_EQ(id["rule_name"], "Web server errors");
  EXPECT_EQ(stored("logquery:web-errors:MO:http-5xx")["data"]["rc_text"], "20 errors on MO");
  EXPECT_TRUE(id["elapsed_time"].is_number_float());
  EXPECT_GE(id["elapsed_time"].get<double>(), 0.0);

  const auto requests = search_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/weblogs-*/_search");
  EXPECT_EQ(request["headers"]["Content-Type"], "application/json");
  const auto bodies = possible_bodies(
      before, after, 15L * 60, R"("status:[500 TO 599]")",
      R"(, "size": 0, "aggs": {"group_by_state": {"terms": {"field": "state.keyword"}}})");
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), request["body"].get<std::string>()),
            bodies.end())
      << request["body"];
  EXPECT_TRUE(lines_at("ERROR").empty());
  EXPECT_TRUE(lines_at("WARNING").empty());
  EXPECT_EQ(outcome("logquery:web-errors"), RuleRuns::Outcome::kSucceeded);
}

// Three runs go against the same state records: the first creates them, the second finds nothing
// new, and the third moves one object to another rc. Redis must therefore not be emptied between
// them.
TEST_F(Worker, RepeatedCountsQueueNoAlertsAndAThresholdCrossingQueuesOne) {
  // electronic 6, rock 3, jazz 2 against warning 2 and critical 5.
  const Value rule = aggregate_rule(Value::parse(R"({"warning": 2, "critical": 5,
      "aggrs": {"aname": "genres", "atype": "terms", "field": "genre"}})"));
  search_->set_sample("weblogs-*", "terms-agg-8x.json");
  run("logquery:genres", rule);
  expect_first_sightings(
      "logquery:genres",
      {{"electronic", "http-5xx", 6, 2}, {"rock", "http-5xx", 3, 1}, {"jazz", "http-5xx", 2, 0}});
  const Value first_rock = stored("logquery:genres:rock:http-5xx");

  run("logquery:genres", rule);
  EXPECT_EQ(drain(config_->metric_queue).size(), 3u);
  EXPECT_TRUE(drain(config_->alert_queue).empty());
  const Value second_rock = stored("logquery:genres:rock:http-5xx");
  // last_touched moves with every run, last_change only with a new state. The stored data is still
  // the first run's result, elapsed time included, so a record shows the result that last changed
  // its state.
  EXPECT_GT(second_rock["last_touched"].get<double>(), first_rock["last_touched"].get<double>());
  EXPECT_EQ(second_rock["last_change"], first_rock["last_change"]);
  EXPECT_EQ(second_rock["data"], first_rock["data"]);

  Value crossed = sample("terms-agg-8x.json");
  // Bucket 1 is rock: its count goes from 3 to 7, past critical 5, so its rc goes from 1 to 2. The
  // other two buckets keep their counts and stay silent.
  crossed["aggregations"]["genres"]["buckets"][1]["doc_count"] = 7;
  search_->set_response("weblogs-*", 200, crossed.dump());
  run("logquery:genres", rule);
  const auto metrics = drain(config_->metric_queue);
  const auto alerts = drain(config_->alert_queue);
  ASSERT_EQ(metrics.size(), 3u);
  ASSERT_EQ(alerts.size(), 1u);
  // Results come in bucket order, so rock is the second metric and, as the only change, the first
  // alert.
  EXPECT_EQ(alerts[0].result, metrics[1].result);
  EXPECT_EQ(alerts[0].result["alert_hostname"], "rock");
  EXPECT_EQ(alerts[0].result["rc"], 2);
  EXPECT_EQ(alerts[0].result["rc_text"], "7 errors on rock (over 5)");
  const Value third_rock = stored("logquery:genres:rock:http-5xx");
  EXPECT_EQ(third_rock["state"], 2);
  EXPECT_GT(third_rock["last_change"].get<double>(), first_rock["last_change"].get<double>());
  EXPECT_EQ(third_rock["data"], alerts[0].result);
  EXPECT_EQ(
      sink_->lines_with({"[INFO]", "logquery:genres:rock:http-5xx state changed rc=2"}).size(), 1u);
  EXPECT_EQ(search_->requests().size(), 3u);
}

// Each state change keeps one evidence entry in the object's history, a pass that changes
// nothing none; the history is bounded by tuning.history_per_object and goes with the object.
TEST_F(Worker, EvidenceIsKeptPerChangeBoundedAndRemovedWithTheObject) {
  const Value rule = aggregate_rule(Value::parse(R"({"warning": 2, "critical": 5,
      "aggrs": {"aname": "genres", "atype": "terms", "field": "genre"}})"));
  const std::string history = std::string(kStatePrefix) + ":history:logquery:genres:rock:http-5xx";
  const auto entries = [&] { return std::stoi(redis_->cli({"XLEN", history})); };
  Value sample_body = sample("terms-agg-8x.json");  // rock 3: a warning
  const auto answer_rock = [&](int count) {
    Value body = sample_body;
    body["aggregations"]["genres"]["buckets"][1]["doc_count"] = count;
    search_->set_response("weblogs-*", 200, body.dump());
  };
  // Ten passes, rock changing twice after its first sighting.
  for (const int count : {3, 3, 3, 7, 7, 7, 7, 3, 3, 3}) {
    answer_rock(count);
    run("logquery:genres", rule);
  }
  EXPECT_EQ(entries(), 3);
  const std::vector<HashFields> kept =
      RedisStore(state_options()).history("history:logquery:genres:rock:http-5xx", 10);
  ASSERT_EQ(kept.size(), 3U);
  const auto field = [](const HashFields& f, const std::string& name) {
    for (const auto& [k, v] : f) {
      if (k == name) return v;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(field(kept[0], "why"), "change");
  EXPECT_EQ(field(kept[0], "rc"), "1");
  EXPECT_EQ(field(kept[0], "crossed"), "measure 3 > warning 2");
  EXPECT_EQ(field(kept[1], "crossed"), "measure 7 > critical 5");
  EXPECT_EQ(field(kept[2], "why"), "first sighting");
  EXPECT_EQ(field(kept[0], "index"), "weblogs-*");
  // The body it names is the one its pass searched: the eighth.
  const std::string body_key = std::string(kStatePrefix) + ":" + field(kept[0], "body");
  ASSERT_EQ(search_->requests().size(), 10u);
  EXPECT_EQ(redis_->cli({"GET", body_key}), search_->requests()[7]["body"].get<std::string>());

  // Bounded.
  config_ = make_config(5, {}, 0, Value{{"history_per_object", 2}});
  runner_ = std::make_unique<RuleRunner>(*config_);
  for (const int count : {7, 3, 7}) {
    answer_rock(count);
    run("logquery:genres", rule);
  }
  EXPECT_EQ(entries(), 2);

  // Gone with the object.
  StateTracker(std::make_unique<RedisStore>(state_options()))
      .remove("logquery:genres:rock:http-5xx");
  EXPECT_EQ(redis_->cli({"EXISTS", history}), "0");
}

// A bucket's sample documents are kept with the evidence of its change, and only then.
TEST_F(Worker, BucketSamplesAreKeptWithTheEvidenceOfAChange) {
  const Value rule = aggregate_rule(Value::parse(R"({"warning": 2, "critical": 5, "samples": 2,
      "aggrs": {"aname": "genres", "atype": "terms", "field": "genre"}})"));
  Value body = sample("terms-agg-8x.json");
  body["aggregations"]["genres"]["buckets"][1]["rookwatchd_samples"] = Value::parse(R"({
      "hits": {"total": {"value": 3, "relation": "eq"}, "max_score": null, "hits": [
        {"_index": "w", "_id": "1", "_score": null, "_source": {"@timestamp": "t2", "path": "/b"}},
        {"_index": "w", "_id": "2", "_score": null, "_source": {"@timestamp": "t1", "path": "/a"}}]}})");
  search_->set_response("weblogs-*", 200, body.dump());
  run("logquery:genres", rule);
  EXPECT_NE(search_->requests().back()["body"].get<std::string>().find(R"("top_hits": {"size": 2)"),
            std::string::npos);
  const std::vector<HashFields> kept =
      RedisStore(state_options()).history("history:logquery:genres:rock:http-5xx", 10);
  ASSERT_EQ(kept.size(), 1U);
  std::string samples;
  for (const auto& [k, v] : kept[0]) {
    if (k == "samples") samples = v;
  }
  EXPECT_EQ(samples, R"([{"@timestamp": "t2", "path": "/b"}, {"@timestamp": "t1", "path": "/a"}])");
  // Another bucket of the run had no samples: its entry has none.
  const std::vector<HashFields> jazz =
      RedisStore(state_options()).history("history:logquery:genres:jazz:http-5xx", 10);
  ASSERT_EQ(jazz.size(), 1U);
  for (const auto& [k, v] : jazz[0]) EXPECT_NE(k, "samples");
}

TEST_F(Worker, TermsSubAggregationGivesOneResultPerSubBucket) {
  // The sample's bucket (true) holds sheep 2, cow 1, pig 1; a second bucket (false)
  // whose sub-aggregation found nothing gives no result at all.
  Value response = sample("terms-subterms.json");
  response["aggregations"]["bool"]["buckets"].push_back(Value::parse(
      R"({"key": 0, "key_as_string": "false", "doc_count": 3, "str_terms": {"buckets": []}})"));
  search_->set_response("weblogs-*", 200, response.dump());
  const Value rule = aggregate_rule(Value::parse(R"({"warning": 1, "critical": 5,
      "aggrs": {"aname": "bool", "atype": "terms", "field": "boolean"},
      "subaggrs": {"aname": "str_terms", "atype": "terms", "field": "str"}})"));
  run("logquery:animals", rule);
  // The object is the sub-bucket's key instead of the rule's alert_object. The host is the
  // bucket's raw key 1, not its key_as_string "true". Against warning 1, sheep with 2 gets rc 1
  // and the counts of 1 stay at 0.
  expect_first_sightings("logquery:animals",
                         {{1, "sheep", 2, 1}, {1, "cow", 1, 0}, {1, "pig", 1, 0}});
  // The sub-aggregation must sit inside its parent's entry, beside "terms", for the service to
  // compute it per bucket.
  const std::string body = search_->requests()[0]["body"].get<std::string>();
  EXPECT_NE(
      body.find(
          R"("aggs": {"bool": {"terms": {"field": "boolean"}, "aggs": {"str_terms": {"terms": {"field": "str"}}}}})"),
      std::string::npos)
      << body;
}

TEST_F(Worker, MetricSubAggregationGivesTheValueAsMeasure) {
  struct Case {
    const char* subaggrs;
    // With the rule's own thresholds of 10 and 20, the average of 75.0 is critical, while the
    // count of 5 used in its place is normal.
    HostObjectMeasure expected;
  };
  // The sample's bucket "foo" counts 5 documents whose average is 75.0.
  const std::vector<Case> cases = {
      {R"({"aname": "my-sub-agg-name", "atype": "avg", "field": "ms"})",
       {"foo", "http-5xx", 75.0, 2}},
      // The bucket lacks the sub-aggregation's entry: its own count is the measure.
      {R"({"aname": "other-name", "atype": "avg", "field": "ms"})", {"foo", "http-5xx", 5, 0}},
  };
  search_->set_sample("weblogs-*", "terms-avg.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subaggrs);
    // Both rows produce the same object id. Without this the second row would find a record
    // already there and not be a first sighting.
    redis_->cli({"FLUSHALL"});
    reset();
    const Value rule = aggregate_rule(Value{
        {"aggrs", Value::parse(R"({"aname": "my-agg-name", "atype": "terms", "field": "f"})")},
        {"subaggrs", Value::parse(c.subaggrs)}});
    run("logquery:latency", rule);
    expect_first_sightings("logquery:latency", {c.expected});
  }
  // The log is that of the last row only, so this shows that falling back to the bucket's count is
  // done without a warning.
  EXPECT_TRUE(lines_at("WARNING").empty());
}

TEST_F(Worker, MetricWithoutValuesGivesNoResultAndAWarning) {
  // A max over a bucket of no values (min_doc_count 0) and an avg over a field no
  // document has are null, not numbers.
  Value avg_response = sample("terms-avg.json");
  // The null average is taken from a real answer and grafted into a second bucket, "bar", so that
  // one answer holds both a bucket with a number and one without.
  Value missing = sample("metric-avg-no-values.json")["aggregations"]["the_missing_avg"];
  // The count of 4 must not become the measure. The entry is there but null, unlike the absent
  // entry in the test above, which does fall back to the count.
  avg_response["aggregations"]["my-agg-name"]["buckets"].push_back(
      Value{{"key", "bar"}, {"doc_count", 4}, {"my-sub-agg-name", missing}});
  struct Case {
    std::string body;
    const char* aggrs;
    const char* subaggrs;
    std::vector<HostObjectMeasure> expected;
    const char* skipped_host;
  };
  const std::vector<Case> cases = {
      {read_sample("terms-min-doc-count-null-metric.json"),
       R"({"aname": "str_terms", "atype": "terms", "field": "str", "min_doc_count": 0})",
       R"({"aname": "max_number", "atype": "max", "field": "number"})",
       {{"sheep", "http-5xx", 3.0, 0}, {"cow", "http-5xx", 1.0, 0}},
       "pig"},
      {avg_response.dump(),
       R"({"aname": "my-agg-name", "atype": "terms", "field": "f"})",
       R"({"aname": "my-sub-agg-name", "atype": "avg", "field": "ms"})",
       {{"foo", "http-5xx", 75.0, 2}},
       "bar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skipped_host);
    redis_->cli({"FLUSHALL"});
    reset();
    search_->set_response("weblogs-*", 200, c.body);
    run("logquery:metric", aggregate_rule(Value{{"aggrs", Value::parse(c.aggrs)},
                                                {"subaggrs", Value::parse(c.subaggrs)}}));
    // The skipped bucket is not in the expected list, so this also shows that it left no state
    // record and reached neither queue.
    expect_first_sightings("logquery:metric", c.expected);
    const auto warnings = lines_at("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Web server errors: measure is not a number (null)"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[0].find(c.skipped_host), std::string::npos) << warnings[0];
    EXPECT_TRUE(lines_at("ERROR").empty());
  }
}

TEST_F(Worker, BucketKeysKeepTheirKindAndTheObjectIdTheirText) {
  struct Case {
    const char* file;
    const char* aname;
    std::vector<const char*> hosts;
  };
  const std::vector<Case> cases = {
      {"terms-key-long.json", "integer_terms", {"1234", "5678"}},
      {"terms-key-double.json", "double_terms", {"1234.5", "5678.5"}},
      {"terms-key-mixed-long-double.json", "number_terms", {"10.0", "100.0", "14.6"}},
      {"terms-key-boolean.json", "boolean_terms", {"1", "0"}},
      {"terms-key-date.json", "date_terms", {"1462233600000", "1409529600000"}},
      {"terms-key-ip.json", "ip_terms", {"::1", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    redis_->cli({"FLUSHALL"});
    reset();
    search_->set_sample("weblogs-*", c.file);
    run("logquery:keys",
        aggregate_rule(
            Value{{"aggrs", Value{{"aname", c.aname}, {"atype", "terms"}, {"field", "f"}}}}));
    // The expected host is the key just as the answer holds it, a number or a string, while
    // `hosts` lists the text it takes in the object id. A double of 10.0 keeps its decimal point
    // there, a date key is its plain integer and a boolean key is 1 or 0.
    const Value buckets = sample(c.file)["aggregations"][c.aname]["buckets"];
    std::vector<HostObjectMeasure> expected;
    ASSERT_EQ(buckets.size(), c.hosts.size());
    for (size_t i = 0; i < c.hosts.size(); ++i) {
      EXPECT_EQ(render_default(buckets[i]["key"]), c.hosts[i]);
      expected.push_back({buckets[i]["key"], "http-5xx", buckets[i]["doc_count"], 0});
    }
    expect_first_sightings("logquery:keys", expected);
  }
}

// ---------------------------------------------------------------------- query rules

TEST_F(Worker, HitsTakeHostAndObjectFromTheirSource) {
  struct Case {
    // A hit without the host field gets the host "unknown". One without the object field, or a
    // rule without subaggrs, gets the rule's alert_object, here "disk".
    const char* file;
    const char* changes;  // to the query rule
    std::vector<std::pair<const char*, const char*>> host_object;
    size_t alerts;  // hits of the same host and object share one state record
  };
  const std::vector<Case> cases = {
      {"hits-7x.json", R"({"aggrs": {"aname": "state"}})", {{"CO", "disk"}, {"IL", "disk"}}, 2},
      {"hits-7x.json",
       R"({"aggrs": {"aname": "state"}, "subaggrs": {"aname": "city"}})",
       {{"CO", "Hobucken"}, {"IL", "Brogan"}},
       2},
      {"hits-7x.json",
       R"({"subaggrs": {"aname": "no_such_field"}})",
       {{"unknown", "disk"}, {"unknown", "disk"}},
       1},
      {"hits-8x.json", R"({})", {{"unknown", "disk"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.changes);
    redis_->cli({"FLUSHALL"});
    search_->set_sample("syslog-*", c.file);
    run("logquery:disk", query_rule(Value::parse(c.changes)));
    const auto metrics = drain(config_->metric_queue);
    const auto alerts = drain(config_->alert_queue);
    const Value hits = sample(c.file)["hits"]["hits"];
    ASSERT_EQ(metrics.size(), c.host_object.size());
    ASSERT_EQ(alerts.size(), c.alerts);
    for (size_t i = 0; i < metrics.size(); ++i) {
      const Value& result = metrics[i].result;
      EXPECT_EQ(result["alert_hostname"], c.host_object[i].first);
      EXPECT_EQ(result["alert_object"], c.host_object[i].second);
      EXPECT_EQ(result["rc"], 1);
      EXPECT_EQ(result["measure"], 1);
      EXPECT_EQ(result["rc_text"], std::string("seen on ") + c.host_object[i].first);
      // Every field of the hit's source is carried over into the result under its own name, beside
      // the fields the worker adds.
      for (const auto& [field, value] : hits[i]["_source"].items()) {
        EXPECT_EQ(result[field], value) << field;
      }
      const std::string objid =
          std::string("logquery:disk:") + c.host_object[i].first + ":" + c.host_object[i].second;
      const Value record = stored(objid);
      EXPECT_EQ(record["state"], 1) << objid;
      // In the third row both hits are unknown/disk. The first creates the record and the alert,
      // and the second finds the same state, so there are two metrics but one alert.
      if (i < alerts.size()) {
        EXPECT_EQ(alerts[i].result, result);
      }
    }
    EXPECT_EQ(state_keys().size(), c.alerts);
  }
}

TEST_F(Worker, QueryRuleAsksForAHundredHitsAndEvaluatesWhatComes) {
  // 150 documents match; the service sends the first 100, as the body asks.
  Value response = sample("hits-8x.json");
  response["hits"]["total"]["value"] = 150;
  Value& hits = response["hits"]["hits"];
  const Value model = hits[0];
  hits = Value::array();
  for (int i = 0; i < 100; ++i) {
    Value hit = model;
    char host[16];
    std::snprintf(host, sizeof host, "web%03d", i);
    hit["_id"] = "doc" + std::to_string(i);
    hit["_source"]["host"] = host;
    hits.push_back(std::move(hit));
  }
  search_->set_response("syslog-*", 200, response.dump());
  const std::time_t before = wall_seconds();
  run("logquery:disk", query_rule());
  const std::time_t after = wall_seconds();

  const auto metrics = drain(config_->metric_queue);
  const auto alerts = drain(config_->alert_queue);
  ASSERT_EQ(metrics.size(), 100u);
  ASSERT_EQ(alerts.size(), 100u);
  for (size_t i = 0; i < metrics.size(); ++i) {
    EXPECT_EQ(metrics[i].result["alert_hostname"], hits[i]["_source"]["host"]);
    EXPECT_EQ(alerts[i].result, metrics[i].result);
  }
  EXPECT_EQ(state_keys().size(), 100u);
  EXPECT_EQ(stored("logquery:disk:web099:disk")["data"], metrics[99].result);

  const auto requests = search_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/syslog-*/_search");
  const auto bodies =
      possible_bodies(before, after, 5L * 60, R"("message:\"No space left\"")", R"(, "size": 100)");
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), requests[0]["body"].get<std::string>()),
            bodies.end())
      << requests[0]["body"];
  // It says it saw only part, once, and counts the run.
  const auto warnings = lines_at("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Rule logquery:disk saw 100 of 150 matching hits; the rest are not "
                             "evaluated (raise its size, at most 10,000)"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(config_->metrics.registry.render().find(
                "rookwatchd_query_hits_truncated_total{rule=\"logquery:disk\"} 1"),
            std::string::npos);
}

// A query rule's size replaces the hundred; one out of range fails the run naming it.
TEST_F(Worker, QueryRuleSizeIsAskedForAndChecked) {
  search_->set_sample("syslog-*", "hits-8x.json");
  Value rule = query_rule();
  rule["size"] = 500;
  run("logquery:disk", rule);
  ASSERT_EQ(search_->requests().size(), 1u);
  EXPECT_NE(search_->requests()[0]["body"].get<std::string>().find(R"(, "size": 500)"),
            std::string::npos);
  EXPECT_TRUE(lines_at("WARNING").empty()) << "all it matched came";
  rule["size"] = 20000;
  run("logquery:disk", rule);
  EXPECT_EQ(search_->requests().size(), 1u) << "no search for a rule that does not read";
  EXPECT_EQ(lines_at("ERROR").size(), 1u);
  EXPECT_NE(lines_at("ERROR")[0].find("rule field 'size' must be a whole number from 1 to 10000"),
            std::string::npos)
      << lines_at("ERROR")[0];
}

// ------------------------------------------------------------ failed searches

// What a 200 must hold before it is walked; everything else is a failed search.
TEST(ResponseShape, EnvelopeUpToTheListOfBucketsOrHits) {
  struct Case {
    const char* rule;      // "agg" (top aggregation "genres"), "query" or "other"
    std::string response;  // JSON text
    const char* problem;   // nullptr: fit to walk
  };
  // The levels are checked from the outside in, and the first one that does not fit gives the
  // text. The same texts appear as the cause in the error line when a whole run fails this way.
  const char* kNoAggregations = "the response has no aggregations mapping";
  const char* kNoGenres = "the response has no aggregation 'genres'";
  const char* kNoBuckets = "aggregation 'genres' of the response has no list of buckets";
  const char* kNoHits = "the response has no list hits.hits";
  const std::vector<Case> cases = {
      {"agg", read_sample("terms-agg-8x.json"), nullptr},
      {"agg", R"({"aggregations": {"genres": {"buckets": []}}})", nullptr},
      // Inside a bucket is one object's business, not the answer's.
      {"agg", R"({"aggregations": {"genres": {"buckets": [{"doc_count": 1}, 7]}}})", nullptr},
      {"agg", read_sample("size0-8x.json"), kNoAggregations},
      {"agg", "{}", kNoAggregations},
      {"agg", "[]", kNoAggregations},
      {"agg", R"("aggregations")", kNoAggregations},
      {"agg", R"({"aggregations": null})", kNoAggregations},
      {"agg", R"({"aggregations": [{"genres": {"buckets": []}}]})", kNoAggregations},
      {"agg", R"({"aggregations": {}})", kNoGenres},
      {"agg", R"({"aggregations": {"other": {"buckets": []}}})", kNoGenres},
      {"agg", R"({"aggregations": {"genres": null}})", kNoBuckets},
      {"agg", R"({"aggregations": {"genres": {"value": 1.5}}})", kNoBuckets},
      {"agg", R"({"aggregations": {"genres": {"buckets": {"a": {"doc_count": 1}}}}})", kNoBuckets},
      {"agg", R"({"aggregations": {"genres": {"buckets": null}}})", kNoBuckets},
      {"query", read_sample("hits-7x.json"), nullptr},
      {"query", read_sample("size0-8x.json"), nullptr},
      {"query", R"({"hits": {"hits": [{"_id": "no source"}]}})", nullptr},
      {"query", "{}", kNoHits},
      {"query", "[]", kNoHits},
      {"query", R"({"hits": []})", kNoHits},
      {"query", R"({"hits": {"total": {"value": 0}}})", kNoHits},
      {"query", R"({"hits": {"hits": {}}})", kNoHits},
      {"query", read_sample("terms-agg-8x.json"), kNoHits},  // filter_path=aggregations
      {"agg", read_sample("hits-7x.json"), kNoAggregations},
      // Answers of other rule types are not walked.
      {"other", "[]", nullptr},
      {"other", "null", nullptr},
  };
  const Value agg = aggregate_rule(
      Value::parse(R"({"aggrs": {"aname": "genres", "atype": "terms", "field": "g"}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.response.substr(0, 80));
    const std::string kind = c.rule;
    // Type "x" is neither of the two kinds whose answers are walked, so even a null answer is no
    // problem for it.
    const Value rule = kind == "agg" ? agg : kind == "query" ? query_rule() : Value{{"type", "x"}};
    const auto problem = response_shape_problem(rule, Value::parse(c.response));
    // The text after << is evaluated only when the check fails, that is, when `problem` holds a
    // value to dereference.
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      EXPECT_EQ(problem.value_or("(none)"), c.problem);
    }
  }
  // The rule, not the answer, lacks what the check needs.
  Value no_aname = agg;
  no_aname["aggrs"].erase("aname");
  // A rule field that is missing is thrown rather than returned, so the worker can blame the rule
  // and not the search. An empty rule throws as well, whereas an unfamiliar type is accepted.
  EXPECT_THROW(response_shape_problem(no_aname, Value::object()), RuleFieldError);
  EXPECT_THROW(response_shape_problem(Value::object(), Value::object()), RuleFieldError);
}

TEST_F(Worker, StatusOtherThan200GivesAnErrorResultForMetricsThenAlerts) {
  struct Case {
    long status;
    std::string body;
    const char* sample;  // sent instead of body when set
    std::string logged;  // how the warning line shows the body; empty: whole
  };
  // A body of megabytes is cut at 4 KiB in the log, never inside a character.
  const std::string huge = std::string(4095, 'a') + "\u00e9" + std::string(15000, 'b');
  const std::vector<Case> cases = {
      {404, "", "error-404-index-not-found.json", ""},
      {201, read_sample("terms-agg-8x.json"), nullptr, ""},
      {500,
       R"({"error":{"root_cause":[{"type":"null_pointer_exception","reason":null}],)"
       R"("type":"null_pointer_exception","reason":null},"status":500})",
       nullptr, ""},
      {503, "", "error-503-no-shard-available.json", ""},
      {502, huge, nullptr, std::string(4095, 'a') + "\u2026 (19097 bytes)"},
  };
  const Value rule = aggregate_rule(
      Value::parse(R"({"aggrs": {"aname": "genres", "atype": "terms", "field": "genre"}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    reset();
    std::string body = c.body;
    if (c.sample != nullptr) {
      search_->set_sample("weblogs-*", c.sample);
      body = read_sample(c.sample);
    } else {
      search_->set_response("weblogs-*", static_cast<int>(c.status), body);
    }
    ASSERT_NO_FATAL_FAILURE(expect_error_result("logquery:broken", rule, c.status));

    const auto warnings = lines_at("WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    // Beside the body, one line names the rule, the status and the index.
    EXPECT_EQ(warnings[1].substr(warnings[1].find(" - ") + 3),
              "Search for rule logquery:broken answered " + std::to_string(c.status) +
                  " for index weblogs-*");
    const std::string tail =
        "[WARNING] rookwatchd - " + (c.logged.empty() ? trim_newlines(body) : c.logged);
    EXPECT_TRUE(warnings[0].size() >= tail.size() &&
                warnings[0].compare(warnings[0].size() - tail.size(), tail.size(), tail) == 0)
        << warnings[0];
    EXPECT_TRUE(lines_at("ERROR").empty());
    EXPECT_TRUE(state_keys().empty());
    EXPECT_EQ(outcome("logquery:broken"), RuleRuns::Outcome::kFailed);
  }
}

TEST_F(Worker, TimedOutSearchGivesTheTimeoutResultAndTheWorkerGoesOn) {
  // The client gives up after one second, while the double is told to take 3.0 over its answer.
  // The body itself is valid, so only the delay can make this run fail.
  reset(1);
  search_->set_response("slow-*", 200, read_sample("terms-agg-8x.json"), 3.0);
  search_->set_sample("weblogs-*", "terms-agg-8x.json");

  AlertWatcher watcher(*config_);
  run("logquery:slow", aggregate_rule(Value::parse(R"({"index": "slow-*",
      "aggrs": {"aname": "genres", "atype": "terms", "field": "genre"}})")));
  auto [alert, metrics_before_alert] = watcher.result();
  const auto metrics = drain(config_->metric_queue);

  ASSERT_TRUE(alert.has_value());
  EXPECT_GE(metrics_before_alert, 1u);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(alert->result, metrics[0].result);
  // The whole result is compared, so it must have no further fields. The rc is 504 although no
  // HTTP status was received.
  EXPECT_EQ(metrics[0].result,
            Value::parse(R"({"alert_hostname": "rookwatchd", "alert_object": "rookwatchd",
                "rc": 504, "rc_text": "Timeout occurred while executing query logquery:slow",
                "elapsed_time": 0})"));
  EXPECT_EQ(
      sink_->lines_with({"[WARNING] rookwatchd - Query timeout occurred for rule logquery:slow"})
          .size(),
      1u);
  EXPECT_TRUE(state_keys().empty());
  EXPECT_EQ(outcome("logquery:slow"), RuleRuns::Outcome::kFailed);

  // The same runner is used again right after the timeout, and its search must succeed as if
  // nothing had happened.
  run("logquery:genres", aggregate_rule(Value::parse(
                             R"({"aggrs": {"aname": "genres", "atype": "terms", "field": "g"}})")));
  EXPECT_EQ(drain(config_->metric_queue).size(), 3u);
  EXPECT_EQ(drain(config_->alert_queue).size(), 3u);
  EXPECT_TRUE(lines_at("ERROR").empty());
}

// Nothing matched: an empty list of buckets or hits is a healthy answer, and the run
// counts as a successful search.
TEST_F(Worker, EmptyBucketsOrHitsGiveNoResultsAndASuccessfulRun) {
  Value no_buckets = sample("terms-agg-8x.json");
  no_buckets["aggregations"]["genres"]["buckets"] = Value::array();
  search_->set_response("weblogs-*", 200, no_buckets.dump());
  run("logquery:quiet-agg",
      aggregate_rule(
          Value::parse(R"({"aggrs": {"aname": "genres", "atype": "terms", "field": "g"}})")));
  // A size-0 answer still carries an empty hits.hits.
  search_->set_sample("syslog-*", "size0-8x.json");
  run("logquery:quiet-query", query_rule());

  // Both runs share one config, so one look at the queues at the end covers the two of them.
  EXPECT_TRUE(drain(config_->metric_queue).empty());
  EXPECT_TRUE(drain(config_->alert_queue).empty());
  EXPECT_EQ(search_->requests().size(), 2u);
  EXPECT_EQ(outcome("logquery:quiet-agg"), RuleRuns::Outcome::kSucceeded);
  EXPECT_EQ(outcome("logquery:quiet-query"), RuleRuns::Outcome::kSucceeded);
  EXPECT_TRUE(lines_at("ERROR").empty());
  EXPECT_TRUE(lines_at("WARNING").empty());
}

// A search that got no usable answer, however it failed, reaches the receiver as the
// 502 error result (metrics first) with the cause in one error line, and the run counts
// as failed.
TEST_F(Worker, SearchWithoutAUsableAnswerGivesThe502ErrorResult) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // sets up the double or the runner
    Value rule;
    std::string cause;  // the error message's start after "Search for rule logquery:r failed: "
  };
  const Value agg = aggregate_rule(
      Value::parse(R"({"aggrs": {"aname": "genres", "atype": "terms", "field": "genre"}})"));
  const Value query = query_rule();
  auto answer = [](const char* index, std::string body) {
    return [index, body] { search_->set_response(index, 200, body); };
  };
  const std::vector<Case> cases = {
      // Port 1 of the double's address: nothing listens there.
      {"refused", [this] { reset(5, search_->host(), 1); }, agg,
       "POST http://" + search_->host() + ":1/weblogs-*/_search: "},
      {"name not resolved", [this] { reset(5, "no-such-host.invalid", 9200); }, agg,
       "POST http://no-such-host.invalid:9200/weblogs-*/_search: "},
      {"empty reply", [] { search_->set_drop("weblogs-*", "close"); }, agg,
       "POST http://" + search_->host() + ":" + std::to_string(search_->port()) +
           "/weblogs-*/_search: "},
      {"reset", [] { search_->set_drop("syslog-*", "reset"); }, query,
       "POST http://" + search_->host() + ":" + std::to_string(search_->port()) +
           "/syslog-*/_search: "},
      {"not JSON", answer("weblogs-*", "<html><body>Bad Gateway</body></html>"), agg,
       "search response (status 200) is not JSON: "},
      {"empty body", answer("syslog-*", ""), query, "search response (status 200) is not JSON: "},
      {"no aggregations", answer("weblogs-*", read_sample("size0-8x.json")), agg,
       "the response has no aggregations mapping"},
      {"no buckets", answer("weblogs-*", R"({"aggregations": {"genres": {"value": null}}})"), agg,
       "aggregation 'genres' of the response has no list of buckets"},
      {"no hits", answer("syslog-*", R"({"took": 3, "timed_out": false})"), query,
       "the response has no list hits.hits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    search_->clear_scenarios();
    c.arrange();
    ASSERT_NO_FATAL_FAILURE(expect_error_result("logquery:r", c.rule, 502));

    const auto errors = lines_at("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    const std::string message = errors[0].substr(errors[0].find(" - ") + 3);
    EXPECT_EQ(message.rfind("Search for rule logquery:r failed: " + c.cause, 0), 0u) << message;
    EXPECT_TRUE(lines_at("WARNING").empty());
    EXPECT_TRUE(state_keys().empty());
    EXPECT_EQ(outcome("logquery:r"), RuleRuns::Outcome::kFailed);
  }
}

// A failure of the rule itself: one error line naming the rule key and the cause, and
// no result.
TEST_F(Worker, FailureWithoutAPathOfItsOwnIsOneErrorLine) {
  struct Case {
    const char* what;
    Value rule;
    std::string body;   // answered with status 200; empty: no scenario
    // A rule that cannot even form its request fails with 0 searches. One whose gap shows only
    // when the answer is evaluated has sent 1.
    size_t requests;    // searches sent
    std::string cause;  // the whole error message
  };
  Value no_index = aggregate_rule();
  no_index.erase("index");
  Value no_searchtime = aggregate_rule();
  no_searchtime.erase("searchtime");
  const Value genres =
      Value::parse(R"({"aggrs": {"aname": "genres", "atype": "terms", "field": "genre"}})");
  // Passing `genres` makes the rule fit the sample answer, so that the missing field is the only
  // thing that can fail.
  Value no_critical = aggregate_rule(genres);
  no_critical.erase("critical");
  Value no_normal_message = aggregate_rule(genres);
  no_normal_message["messages"].erase("normal");
  Value no_warning_message = query_rule(Value::parse(R"({"aggrs": {"aname": "state"}})"));
  no_warning_message["messages"].erase("warning");
  const Value unswitched_scriptlet = query_rule(Value::parse(
      R"({"aggrs": {"aname": "state"}, "scriptlets": [{"name": "a", "scriptlet": "pass"}]})"));
  const std::vector<Case> cases = {
      {"rule without index", no_index, "", 0,
       "Rule logquery:r failed: rule field 'index' is missing"},
      {"rule without searchtime", no_searchtime, "", 0,
       "Rule logquery:r failed: rule field 'searchtime' is missing"},
      {"empty searchtime", aggregate_rule(Value{{"searchtime", ""}}), "", 0,
       "Rule logquery:r failed: invalid relative time ''"},
      {"rule without critical", no_critical, read_sample("terms-agg-8x.json"), 1,
       "Rule logquery:r failed: rule field 'critical' is missing"},
      // Every bucket or hit would need it: the rule's fault, said once.
      {"aggregate rule without a normal message", no_normal_message,
       read_sample("terms-agg-8x.json"), 1,
       "Rule logquery:r failed: rule field 'messages.normal' is missing"},
      {"query rule without a warning message", no_warning_message, read_sample("hits-7x.json"), 1,
       "Rule logquery:r failed: rule field 'messages.warning' is missing"},
      {"scriptlet item without enabled", unswitched_scriptlet, read_sample("hits-7x.json"), 1,
       "Rule logquery:r failed: rule field 'scriptlets.enabled' is missing"},
      {"aggrs without aname", aggregate_rule(Value{{"aggrs", Value::object()}}),
       read_sample("terms-agg-8x.json"), 1,
       "Rule logquery:r failed: rule field 'aggrs.aname' is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    redis_->cli({"FLUSHALL"});
    search_->clear_requests();
    reset();
    const std::string index = c.rule.value("index", "weblogs-*");
    // Scenarios of earlier rows stay set, which does no harm: the rows without a body fail before
    // they send anything.
    if (!c.body.empty()) search_->set_response(index, 200, c.body);
    run("logquery:r", c.rule);

    const auto errors = lines_at("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    // The whole message is compared. It begins with "Rule", not with "Search for rule" as for a
    // failed search, and comes once although the answer holds several buckets or hits.
    EXPECT_EQ(errors[0].substr(errors[0].find(" - ") + 3), c.cause);
    EXPECT_EQ(search_->requests().size(), c.requests);
    EXPECT_TRUE(drain(config_->metric_queue).empty());
    EXPECT_TRUE(drain(config_->alert_queue).empty());
    EXPECT_TRUE(state_keys().empty());
    // The rule's objects went unseen: expiry must not read this as "all quiet".
    EXPECT_EQ(outcome("logquery:r"), RuleRuns::Outcome::kFailed);
  }
}

// A failure while evaluating one bucket or hit costs that result only: one error line
// naming the rule, host and object, and every other result is evaluated, stored and
// queued. The search worked, so the run counts as succeeded for expiry: the rule's
// other objects expire as usual, and the failed objects are named so that expiry keeps
// them as they are instead of reading their silence as going quiet.
TEST_F(Worker, OneFailingResultCostsOnlyItself) {
  Value hits_without_source = sample("hits-7x.json");
  {
    Value& hits = hits_without_source["hits"]["hits"];
    Value bare = hits[0];
    bare.erase("_source");
    hits.insert(hits.begin() + 1, bare);
  }
  Value bucket_without_key = sample("terms-agg-7x.json");
  bucket_without_key["aggregations"]["group_by_state"]["buckets"][0].erase("key");  // ID, 27
  const Value by_state = Value::parse(R"({"warning": 22, "critical": 26,
      "aggrs": {"aname": "group_by_state", "atype": "terms", "field": "state.keyword"}})");
  Value no_critical_message = aggregate_rule(by_state);
  no_critical_message["messages"].erase("critical");
  const std::string wrongtype = "Rule logquery:r failed for host TX object http-5xx: ";

  struct Case {
    const char* what;
    Value rule;
    std::string body;
    std::string hash_at;  // an object id whose state key holds a Redis hash
    size_t results;
    std::vector<std::string> errors;  // whole messages; one ending in ": " is a prefix
    std::vector<std::string> failed;  // the object ids expiry is to keep as they are
  };
  const std::vector<Case> cases = {
      {"hit without _source",
       query_rule(Value::parse(R"({"aggrs": {"aname": "state"}})")),
       hits_without_source.dump(),
       "",
       2,
       {"Rule logquery:r failed for host (none) object (none): a hit of the response has no "
        "_source"},
       {}},
      {"critical buckets without a critical message",
       no_critical_message,
       read_sample("terms-agg-7x.json"),
       "",
       8,
       {"Rule logquery:r failed for host ID object http-5xx: rule field 'messages.critical' is "
        "missing",
        "Rule logquery:r failed for host TX object http-5xx: rule field 'messages.critical' is "
        "missing"},
       {"logquery:r:ID:http-5xx", "logquery:r:TX:http-5xx"}},
      {"bucket without key",
       aggregate_rule(by_state),
       bucket_without_key.dump(),
       "",
       9,
       {"Rule logquery:r failed for host (none) object http-5xx: a bucket of aggregation "
        "'group_by_state' has no key"},
       {}},
      {"state key of another Redis type",
       aggregate_rule(by_state),
       read_sample("terms-agg-7x.json"),
       "logquery:r:TX:http-5xx",
       9,
       {wrongtype},
       {"logquery:r:TX:http-5xx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    redis_->cli({"FLUSHALL"});
    reset();
    if (!c.hash_at.empty()) {
      redis_->cli({"HSET", std::string(kStatePrefix) + ":" + c.hash_at, "f", "v"});
    }
    search_->set_response(c.rule["index"].get<std::string>(), 200, c.body);
    run("logquery:r", c.rule);

    const auto errors = lines_at("ERROR");
    ASSERT_EQ(errors.size(), c.errors.size());
    for (size_t i = 0; i < errors.size(); ++i) {
      const std::string message = errors[i].substr(errors[i].find(" - ") + 3);
      if (c.errors[i].back() == ' ') {
        EXPECT_EQ(message.rfind(c.errors[i], 0), 0u) << message;
      } else {
        EXPECT_EQ(message, c.errors[i]);
      }
    }
    const auto metrics = drain(config_->metric_queue);
    EXPECT_EQ(metrics.size(), c.results);
    EXPECT_EQ(drain(config_->alert_queue).size(), c.results);
    EXPECT_EQ(state_keys().size(), c.results + (c.hash_at.empty() ? 0 : 1));
    // The search worked: the rule's other objects may expire, the failed ones are kept.
    EXPECT_EQ(outcome("logquery:r"), RuleRuns::Outcome::kSucceeded);
    EXPECT_EQ(config_->rule_runs.failed_objects("logquery:r"), c.failed);
  }
  // The results after the failing one were evaluated like any other.
  EXPECT_EQ(stored("logquery:r:MO:http-5xx")["state"], 0);
  EXPECT_EQ(stored("logquery:r:AL:http-5xx")["state"], 1);
}

// ------------------------------------------------------------ names and records

// The bytes Redis holds under a state key.
long long stored_bytes(RedisServer& redis, const std::string& objid) {
  return std::stoll(redis.cli({"STRLEN", std::string(kStatePrefix) + ":" + objid}));
}

// A 20 MB bucket key or host field is cut at 1 KiB on a character boundary: the state key,
// the record, the metric and the alert all hold the cut name, and one WARNING names the
// rule and the full length.
TEST_F(Worker, LongHostsAndObjectsAreCutAtOneKibibyte) {
  // "h" and then two-byte characters: the cut falls inside one and keeps 1,023 bytes.
  std::string huge = "h";
  for (int i = 0; i < 10'000'000; ++i) huge += "\xc3\xa9";
  const std::string cut = huge.substr(0, 1023);
  const std::string long_object = "o" + std::string(4999, 'x');

  struct Case {
    const char* what;
    Value rule;
    Value response;
    std::string host;    // as the results hold it
    std::string object;  // as the results hold it
    std::vector<std::string> warnings;
  };
  const Value hits_rule = query_rule(Value::parse(R"({"subaggrs": {"aname": "obj"}})"));
  const auto hit = [](const std::string& host, const std::string& object) {
    return Value{{"_source", {{"host", host}, {"obj", object}, {"msg", "full"}}}};
  };
  const std::vector<Case> cases = {
      {"bucket key",
       aggregate_rule(),
       Value{{"aggregations",
              {{"hosts", {{"buckets", Value::array({{{"key", huge}, {"doc_count", 3}}})}}}}}},
       cut,
       "http-5xx",
       {"Rule logquery:long: host of 20,000,001 bytes cut at 1,024 bytes"}},
      {"host field of a hit",
       hits_rule,
       Value{{"hits", {{"hits", Value::array({hit(huge, "disk")})}}}},
       cut,
       "disk",
       {"Rule logquery:long: host of 20,000,001 bytes cut at 1,024 bytes"}},
      {"object field of a hit",
       hits_rule,
       Value{{"hits", {{"hits", Value::array({hit("db1", long_object)})}}}},
       "db1",
       long_object.substr(0, 1024),
       {"Rule logquery:long: object of 5,000 bytes cut at 1,024 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    redis_->cli({"FLUSHALL"});
    reset();
    search_->set_response(c.rule["index"].get<std::string>(), 200, c.response.dump());
    run("logquery:long", c.rule);

    const std::vector<std::string> warnings = lines_at("WARNING");
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].substr(warnings[i].find(" - ") + 3), c.warnings[i]);
    }
    EXPECT_TRUE(lines_at("ERROR").empty());
    const auto metrics = drain(config_->metric_queue);
    const auto alerts = drain(config_->alert_queue);
    ASSERT_EQ(metrics.size(), 1u);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(metrics[0].result["alert_hostname"], c.host);
    EXPECT_EQ(metrics[0].result["alert_object"], c.object);
    EXPECT_EQ(alerts[0].result, metrics[0].result);
    const std::string objid = "logquery:long:" + c.host + ":" + c.object;
    ASSERT_EQ(state_keys().size(), 1u);
    EXPECT_LT(state_keys()[0].size(), 2048u);
    const Value record = stored(objid);
    ASSERT_TRUE(record.is_object()) << objid.substr(0, 80);
    EXPECT_EQ(record["data"], metrics[0].result);
    // The document's copies of the names are cut as well: the record stays small.
    EXPECT_LT(stored_bytes(*redis_, objid), 8 * 1024);
    EXPECT_EQ(outcome("logquery:long"), RuleRuns::Outcome::kSucceeded);
  }
}

// Many long names in one run: ten warnings in full and one count, at each run.
TEST_F(Worker, LongNamesOfOneRunAreWarnedTenTimesAndCounted) {
  Value buckets = Value::array();
  for (int i = 0; i < 13; ++i) {
    buckets.push_back({{"key", std::to_string(i) + std::string(2000, 'k')}, {"doc_count", 1}});
  }
  search_->set_response("weblogs-*", 200,
                        Value{{"aggregations", {{"hosts", {{"buckets", buckets}}}}}}.dump());
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    run("logquery:many", aggregate_rule());
    const std::vector<std::string> warnings = lines_at("WARNING");
    ASSERT_EQ(warnings.size(), 11u * static_cast<size_t>(pass));
    EXPECT_NE(warnings[0].find("Rule logquery:many: host of 2,001 bytes cut at 1,024 bytes"),
              std::string::npos);
    EXPECT_NE(warnings.back().find(" - ... and 3 more hosts or objects cut at 1,024 bytes in "
                                   "this run of rule logquery:many"),
              std::string::npos)
        << warnings.back();
    EXPECT_EQ(drain(config_->metric_queue).size(), 13u);
  }
  EXPECT_EQ(state_keys().size(), 13u);
}

// A state record past 1 MiB is not stored: that object's result fails with one ERROR line,
// its alert and metric are not sent, and the other hits are recorded as usual, whether
// states are written per response or per result. Its message, filled past 64 KiB, says
// so and stays the template.
TEST_F(Worker, StateRecordOverOneMebibyteIsRefusedAndTheOthersAreStored) {
  const Value rule = query_rule(
      Value::parse(R"({"messages": {"normal": "ok", "warning": "{alert_hostname}: {msg}"}})"));
  const auto hit = [](const std::string& host, const std::string& msg) {
    return Value{{"_source", {{"host", host}, {"msg", msg}}}};
  };
  const std::string big(2'000'000, 'm');
  search_->set_response(
      "syslog-*", 200,
      Value{
          {"hits", {{"hits", Value::array({hit("h1", "full"), hit("h2", big), hit("h3", "ro")})}}}}
          .dump());
  for (const auto writes :
       {RuleRunner::StateWrites::kPerResponse, RuleRunner::StateWrites::kPerResult}) {
    SCOPED_TRACE(writes == RuleRunner::StateWrites::kPerResponse ? "per response" : "per result");
    redis_->cli({"FLUSHALL"});
    reset();
    runner_ = std::make_unique<RuleRunner>(
        *config_,
        std::make_unique<StateTracker>(
            std::make_unique<RedisStore>(state_record_store(state_options()))),
        std::make_unique<ElasticsearchApiClient>(config_->daemon_config.at("elasticsearch")),
        writes);
    run("logquery:big", rule);

    const std::vector<std::string> errors = lines_at("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    const std::string error = errors[0].substr(errors[0].find(" - ") + 3);
    EXPECT_TRUE(std::regex_match(
        error, std::regex("Rule logquery:big failed for host h2 object disk: record of "
                          "2,0[0-9]{2},[0-9]{3} bytes not stored: more than the 1,048,576 bytes "
                          "a record may take")))
        << error;
    EXPECT_EQ(sink_
                  ->lines_with({"[WARNING]",
                                "Disk full: message longer than 65,536 bytes in "
                                "warning message field"})
                  .size(),
              1u);
    EXPECT_TRUE(sink_->lines_with({"invalid format string"}).empty());
    EXPECT_EQ(state_keys(),
              (std::vector<std::string>{std::string(kStatePrefix) + ":logquery:big:h1:disk",
                                        std::string(kStatePrefix) + ":logquery:big:h3:disk"}));
    EXPECT_EQ(stored("logquery:big:h3:disk")["data"]["rc_text"], "h3: ro");
    const auto alerts = drain(config_->alert_queue);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].result["alert_hostname"], "h1");
    EXPECT_EQ(alerts[1].result["alert_hostname"], "h3");
    EXPECT_EQ(config_->rule_runs.failed_objects("logquery:big"),
              std::vector<std::string>{"logquery:big:h2:disk"});
  }
}

// --------------------------------------------------------------- worker_thread

// Joins the threads, failing the test when they have not all ended within `limit`.
void join_within(std::vector<std::thread>& threads, std::chrono::seconds limit) {
  // std::thread has no join with a time limit, so the joins run on a helper thread and the wait is
  // on its future.
  auto joined = std::async(std::launch::async, [&threads] {
    for (auto& t : threads) t.join();
  });
  if (joined.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "worker threads did not end within " << limit.count() << " s";
    // abort() need not write out buffered output, so it is flushed first or the failure message
    // could be lost. Returning is no way out: the future's destructor would wait for the stuck
    // join.
    std::fflush(nullptr);
    std::abort();  // joinable threads cannot be left behind
  }
}

TEST_F(Worker, WorkerThreadsRunQueuedItemsAndEndOnTheExitBit) {
  search_->set_sample("weblogs-a", "terms-agg-8x.json");
  search_->set_sample("weblogs-b", "terms-agg-7x.json");
  search_->set_sample("syslog-*", "hits-7x.json");
  std::vector<std::thread> workers;
  for (int i = 0; i < config_->work_threads; ++i) {
    // std::thread copies its arguments, so the shared config is passed through std::ref.
    workers.emplace_back(worker_thread, std::ref(*config_));
  }
  Value no_index = aggregate_rule();
  no_index.erase("index");
  const std::vector<WorkItem> items = {
      {"logquery:a", aggregate_rule(Value::parse(R"({"index": "weblogs-a",
          "aggrs": {"aname": "genres", "atype": "terms", "field": "genre"}})"))},
      {"logquery:b", aggregate_rule(Value::parse(R"({"index": "weblogs-b",
          "aggrs": {"aname": "group_by_state", "atype": "terms", "field": "state"}})"))},
      {"logquery:broken", no_index},
      {"logquery:c", query_rule(Value::parse(R"({"aggrs": {"aname": "state"}})"))},
      {"logquery:gone", aggregate_rule(Value{{"index", "gone"}})},
  };
  for (const auto& item : items) config_->work_queue.put(item);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // unfinished() also counts items that a worker has taken but not yet marked done, so it reaches
  // 0 only when all the work is over. The broken rule must be marked done too, or this would wait
  // out the whole 30 seconds.
  while (config_->work_queue.unfinished() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(config_->work_queue.unfinished(), 0u);
  // The exit bit is set only after the queue is worked off, because an item taken later is not
  // run, as the next test shows.
  config_->request_exit();
  join_within(workers, 15s);

  const auto metrics = drain(config_->metric_queue);
  const auto alerts = drain(config_->alert_queue);
  // 3 + 10 buckets, 2 hits, one 404 error result; every object is new.
  EXPECT_EQ(metrics.size(), 16u);
  EXPECT_EQ(alerts.size(), 16u);
  // One fewer than the results, since the 404 error result leaves no record.
  EXPECT_EQ(state_keys().size(), 15u);
  // Five items make four searches: the rule without an index fails before it sends one.
  EXPECT_EQ(search_->requests().size(), 4u);
  // Two workers share the items, so the order of results across rules is not fixed and this one is
  // looked up by its rule key.
  const auto gone = std::find_if(metrics.begin(), metrics.end(), [](const ResultPair& p) {
    return p.item.name == "logquery:gone";
  });
  ASSERT_NE(gone, metrics.end());
  EXPECT_EQ(gone->result["rc"], 404);
  const auto errors = lines_at("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Rule logquery:broken failed: rule field 'index' is missing"),
            std::string::npos);
  EXPECT_EQ(sink_->lines_with({"[INFO] rookwatchd - [tid=", "] Worker thread started"}).size(), 2u);
}

TEST_F(Worker, ItemTakenAfterTheExitBitIsNeitherRunNorMarkedDone) {
  search_->set_sample("weblogs-*", "terms-agg-8x.json");
  std::vector<std::thread> workers;
  for (int i = 0; i < config_->work_threads; ++i) {
    workers.emplace_back(worker_thread, std::ref(*config_));
  }
  config_->request_exit();
  config_->work_queue.put(WorkItem{"logquery:late", aggregate_rule()});
  join_within(workers, 15s);

  // Taken and left, or still queued when the woken workers ended before it came: never
  // run, never marked done.
  EXPECT_LE(config_->work_queue.size(), 1u);
  EXPECT_EQ(config_->work_queue.unfinished(), 1u);
  EXPECT_TRUE(search_->requests().empty());
  EXPECT_TRUE(drain(config_->metric_queue).empty());
  EXPECT_TRUE(drain(config_->alert_queue).empty());
  EXPECT_TRUE(state_keys().empty());
}

}  // namespace
}  // namespace rookwatchd
