// The replay engine over answers given pass by pass: the worker's evaluation, the alert
// states and expiry at the passes' own times, and nothing but the in-memory store written.
#include "ruletools/replay_engine.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"

namespace rookwatchd::tools {
namespace {

// The client under test answers from a function, so the host and port here only fill in the
// elasticsearch block it is built from.
const Value kDocument = Value::parse(R"({
  "elasticsearch": {"hostname": "127.0.0.1", "port": 1, "timestamp_field": "@timestamp"},
  "tuning": {"expiry_feed_interval": 60}})");

// The given members are laid over the defaults, so "{}" keeps the thresholds 10 and 100: a count
// of 12 is rc 1 and a count of 5 is rc 0.
Value rule_with(const char* members) {
  Value rule = Value::parse(R"({
    "name": "logins", "type": "aggregate", "index": "auth-*", "query": "*",
    "searchtime": "-1m", "alert_object": "logins", "warning": 10, "critical": 100,
    "aggrs": {"aname": "hosts", "atype": "terms", "field": "host"},
    "messages": {"normal": "{measure} ok", "warning": "{measure} warn", "critical": "c"}})");
  rule.update(Value::parse(members));
  return rule;
}

// One bucket for db01 with `count`; a negative count: no bucket at all.
SearchResponse buckets(long long count) {
  // The aggregation "hosts" is present even without a bucket, so a count of -1 is a good answer in
  // which no host appears, not a failed search. A count of 0 still gives db01 a bucket.
  Value list = Value::array();
  if (count >= 0) list.push_back(Value{{"key", "db01"}, {"doc_count", count}});
  Value body{{"aggregations", {{"hosts", {{"buckets", list}}}}}};
  return SearchResponse{200, body.dump()};
}

// Plays one scripted answer per search, with nullopt standing for a search that throws. The
// client's function captures this, so the object must stay where it was built, and engine is
// declared last so that the script, the index and the bodies exist before it and outlive it.
struct Scripted {
  explicit Scripted(const char* members, std::vector<std::optional<long long>> script)
      : script_(std::move(script)),
        engine(kDocument, "logquery:logins", rule_with(members),
               std::make_unique<AnswerClient>(kDocument.at("elasticsearch"),
                                              [this](const std::string& body) {
                                                // The body is kept before the answer is chosen, so a
                                                // search that throws is counted in bodies too.
                                                bodies.push_back(body);
                                                const auto m = script_.at(next_++);
                                                if (!m) throw TransportError("Connection refused");
                                                return buckets(*m);
                                              }),
               make_logger(spdlog::level::info, std::make_shared<spdlog::sinks::null_sink_mt>()),
               nullptr) {}

  std::vector<std::string> all(double start, double step) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < script_.size(); ++i) {
      // Pass i runs at start + step * i and is labelled i + 1: with a step of 60, label 3 is start
      // + 120 s.
      const ReplayPass pass = engine.pass(start + step * static_cast<double>(i));
      for (const ReplayRecord& r : pass.records) {
        out.push_back(std::to_string(i + 1) + " " + r.host + " " + r.rc.dump() + " " + r.why);
      }
      if (pass.failed) out.push_back(std::to_string(i + 1) + " failed: " + pass.failure);
    }
    return out;
  }

  std::vector<std::optional<long long>> script_;
  std::size_t next_ = 0;
  std::vector<std::string> bodies;
  ReplayEngine engine;
};

TEST(ReplayEngine, RecordsWithTheirReasonsAtThePassesTimes) {
  // 12 is a first sighting at rc 1, the second 12 changes nothing, 5 drops to rc 0, and the
  // refused search is recorded under the host rookwatchd. The last 5 is still rc 0, so the error
  // did not disturb db01's state.
  Scripted run("{}", {12, 12, 5, std::nullopt, 5});
  EXPECT_EQ(run.all(1'700'000'000, 60),
            (std::vector<std::string>{"1 db01 1 first sighting", "3 db01 0 change",
                                      "4 rookwatchd 502 error",
                                      "4 failed: search failed: Connection refused"}));
  // Each window ends at its pass's time.
  ASSERT_EQ(run.bodies.size(), 5U);
  EXPECT_NE(run.bodies[0].find(R"("lte": "2023-11-14T22:13:20Z")"), std::string::npos)
      << run.bodies[0];
  EXPECT_NE(run.bodies[1].find(R"("lte": "2023-11-14T22:14:20Z")"), std::string::npos)
      << run.bodies[1];
}

// A seeded record is the state the first pass is judged against.
TEST(ReplayEngine, SeededRecordsAreTheStartingState) {
  Scripted run("{}", {5});
  // The seeded state is 2 and a count of 5 gives rc 0, so the pass reports a change where an
  // unseeded engine would report a first sighting.
  run.engine.seed("logquery:logins:db01:logins",
                  Value{{"id", "logquery:logins:db01:logins"},
                        {"track_start", 1.0},
                        {"last_change", 1.0},
                        {"last_touched", 1'700'000'000.0},
                        {"state", 2},
                        {"data", {{"alert_hostname", "db01"}, {"alert_object", "logins"}}}});
  EXPECT_EQ(run.all(1'700'000'000, 60), (std::vector<std::string>{"1 db01 0 change"}));
}

TEST(ReplayEngine, ExpiryAndAbsenceAtThePassesTimes) {
  std::vector<std::optional<long long>> silent = {12};
  // One sighting and 19 empty answers make 20 passes, the last of them 19 minutes after the first.
  for (int i = 0; i < 19; ++i) silent.emplace_back(-1);
  Scripted expiring("{}", silent);
  EXPECT_EQ(expiring.all(1'700'000'000, 60),
            (std::vector<std::string>{"1 db01 1 first sighting", "16 db01 0 expiry"}));
  // Pass 6 is 5 * 60 = 300 s after the sighting and pass 16 is 900 s after it. Both periods
  // therefore count from the last sighting: 15 minutes counted from the absence would end at pass
  // 21, beyond the script.
  Scripted absent(R"({"absent_after": "5m", "forget_after": "15m"})", silent);
  EXPECT_EQ(absent.all(1'700'000'000, 60),
            (std::vector<std::string>{"1 db01 1 first sighting", "6 db01 2 absence",
                                      "16 db01 0 forgotten"}));
}

}  // namespace
}  // namespace rookwatchd::tools
