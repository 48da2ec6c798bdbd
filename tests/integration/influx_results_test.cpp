// The whole daemon writing its results and passes to a real InfluxDB when
// metrics.write_results is on: every object the state store knows has its result
// points, tagged with the rule, host and object, and every pass its summary.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "daemon_stack.h"
#include "influxdb_server.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kArrival = 30s;

Value rows(const InfluxdbServer& server, const std::string& select) {
  const InfluxdbServer::Reply reply = server.query(select, "rw");
  EXPECT_EQ(reply.status, 200) << reply.body;
  const Value body = Value::parse(reply.body);
  const Value& result = body.at("results").at(0);
  if (!result.contains("series")) return Value::array();
  return result.at("series").at(0).at("values");
}

TEST(InfluxResults, EveryResultAndPassIsWrittenAndReadBack) {
  InfluxdbServer influx;
  ASSERT_EQ(influx.query("CREATE DATABASE rw").status, 200);
  DaemonStack stack;
  stack.search().set_sample("weblogs-*", "terms-agg-8x.json");
  Value rule = DaemonStack::aggregate_rule("genres", "weblogs-*");
  rule["aggrs"]["aname"] = "genres";
  stack.put_rule("genres", rule);
  stack.config()["metrics"] = Value{{"host", influx.host()},
                                    {"port", influx.port()},
                                    {"dbname", "rw"},
                                    {"write_uri", "/write"},
                                    {"write_results", true}};
  stack.start();
  ASSERT_TRUE(stack.wait_for_alerts(3, kArrival)) << stack.diagnostics();
  // The third pass's line comes after the second pass's run has had its interval to end,
  // so both passes' results are in hand at the stop (the second's line alone only says its
  // run was queued).
  ASSERT_TRUE(stack.wait_for_passes(3, kArrival)) << stack.diagnostics();
  const auto status = stack.stop(SIGINT);
  ASSERT_TRUE(status.has_value()) << stack.diagnostics();
  EXPECT_EQ(*status, 0);

  // The stop's last flush wrote what was left: one point per object and pass at least.
  std::set<std::string> stored_objects;
  for (const auto& [objid, data] : stack.state_records()) stored_objects.insert(objid);
  const Value points = rows(influx, R"(SELECT rc, measure, elapsed_time, "host", "object" )"
                                    R"(FROM rookwatchd_result WHERE "rule" = 'logquery:genres')");
  std::set<std::string> written_objects;
  for (const Value& point : points) {
    EXPECT_TRUE(point.at(1).is_number() && point.at(2).is_number() && point.at(3).is_number())
        << point.dump();
    written_objects.insert("logquery:genres:" + point.at(4).get<std::string>() + ":" +
                           point.at(5).get<std::string>());
  }
  EXPECT_EQ(written_objects, stored_objects) << points.dump();
  EXPECT_GE(points.size(), 2 * stored_objects.size()) << "two passes, one point per bucket each";

  const Value passes = rows(influx, "SELECT rules_queued, seconds FROM rookwatchd_pass");
  ASSERT_GE(passes.size(), 2u) << passes.dump();
  for (const Value& pass : passes) EXPECT_EQ(pass.at(1), 1) << pass.dump();
  const std::string err = stack.daemon().err_text();
  EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;
}

}  // namespace
}  // namespace rookwatchd::testing
