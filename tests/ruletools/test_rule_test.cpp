// rookwatchd test-rule through the real binary: a real redis-server for each store,
// seeded by the daemon's own tracker, the search double answering sample shapes, and a
// listening socket where the alert receiver would be, which must see no connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "corvane/corvane_client.h"
#include "daemon_stack.h"
#include "search_double.h"
#include "temp_dir.h"

namespace rookwatchd::testing {
namespace {

using namespace std::chrono_literals;

// One finished run of the binary. The status stays -1 when the process had to be killed, so it
// matches none of the 0, 1 or 2 the tests expect.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;

  // getline drops the newline and adds no empty entry after a final one, so "a\nb\n" gives two
  // lines and empty output gives none. The tests' exact line counts rest on this.
  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Takes off one final newline first, since otherwise the search for the last break would find
  // that one and return an empty string. "a\nb\n" gives "b"; text with no other break comes back
  // whole.
  std::string last_err_line() const {
    std::string text = err;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
  }
};

// Runs `test-rule` with the given arguments and collects both output streams until they close,
// then reaps the process. The two pipes are read in one loop because a child blocked on a full
// stderr pipe would not finish its stdout, and reading them one after the other could then hang.
ToolRun run_tool(const std::vector<std::string>& args) {
  ChildOptions options;
  options.argv = {ROOKWATCHD_BINARY, "test-rule"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  ChildProcess child;
  child.start(options);
  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  ToolRun run;
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Generous: a run that hangs fails here instead of holding the suite.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    // The one-second limit brings the loop back to the deadline check even when the child prints
    // nothing. A timeout and an interrupted poll are handled alike: try again.
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: when the child closes its end, poll may report only
      // POLLHUP, and the read is what then finds the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // End of stream or a read error. poll skips negative descriptors, and the loop ends once
        // both are negative. Only the poll entry changes; `out` and `err` still own the
        // descriptors.
        fds[i].fd = -1;
      }
    }
  }
  // Closed pipes do not prove that the process has ended, and the loop may also have stopped at
  // its deadline, so the exit gets a time limit of its own.
  const auto status = child.wait_exit(10s);
  if (!status) {
    child.kill();
    ADD_FAILURE() << "test-rule did not end; stderr:\n" << run.err;
    return run;
  }
  // A death by signal becomes 128 plus the signal number, as shells report it: SIGSEGV (11) gives
  // 139, which cannot be mistaken for an expected exit status of 1 or 2.
  run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  return run;
}

// Stands where the alert receiver would listen; a dry run must never connect to it.
class AlertListener {
 public:
  // The socket is non-blocking so that connected() can ask without waiting. No thread accepts
  // during a run: the kernel completes a handshake by itself and keeps the connection in the
  // backlog until connected() looks.
  explicit AlertListener(const std::string& host)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    const int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kCorvanePort);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    // A failure throws instead of being ignored, because without a listening socket connected()
    // would report false whatever the tool did.
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 16) != 0) {
      throw std::runtime_error("cannot listen on " + host + ":5011");
    }
  }

  // Takes one waiting connection off the queue, so a repeated call asks about the next one. With
  // an empty queue accept fails at once and the answer is false.
  bool connected() const {
    const Fd peer(::accept(fd_.get(), nullptr, nullptr));
    return peer.get() >= 0;
  }

 private:
  Fd fd_;
};

// Every key of a server with its DUMP, so a test can tell that nothing was written.
std::map<std::string, std::string> snapshot(const RedisServer& redis) {
  std::map<std::string, std::string> keys;
  // redis-cli prints bare keys when its output is not a terminal; --no-raw forces the numbered,
  // quoted form that the parsing below needs.
  std::istringstream listing(redis.cli({"--no-raw", "KEYS", "*"}));
  for (std::string line; std::getline(listing, line);) {
    const auto open = line.find('"');  // --no-raw lines read `1) "key"`
    // The reply for an empty database has no quoted key, so it is skipped and the map stays empty.
    if (open == std::string::npos) continue;
    // The text between the first and the last quote: in `1) "st:x"` they stand at 3 and 8, so the
    // key is the 4 characters from position 4.
    const std::string key = line.substr(open + 1, line.rfind('"') - open - 1);
    keys[key] = redis.cli({"--no-raw", "DUMP", key});
  }
  return keys;
}

