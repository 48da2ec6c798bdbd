// The expiry pass over a state store on a real three-node Redis Cluster: a rule's
// objects are spread over every master by the hash slots of their keys, and the pass
// has to find all of them through the one connection its thread holds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "expiry/expiry_loop.h"
#include "log_capture.h"
#include "redis_cluster.h"
#include "runtime/context.h"
#include "statetracker/state_tracker.h"
#include "stores/store_redis.h"

namespace rookwatchd {
namespace {

using testing::CapturingSink;
using testing::RedisCluster;

// Both tests seed state records, run expire_rule once through a StateTracker whose clock is a
// lambda over a local variable, then drain the alert queue without waiting and compare it with the
// ids they seeded. The first checks placement by hand, two objects per master, and moves the clock
// forward; the second holds the clock still and backdates the records instead. The store options
// go both to the tracker's store and to the Config, and a capturing sink collects the log so that
// its lines can be checked too.
constexpr const char* kPrefix = "st";

// Empty lines are dropped, so empty redis-cli output counts as zero keys.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(ClusterExpiry, IdleObjectsOnEveryMasterExpireWithOneReturnToNormalEach) {
  RedisCluster cluster;
  // Two objects per master, placed by CLUSTER KEYSLOT of their state keys.
  std::map<std::string, int> node_of;  // object id -> node
  std::map<int, int> per_node;
  // Candidates run until six objects are placed, two for each of three nodes. A host whose key
  // falls on a node that already has two is skipped, so n usually runs past six.
  for (int n = 0; node_of.size() < std::size_t{2} * static_cast<std::size_t>(RedisCluster::kNodes);
       ++n) {
    // Stops the search with a failure instead of looping forever if some node never gets its two
    // keys.
    ASSERT_LT(n, 1000);
    const std::string objid = "logquery:web:host-" + std::to_string(n) + ":http";
    // The slot comes from the whole key, so the prefix and colon must be included exactly as the
    // store writes them.
    const int node = cluster.owner_of(std::string(kPrefix) + ":" + objid);
    if (per_node[node] == 2) continue;
    ++per_node[node];
    node_of[objid] = node;
  }

  RedisStoreOptions options;
  options.host = cluster.host(0);
  options.port = cluster.port(0);
  options.prefix = kPrefix;
  // Both trackers' clocks capture this variable by reference, so assigning to it later moves their
  // time.
  double now = 1'700'000'000.0;
  {
    StateTracker seeding(std::make_unique<RedisStore>(options), [&] { return now; });
    for (const auto& [objid, node] : node_of) {
      // "logquery:web:" is 13 characters long; in "logquery:web:host-7:http" the last colon is at
      // 19, so 6 characters from 13 give "host-7".
      const std::string host = objid.substr(13, objid.rfind(':') - 13);
      seeding.add(objid, 2,
                  Value{{"alert_hostname", host},
                        {"alert_object", "http"},
                        {"rc", 2},
                        {"rc_text", "errors on " + host},
                        {"measure", 9}});
    }
  }
  // Proves the spread before the pass runs: without keys on all masters, a pass that looked at one
  // node could succeed too.
  for (int node = 0; node < RedisCluster::kNodes; ++node) {
    ASSERT_EQ(lines_of(cluster.cli(node, {"KEYS", std::string(kPrefix) + ":*"})).size(), 2u)
        << "node " << node;
  }

  auto sink = std::make_shared<CapturingSink>();
  ConfigSettings settings;
  settings.logger = make_logger(spdlog::level::info, sink);
  settings.state_store = options;
  Config config(std::move(settings));
  // The expiry thread's own tracker, connected to the first node.
  StateTracker tracker(std::make_unique<RedisStore>(options), [&] { return now; });
  // Puts the seeded objects 60 seconds beyond the expiry limit without any real waiting.
  now += STATE_EXPIRE_SECS + 60;
  const Value rule = {{"name", "web"},
                      {"messages", {{"normal", "{alert_hostname} back to normal"}}}};
  expire_rule(config, tracker, WorkItem{"logquery:web", rule}, 1);

