// explain through the real binary: an object's state and its history of changes with
// their evidence, read from the state store only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "daemon_stack.h"
#include "stores/store_redis.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace rookwatchd::testing {
namespace {

using Json = nlohmann::ordered_json;

// The last two parts are the alert_hostname and alert_object of the seeded state. The history lies
// under the same id with "history:" in front.
constexpr const char* kObject = "logquery:web-errors:web1:http";

// GoogleTest builds a new fixture for each test, so every test starts from the same one object
// with one state and two changes.
class Explain : public ::testing::Test {
 protected:
  // Writes what the daemon would have left behind: the current state with rc 2, and the two
  // changes that led there, rc 1 and then rc 2.
  Explain() {
    StackOptions options;
    // Check store and state store are kept apart, so an explain that looked in the wrong one would
    // find nothing.
    options.separate_state_store = true;
    options.start_receiver = false;
    stack_ = std::make_unique<DaemonStack>(options);
    config_file_ = dir_.write("rookwatchd.json", stack_->config().dump(2));
    stack_->seed_state(kObject,
                       Value{{"rc", 2},
                             {"alert_hostname", "web1"},
                             {"alert_object", "http"},
                             {"rc_text", "143 errors on web1"}},
                       60);
    RedisStore store(stack_->state_store_options());
    // Stored on a single line, so a line holding only the indented "size" member can come only
    // from pretty-printing.
    const std::string body =
        R"({"query": {"bool": {"filter": [{"range": {"@timestamp": {"gte": "2026-12-01T09:50:00Z", "lte": "2026-12-01T10:05:00Z"}}}]}}, "size": 0})";
    // The older entry is appended first and the newer one, 300 seconds later, second; explain has
    // to turn this order round. Both entries name body:b1, whose text is stored once beside them.
    store.append_history({{"history:" + std::string(kObject),
                           {{"time", "1764583200"},
                            {"why", "first sighting"},
                            {"rc", "1"},
                            {"text", "16 errors"},
                            {"crossed", "measure 16 > warning 10"},
                            {"rule_version", "0123456789abcdef"},
                            {"from", "2026-12-01T09:45:00Z"},
                            {"to", "2026-12-01T10:00:00Z"},
                            {"index", "web-*"},
                            {"body", "body:b1"}}},
                          {"history:" + std::string(kObject),
                           {{"time", "1764583500"},
                            {"why", "change"},
                            {"rc", "2"},
                            {"text", "143 errors on web1"},
                            {"crossed", "measure 143 > critical 100"},
                            {"rule_version", "0123456789abcdef"},
                            {"from", "2026-12-01T09:50:00Z"},
                            {"to", "2026-12-01T10:05:00Z"},
                            {"index", "web-*"},
                            {"body", "body:b1"}}}},
                         50, {{"body:b1", body}}, 3600);
  }

  // Puts the command and configuration before the test's own arguments, so explain({}) runs the
  // command without an object. TZ is set to UTC to keep the output independent of the machine's
  // time zone.
  ToolRun explain(std::vector<std::string> args) {
    args.insert(args.begin(), {"explain", "--config", config_file_});
    return run_tool(args, {{"TZ", "UTC"}});
  }

  // Held for the whole test because explain connects to the store this stack runs. It is a pointer
  // because the options must be filled in before the stack is built.
  std::unique_ptr<DaemonStack> stack_;
  TempDir dir_{"rw-explain"};
  std::string config_file_;
};

TEST_F(Explain, ShowsTheStateThenEachChangeNewestFirstWithItsEvidence) {
  const ToolRun r = explain({kObject});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto newest = r.out.find("rc 2  (change)  143 errors on web1");
  const auto oldest = r.out.find("rc 1  (first sighting)  16 errors");
  // Both positions must be real before they are compared; npos would make the order check below
  // meaningless.
  ASSERT_NE(newest, std::string::npos) << r.out;
  ASSERT_NE(oldest, std::string::npos) << r.out;
  EXPECT_LT(newest, oldest);
  // rfind with position 0 matches only at the very start, so the state comes before the history.
  // The time after "since" is left out of the comparison.
  EXPECT_EQ(r.out.rfind(std::string(kObject) + "  CRITICAL  since ", 0), 0U) << r.out;
  EXPECT_NE(r.out.find("    measure 143 > critical 100\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    window 2026-12-01T09:50:00Z .. 2026-12-01T10:05:00Z on web-*, rule "
                       "version 0123456789abcdef\n"),
            std::string::npos)
      << r.out;
  // The body, pretty-printed.
  EXPECT_NE(r.out.find("      \"size\": 0"), std::string::npos) << r.out;
}

// Index 0 is the newest change, as in the text output. The body arrives as text inside body_text,
// so it is searched as a string and not read as nested JSON.
TEST_F(Explain, JsonCarriesTheRecordAndTheHistoryWithItsBodies) {
  const ToolRun r = explain({"--json", kObject});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j.at("id"), kObject);
  EXPECT_EQ(j.at("record").at("state"), 2);
  ASSERT_EQ(j.at("history").size(), 2U);
  EXPECT_EQ(j.at("history")[0].at("why"), "change");
  EXPECT_NE(j.at("history")[0].at("body_text").get<std::string>().find("\"size\": 0"),
            std::string::npos);
}

// The id differs from the seeded one only in its host part. An unknown object exits 1, while
// leaving out the object is a usage error and exits 2.
TEST_F(Explain, AnObjectNotTrackedIsNamed) {
  const ToolRun r = explain({"logquery:web-errors:nohost:http"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("logquery:web-errors:nohost:http: no such object in the state store"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(explain({}).status, 2);
}

}  // namespace
}  // namespace rookwatchd::testing