// With the state store on a server of its own, the tests can snapshot it apart from the check
// store. The 2-second search timeout keeps the timeout case short, as the double delays that
// answer by 5 seconds.
StackOptions stack_options() {
  StackOptions options;
  options.separate_state_store = true;
  options.start_receiver = false;  // AlertListener takes its place
  options.config_patch = Value{{"elasticsearch", {{"timeout", 2}}}};
  return options;
}

constexpr const char* kStatusLine = R"(status: 200 in [0-9]+\.[0-9]{3} seconds)";

// Sets up the stack, the listener in the receiver's place and a configuration file holding the
// stack's settings. Tests prepare the stores and the search double first, take snapshots, then
// call run(), so that a later difference can only come from the tool.
class TestRuleTest : public ::testing::Test {
 protected:
  TestRuleTest() : listener_(stack_.receiver_host()) {
    config_file_ = dir_.write("rookwatchd.json", stack_.config().dump(2));
  }

  ToolRun run(const std::string& rule) { return run_tool({"--config", config_file_, rule}); }

  // The body the double received for the run's one search, as the tool must print it.
  std::string searched_body() {
    // A count other than one comes back as text such as "(0 searches)", which makes the caller's
    // comparison fail with the count in view. A test with several runs has to clear the requests
    // between them.
    const auto requests = stack_.search().requests();
    if (requests.size() != 1) return "(" + std::to_string(requests.size()) + " searches)";
    return requests[0]["body"].get<std::string>();
  }

  static std::string objid(const std::string& rule, const std::string& host,
                           const std::string& object) {
    return "logquery:" + rule + ":" + host + ":" + object;
  }

  // Members are initialised in the order declared: the listener needs the stack's receiver
  // address, and the constructor body needs both the stack's configuration and the directory.
  DaemonStack stack_{stack_options()};
  AlertListener listener_;
  TempDir dir_{"rw-test-rule"};
  std::string config_file_;
};

TEST_F(TestRuleTest, AggregateBucketsAreJudgedAgainstTheStoredStateOfTheFilesKey) {
  Value rule = DaemonStack::aggregate_rule("genres", "music");
  rule["aggrs"] = Value{{"aname", "genres"}, {"atype", "terms"}, {"field", "genre"}};
  const std::string file = dir_.write("genres.json", rule.dump(2));
  stack_.search().set_sample("music", "terms-agg-8x.json");  // electronic 6, rock 3, jazz 2
  // The daemon stores objects under the key load-rules gives the file.
  stack_.seed_state(objid("genres", "rock", "genres"), Value{{"rc", 0}}, 60);
  // The seeds select the decisions: jazz is stored as 0 and judged 0, no change; rock is stored as
  // 0 and judged 1, a state change; electronic has no record, a first sighting.
  stack_.seed_state(objid("genres", "jazz", "genres"), Value{{"rc", 0}}, 60);
  // A rule of the same name in the check store must not be what runs.
  stack_.put_rule("genres", Value{{"type", "aggregate"}, {"index", "other"}});
  const auto state_before = snapshot(stack_.state_redis());
  const auto check_before = snapshot(stack_.check_redis());
  // Shows that snapshot() really sees the two seeded records. Two empty maps would also compare
  // equal at the end and prove nothing.
  ASSERT_EQ(state_before.size(), 2U);

  const ToolRun r = run(file);

  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.out_lines();
  // Three lines for index, body and status, then one for each of the three buckets.
  ASSERT_EQ(lines.size(), 6U) << r.out << r.err;
  EXPECT_EQ(lines[0], "index: music");
  EXPECT_EQ(lines[1], "body: " + searched_body());
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStatusLine))) << lines[2];
  EXPECT_EQ(
      lines[3],
      "electronic | genres | 2 | 6 | 6 on electronic (critical) | would alert: first sighting");
  EXPECT_EQ(lines[4], "rock | genres | 1 | 3 | 3 on rock (warning) | would alert: state change");
  EXPECT_EQ(lines[5], "jazz | genres | 0 | 2 | 2 on jazz | would alert: no change");
  EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;

  EXPECT_EQ(snapshot(stack_.state_redis()), state_before);
  EXPECT_EQ(snapshot(stack_.check_redis()), check_before);
  EXPECT_FALSE(listener_.connected());
}