  for (int node = 0; node < RedisCluster::kNodes; ++node) {
    EXPECT_EQ(cluster.cli(node, {"KEYS", std::string(kPrefix) + ":*"}), "") << "node " << node;
  }
  std::set<std::string> alerted;
  // A zero wait makes a missing alert fail at once, since expire_rule has already returned.
  for (int i = 0; i < static_cast<int>(node_of.size()); ++i) {
    const auto pair = config.alert_queue.take(std::chrono::milliseconds(0));
    ASSERT_TRUE(pair.has_value()) << "alert " << i << " of " << node_of.size();
    EXPECT_EQ(pair->item.name, "logquery:web");
    EXPECT_EQ(pair->result.value("rc", Value()), 0);
    const std::string host = pair->result.value("alert_hostname", std::string());
    EXPECT_EQ(pair->result.value("rc_text", Value()), host + " back to normal");
    // insert reports false for an id seen before, which catches a second alert for the same
    // object.
    EXPECT_TRUE(alerted.insert("logquery:web:" + host + ":http").second) << host << " twice";
  }
  EXPECT_FALSE(config.alert_queue.take(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(config.metric_queue.size(), node_of.size());
  std::set<std::string> expected;
  for (const auto& [objid, node] : node_of) expected.insert(objid);
  EXPECT_EQ(alerted, expected);
  // The streamed [0] is evaluated only when the expectation fails, so it never indexes an empty
  // list.
  EXPECT_TRUE(sink->lines_with({"ERROR"}).empty()) << sink->lines_with({"ERROR"})[0];
}

// More objects than one read batch holds, spread over the masters: the idle ones expire
// with one line each in listing order, the fresh ones stay, an unreadable one goes
// without an alert; batch boundaries change none of it.
TEST(ClusterExpiry, ManyObjectsAcrossReadBatchesExpireExactlyTheIdleOnes) {
  RedisCluster cluster;
  RedisStoreOptions options;
  options.host = cluster.host(0);
  options.port = cluster.port(0);
  options.prefix = kPrefix;
  const double now = 1'700'000'000.0;
  std::set<std::string> idle;
  std::set<std::string> fresh;
  std::vector<BatchWrite> seed;
  for (int n = 0; n < 1100; ++n) {
    const std::string host = "host-" + std::to_string(n);
    const std::string objid = "logquery:web:" + host + ":http";
    // Of n = 0 to 1099, the 367 multiples of 3 were touched 10 seconds ago and stay; the other 733
    // are 60 seconds past the limit.
    const double touched = n % 3 == 0 ? now - 10 : now - STATE_EXPIRE_SECS - 60;
    (n % 3 == 0 ? fresh : idle).insert(objid);
    // Full records are written directly, so that each can carry its own past timestamps.
    seed.push_back({objid, Value{{"id", objid},
                                 {"track_start", touched},
                                 {"last_change", touched},
                                 {"last_touched", touched},
                                 {"state", 2},
                                 {"data", {{"alert_hostname", host}, {"alert_object", "http"}}}}});
  }
  RedisStore(options).write_many(seed);
  const std::string junk = "logquery:web:junk:http";
  // Sent to the owner of the key because any other master would answer MOVED instead of OK.
  ASSERT_EQ(cluster.cli(cluster.owner_of(std::string(kPrefix) + ":" + junk),
                        {"SET", std::string(kPrefix) + ":" + junk, "\xc1"}),
            "OK");

  auto sink = std::make_shared<CapturingSink>();
  ConfigSettings settings;
  settings.logger = make_logger(spdlog::level::info, sink);
  settings.state_store = options;
  Config config(std::move(settings));
  StateTracker tracker(std::make_unique<RedisStore>(options), [&] { return now; });
  const Value rule = {{"name", "web"},
                      {"messages", {{"normal", "{alert_hostname} back to normal"}}}};
  expire_rule(config, tracker, WorkItem{"logquery:web", rule}, 1);

  std::vector<std::string> expired;
  while (const auto pair = config.alert_queue.take(std::chrono::milliseconds(0))) {
    const std::string host = pair->result.value("alert_hostname", std::string());
    EXPECT_EQ(pair->result.value("rc_text", Value()), host + " back to normal");
    expired.push_back("logquery:web:" + host + ":http");
  }
  EXPECT_EQ(std::set<std::string>(expired.begin(), expired.end()), idle);
  // The set comparison above hides duplicates; the count exposes them.
  EXPECT_EQ(expired.size(), idle.size()) << "each idle object once";
  std::vector<std::string> lines;
  for (const std::string& line : sink->lines_with({"Expiring objid "})) {
    // "Expiring objid " is 15 characters, so start is where the id begins, and the id ends at the
    // next blank.
    const auto start = line.find("Expiring objid ") + 15;
    lines.push_back(line.substr(start, line.find(' ', start) - start));
  }
  EXPECT_EQ(lines, expired) << "one line per expired object, in the order of the alerts";
  EXPECT_EQ(sink->lines_with({"[WARNING]", "unreadable state record " + junk}).size(), 1u);
  RedisStore check(options);
  const std::vector<std::string> left = check.keys("logquery:web");
  // Equality with the fresh set also proves that the junk key was removed, as its name matches the
  // listed rule.
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), fresh);
  EXPECT_TRUE(sink->lines_with({"ERROR"}).empty()) << sink->lines_with({"ERROR"})[0];
}

}  // namespace
}  // namespace rookwatchd