// With the alert state machine each result's line says what the machine decided.
TEST_F(TestRuleTest, AlertStateMembersShowTheirDecisions) {
  Value rule = DaemonStack::aggregate_rule("genres", "music");
  rule["aggrs"] = Value{{"aname", "genres"}, {"atype", "terms"}, {"field", "genre"}};
  // A new state has to be seen twice before it counts. This run is the first time for electronic
  // and rock, hence "pending 1 of 2", even for electronic, which has no stored record and would
  // otherwise be a first sighting.
  rule["pending"] = 2;
  // Jazz is stored as a warning and its count of 2 is now judged 0, but 2 is still above the
  // recovery threshold of 1, so the warning is held.
  rule["warning_recover"] = 1;
  const std::string file = dir_.write("genres.json", rule.dump(2));
  stack_.search().set_sample("music", "terms-agg-8x.json");  // electronic 6, rock 3, jazz 2
  stack_.seed_state(objid("genres", "rock", "genres"), Value{{"rc", 0}}, 60);
  stack_.seed_state(objid("genres", "jazz", "genres"), Value{{"rc", 1}}, 60);
  const auto state_before = snapshot(stack_.state_redis());

  const ToolRun r = run(file);

  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 6U) << r.out << r.err;
  EXPECT_EQ(lines[3],
            "electronic | genres | 2 | 6 | 6 on electronic (critical) | would alert: no change "
            "(pending 1 of 2)");
  EXPECT_EQ(lines[4],
            "rock | genres | 1 | 3 | 3 on rock (warning) | would alert: no change "
            "(pending 1 of 2)");
  EXPECT_EQ(lines[5],
            "jazz | genres | 0 | 2 | 2 on jazz | would alert: no change (held by "
            "recovery threshold 1)");
  // The pending count of 1 shown above must not be stored either, or a dry run would bring the
  // daemon's next alert forward.
  EXPECT_EQ(snapshot(stack_.state_redis()), state_before);
}

TEST_F(TestRuleTest, QueryHitsFromAStoredRuleWithAScriptletSkipAndARepeatedObject) {
  Value rule = DaemonStack::query_rule("disk", "logs");
  // The scriptlet sets the skip flag only for hits whose user id is "bot", which below is web2
  // alone.
  rule["scriptlets"] = Value::array(
      {Value{{"enabled", true},
             {"scriptlet", "if record['user']['id'] == 'bot':\n    skip_state_tracking = True"}}});
  stack_.put_rule("disk", rule);
  stack_.seed_state(objid("disk", "web3", "disk"), Value{{"rc", 0}}, 60);
  stack_.seed_state(objid("disk", "web4", "disk"), Value{{"rc", 1}}, 60);

  // hits-8x's one hit, once per host: web1 twice, so its second hit is judged against
  // what its first would have stored.
  Value response = Value::parse(read_sample("hits-8x.json"));
  const Value hit = response["hits"]["hits"][0];
  Value hits = Value::array();
  for (const auto& [host, user] :
       std::vector<std::pair<std::string, std::string>>{{"web1", "kimchy"},
                                                        {"web2", "bot"},
                                                        {"web1", "kimchy"},
                                                        {"web3", "kimchy"},
                                                        {"web4", "kimchy"}}) {
    Value h = hit;
    h["_source"]["host"] = host;
    h["_source"]["user"]["id"] = user;
    hits.push_back(h);
  }
  // Keeps the reported total in step with the five hits put in below.
  response["hits"]["total"]["value"] = hits.size();
  response["hits"]["hits"] = hits;
  stack_.search().set_response("logs", 200, response.dump());
  const auto state_before = snapshot(stack_.state_redis());
  const auto check_before = snapshot(stack_.check_redis());

  const ToolRun r = run("logquery:disk");

  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 8U) << r.out << r.err;
  EXPECT_EQ(lines[0], "index: logs");
  EXPECT_EQ(lines[1], "body: " + searched_body());
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStatusLine))) << lines[2];
  // All five hits give rc 1, so the decision depends on what is known before each: nothing for the
  // first web1, that first hit for the second web1, a stored 0 for web3 and a stored 1 for web4.
  // Comparing the whole list also fixes the order to that of the hits.
  const std::vector<std::string> expected = {
      "web1 | disk | 1 | 1 | seen on web1 | would alert: first sighting",
      "web2 | disk | 1 | 1 | seen on web2 | would alert: skipped by scriptlet",
      "web1 | disk | 1 | 1 | seen on web1 | would alert: no change",
      "web3 | disk | 1 | 1 | seen on web3 | would alert: state change",
      "web4 | disk | 1 | 1 | seen on web4 | would alert: no change",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), expected);

  // The first web1 hit was remembered for judging the second, yet that memory must stay inside the
  // run and not reach the store.
  EXPECT_EQ(snapshot(stack_.state_redis()), state_before);
  EXPECT_EQ(snapshot(stack_.check_redis()), check_before);
  EXPECT_FALSE(listener_.connected());
}

struct FailureCase {
  const char* name;
  std::string rule;         // a key, or the name of a file written from `file_text`
  std::string file_text;    // empty: `rule` is a key
  std::string status_line;  // regex of the third line of standard output; "" when no search
  std::string closing;      // regex of the last line of standard error
};

TEST_F(TestRuleTest, FailuresExitOneNamingTheCause) {
  const Value aggregate = DaemonStack::aggregate_rule("r", "idx");
  // Copies the base rule on each call, so one case's index does not carry over into another.
  const auto with_index = [&](const char* index) {
    Value rule = aggregate;
    rule["index"] = index;
    return rule.dump();
  };
  // Only the missing warning field may fail here, so the index and aggregation name are set to
  // suit the 7x sample; with the name left as it was, the run would stop at the answer's shape
  // instead.
  Value no_warning = aggregate;
  no_warning.erase("warning");
  no_warning["index"] = "ok";
  no_warning["aggrs"]["aname"] = "group_by_state";
  stack_.search().set_sample("idx", "terms-agg-8x.json");  // has no aggregation "hosts"
  stack_.search().set_sample("ok", "terms-agg-7x.json");
  stack_.search().set_response("failing", 500, R"({"error": "boom", "status": 500})");
  stack_.search().set_response("gateway", 200, "<html>bad gateway</html>");
  stack_.search().set_response("slow", 200, "{}", 5);  // past the configured 2 s
  // Written straight to redis because the value has to be text that is not JSON.
  stack_.check_redis().cli(
      {"SET", std::string(DaemonStack::kCheckPrefix) + ":logquery:garbled", "{not json"});
  const std::string answered = R"(status: [0-9]+ in [0-9.]+ seconds)";

  const std::vector<FailureCase> cases = {
      {"search answers 500", "failing.json", with_index("failing"),
       R"(status: 500 in [0-9.]+ seconds)",
       R"(rookwatchd test-rule: logquery:failing: the search answered status 500: \{"error": "boom", "status": 500\})"},
      {"answer not JSON", "gateway.json", with_index("gateway"), answered,
       R"(rookwatchd test-rule: logquery:gateway: the answer is not JSON: .*)"},
      {"answer of the wrong shape", "shape.json", aggregate.dump(), answered,
       R"(rookwatchd test-rule: logquery:shape: the answer has the wrong shape: the response has no aggregation 'hosts')"},
      {"search times out", "slow.json", with_index("slow"),
       R"(status: timed out after [0-9.]+ seconds)",
       R"(rookwatchd test-rule: logquery:slow: the search timed out: .*)"},
      {"rule field missing", "nowarn.json", no_warning.dump(), answered,
       R"(rookwatchd test-rule: logquery:nowarn: the run failed: Rule logquery:nowarn failed: rule field 'warning' is missing)"},
      {"rule file not JSON", "broken.json", "{\"type\": ", "",
       R"(rookwatchd test-rule: .*/broken.json: not JSON: .*)"},
      {"rule key absent", "logquery:absent", "", "",
       R"(rookwatchd test-rule: logquery:absent: no such rule in the check store .*)"},
      {"stored rule does not decode", "logquery:garbled", "", "",
       R"(rookwatchd test-rule: logquery:garbled: the stored rule does not decode: .*)"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The double is shared by all cases, and searched_body() accepts exactly one recorded request.
    stack_.search().clear_requests();
    const std::string rule = c.file_text.empty() ? c.rule : dir_.write(c.rule, c.file_text);
    const ToolRun r = run(rule);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto lines = r.out_lines();
    // These cases fail before a search is made, so not even the index line may be printed.
    if (c.status_line.empty()) {
      EXPECT_EQ(r.out, "");
    } else if (lines.size() == 3) {
      EXPECT_EQ(lines[1], "body: " + searched_body());
      EXPECT_TRUE(std::regex_match(lines[2], std::regex(c.status_line))) << lines[2];
    } else {
      ADD_FAILURE() << "expected index, body and status only:\n" << r.out;
    }
    // Only the last line of standard error is matched, and as a whole; log lines may come before
    // it.
    EXPECT_TRUE(std::regex_match(r.last_err_line(), std::regex(c.closing))) << r.err;
  }

  // The search service gone: no answer at all.
  stack_.search().stop();
  // Comes after the loop because the cases there need the double to answer. The rule itself is the
  // valid base rule, so the missing service is the only cause of failure.
  const ToolRun down = run(dir_.write("down.json", aggregate.dump()));
  EXPECT_EQ(down.status, 1) << down.err;
  const auto lines = down.out_lines();
  ASSERT_EQ(lines.size(), 3U) << down.out;
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(status: no answer after [0-9.]+ seconds)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(down.last_err_line(),
                               std::regex("rookwatchd test-rule: logquery:down: the search "
                                          "failed: .*")))
      << down.err;

  // Each failed search is an error result the daemon would alert; a dry run sends none
  // and stores nothing.
  EXPECT_FALSE(listener_.connected());
  // This test seeds no state, so the store has to be empty and no earlier snapshot is needed.
  EXPECT_TRUE(snapshot(stack_.state_redis()).empty());
}

// Runs without the fixture: no stores, search double or configuration file are set up, so the
// arguments alone have to produce the error.
TEST(TestRuleUsage, WrongWordsAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{}, "a rule file or key is required"},
      {{"logquery:a", "logquery:b"}, "only one rule file or key is taken"},
      {{"no-such-thing"}, "no-such-thing: no such file, and not a rule key (logquery:<name>)"},
      {{"--dry-run", "logquery:a"}, "unrecognized arguments: --dry-run"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run_tool(c.args);
    // Wrong usage exits 2, apart from the 1 of a rule or search that fails. Standard error is
    // compared in full, so an extra log line would fail the test too.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "usage: rookwatchd test-rule [--config FILE] (PATH | KEY)\n"
              "rookwatchd test-rule: error: " +
                  c.why + "\n");
  }
}

}  // namespace
}  // namespace rookwatchd::testing
