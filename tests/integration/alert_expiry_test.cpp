// Alerts and expiry against real servers: send_alert and alert_thread delivering to
// the TLS receiver stand-in, expire_rule and expiration_thread over a real Redis, and
// the whole daemon carrying a rule from the check store through the search double to
// alert records, state records and a return to normal.
//
// The alert thread always connects to port 5011, so every test that runs the receiver
// there gives it a loopback address of its own (in this process's loopback_block(), with
// a receiver certificate issued for it) and can run beside the others.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "alert_receiver.h"
#include "alert_record.h"
#include "common/py_text.h"
#include "corvane/corvane_client.h"
#include "daemon_harness.h"
#include "daemon_process.h"
#include "delivery/alert_loop.h"
#include "delivery/outbox.h"
#include "expiry/expiry_loop.h"
#include "free_port.h"
#include "redis_server.h"
#include "scoped_env.h"
#include "search_double.h"
#include "statetracker/state_tracker.h"
#include "stores/store_redis.h"
#include "test_certs.h"

namespace rookwatchd {
namespace {

using namespace std::chrono_literals;
using testing::AlertReceiver;
using testing::AlertReceiverOptions;
using testing::CapturingSink;
using testing::drain;
using testing::RedisServer;
using testing::ScopedEnv;
using testing::test_certs;

// Upper bound for things that are expected to happen. wait_for_line returns at the first match, so
// the full ten seconds are spent only when a test is about to fail.
constexpr auto kArrival = 10s;
// Left after the expected records have arrived, so that a surplus one can still show up before the
// count is checked. A surplus that comes later than this goes unnoticed.
constexpr auto kQuiet = 300ms;
// A thread loop notices the exit bit within one queue timeout (5 s).
constexpr auto kThreadEnd = 8s;

// ---------------------------------------------------------------------------------
// Helpers

// The message part of every captured line at `level` ("" for every level).
std::vector<std::string> messages(CapturingSink& sink, const std::string& level = "") {
  std::vector<std::string> found;
  for (const std::string& line : sink.lines()) {
    // The level is matched with its brackets and the space behind them, so a level word inside a
    // message text alone does not select the line.
    if (!level.empty() && line.find("[" + level + "] ") == std::string::npos) continue;
    // The logger name with its separators is 14 characters long, so substr(at + 14) starts at the
    // message itself. A line without that marker is skipped, which keeps exact comparisons of
    // whole message lists possible.
    const auto at = line.find(" rookwatchd - ");
    if (at != std::string::npos) found.push_back(line.substr(at + 14));
  }
  return found;
}

// Waits until a captured line matches `pattern`; gives its first submatch (or the
// whole match).
std::optional<std::string> wait_for_line(CapturingSink& sink, const std::regex& pattern,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The captured lines are searched before the clock is looked at, so even a zero timeout gets one
  // full look. Each round starts again at the oldest line: a line logged before the call counts,
  // and the earliest match wins.
  for (;;) {
    for (const std::string& line : sink.lines()) {
      std::smatch m;
      // With a group in the pattern the caller gets the group, for example the digits of a tid;
      // without one it gets the matched text.
      if (std::regex_search(line, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A received record read back field by field, independently of the encoder.
struct Alert {
  unsigned flags = 0;
  unsigned rc = 0;
  unsigned long long timestamp = 0;
  unsigned datalen = 0;
  std::string host;
  std::string object;
  std::string data;

  // Leaves out timestamp and datalen, so expected values can be written with 0 in those places. A
  // test that cares about either has to compare it separately, as the outbox test does with the
  // times.
  auto key() const { return std::tie(flags, rc, host, object, data); }
  // Orders by the same key that equality uses. The end-to-end test sorts received and expected
  // alerts with it, because alerts from different threads come in no fixed order.
  bool operator<(const Alert& o) const { return key() < o.key(); }
  bool operator==(const Alert& o) const { return key() == o.key(); }
};

// Lets the test framework print an alert in a failure message. It shows the five compared members
// only, so a difference in timestamp or datalen is not visible here.
std::ostream& operator<<(std::ostream& out, const Alert& a) {
  return out << "{flags " << a.flags << ", rc " << a.rc << ", host '" << a.host << "', object '"
             << a.object << "', data '" << a.data << "'}";
}

// Checks the record size and the trailing word on the way. These are EXPECT checks because an
// ASSERT would need a function returning void; after a mismatch the test goes on with whatever was
// decoded.
Alert decode(const std::string& b) {
  EXPECT_EQ(b.size(), 408u);
  const testing::AlertRecordFields f = testing::decode_alert_record(b);
  EXPECT_EQ(f.trailer, 0u) << "trailing word";
  return Alert{f.flags, f.rc, f.timestamp, f.datalen, f.host, f.object, f.data};
}

// Keeps the order of receiver.records(), so comparing the whole vector also checks the order of
// delivery.
std::vector<Alert> decoded(const AlertReceiver& receiver) {
  std::vector<Alert> alerts;
  for (const std::string& r : receiver.records()) alerts.push_back(decode(r));
  return alerts;
}

// Sends file descriptor 2 to a file for the life of the object: the alert client
// writes its failure message there directly, bypassing the logger.
class StderrCapture {
 public:
  StderrCapture() {
    // A writable array and not a string literal, since mkstemp replaces the X characters in place.
    // For the same reason path_ is copied from it only after the call.
    char templ[] = "/tmp/rw-stderr-XXXXXX";
    const int fd = ::mkstemp(templ);
    path_ = templ;
    // Text still buffered for the old target has to leave before descriptor 2 is switched, or it
    // would end up in the capture file.
    std::fflush(stderr);
    // This duplicate is the only way back to the original target once descriptor 2 has been
    // replaced; restore() uses and closes it.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Puts the descriptor back before the file is deleted. A test may have called restore() already;
  // the second call then does nothing.
  ~StderrCapture() {
    restore();
    std::remove(path_.c_str());
  }
  // A copy would hold the same saved descriptor and path, and both objects would restore, close
  // and delete them.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Reads the file from its beginning on each call, so it gives all text captured so far. It also
  // works after restore(), because the file stays until the destructor runs.
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void restore() {
    // A saved_ of -1 means that the original target is already back, which makes repeated calls
    // harmless.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Builds a Config whose log goes to the given sink, which is how the tests see what the threads
// and functions did. The level matters for tests that compare complete message lists: at info,
// DEBUG lines such as the idle timeouts do not reach the sink. A state_store of nullopt leaves the
// Config without one.
std::unique_ptr<Config> make_config(const std::shared_ptr<CapturingSink>& sink,
                                    spdlog::level::level_enum level,
                                    std::optional<RedisStoreOptions> state_store,
                                    Value daemon_config = Value::object()) {
  ConfigSettings settings;
  settings.logger = make_logger(level, sink);
  settings.state_store = std::move(state_store);
  settings.daemon_config = std::move(daemon_config);
  return std::make_unique<Config>(std::move(settings));
}

// For a client the test builds itself: it takes host and port from the running receiver and names
// the CA file directly. The alert thread tests go through the daemon's configuration instead, see
// AlertThread::config_for.
CorvaneClientOptions client_options(const AlertReceiver& receiver) {
  CorvaneClientOptions options;
  options.host = receiver.host();
  options.port = receiver.port();
  options.cert = test_certs().client_cert;
  options.key = test_certs().client_key;
  options.cacert = test_certs().ca_cert;
  return options;
}

// ---------------------------------------------------------------------------------
// send_alert: one pair turned into one event

struct SendCase {
  const char* name;
  Value record;
  std::vector<std::string> info;    // the INFO messages, in order
  std::vector<std::string> errors;  // the ERROR messages
  std::optional<Alert> sent;        // what reaches the receiver, if anything
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendAlert : public ::testing::TestWithParam<SendCase> {};

// Calls send_alert directly, without a queue or a thread, so the log is complete when the call
// returns. Only the arrival at the receiver has to be waited for.
TEST_P(SendAlert, LogsAndSendsOneEventPerPair) {
  const SendCase& c = GetParam();
  AlertReceiver receiver;
  auto sink = std::make_shared<CapturingSink>();
  auto config = make_config(sink, spdlog::level::debug, std::nullopt);
  CorvaneClient client(client_options(receiver));

  // The item name is what the log lines show as the rule; host, object, rc and text come from the
  // result record.
  ResultPair pair{WorkItem{"logquery:web", Value{{"name", "web"}}}, c.record};
  send_alert(*config, client, pair);

  EXPECT_EQ(messages(*sink, "INFO"), c.info);
  EXPECT_EQ(messages(*sink, "ERROR"), c.errors);
  if (c.sent) {
    // Has to come before the record is read: the record may still be on its way, and at(0) throws
    // on an empty list.
    ASSERT_TRUE(receiver.wait_for_records(1, kArrival));
    const Alert got = decode(receiver.records().at(0));
    EXPECT_EQ(got, *c.sent);
    // Compared on its own because equality of alerts ignores datalen. For the cut text the
    // expected data is already the shortened one, so the length must be 256 and not 300.
    EXPECT_EQ(got.datalen, c.sent->data.size()) << "every sent text here is ASCII";
  } else {
    // Nothing went out: the next event is the first the receiver sees.
    CorvaneEventOptions marker;
    // The marker goes through the same client as the dropped alert would have. Waiting for it
    // turns "nothing was sent" into something that can be observed without a long sleep.
    marker.data = "marker";
    client.send_event(CorvaneEvent(marker));
    ASSERT_TRUE(receiver.wait_for_records(1, kArrival));
    std::this_thread::sleep_for(kQuiet);
    const std::vector<Alert> got = decoded(receiver);
    // One record in total, and it is the marker: an event sent for the dropped pair would make
    // this two.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "marker");
  }
}

// Builds a result as a search would leave it. The arguments are Values and not strings, so that
// cases can pass numbers, booleans and lists where text is usual. The measure is an extra member
// that appears in neither the log line nor the event.
Value record(Value host, Value object, Value rc, Value rc_text) {
  Value r = Value::object();
  r["alert_hostname"] = std::move(host);
  r["alert_object"] = std::move(object);
  r["rc"] = std::move(rc);
  r["rc_text"] = std::move(rc_text);
  r["measure"] = 25;
  return r;
}

// 300 characters, 44 more than the 256 that an event carries. The log line still shows the text in
// full, so the cut concerns only what is sent.
const std::string kLong(300, 'x');

// The members of an expected Alert are flags, rc, timestamp, datalen, host, object and data; the
// timestamp is written as 0 since it is not compared. The cases fix these rules: a list is
// replaced by its first element, an empty one stays and is rendered as [], other values are
// rendered as text (true becomes True), and rc must be a whole number, so 2.0 passes as 2 while
// 1.5, text and an absent rc drop the alert with one error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendAlert,
    ::testing::Values(
        SendCase{"PlainText",
                 record("web-01", "http", 1, "25 errors"),
                 {"Sending alert: logquery:web rc=1 hostname=web-01 object=http (25 errors)"},
                 {},
                 Alert{1, 1, 0, 9, "web-01", "http", "25 errors"}},
        SendCase{"ListFixedUpToItsFirstText",
                 record("web-01", "http", 2, Value::array({"first", "second"})),
                 {"Fixing-up  rc_text (tuple)",
                  "Sending alert: logquery:web rc=2 hostname=web-01 object=http (first)"},
                 {},
                 Alert{1, 2, 0, 5, "web-01", "http", "first"}},
        SendCase{"EmptyListStaysAList",
                 record("web-01", "http", 1, Value::array()),
                 {"Fixing-up  rc_text (tuple)",
                  "Sending alert: logquery:web rc=1 hostname=web-01 object=http ([])"},
                 {},
                 Alert{1, 1, 0, 2, "web-01", "http", "[]"}},
        SendCase{"ListWithANumberFirst",
                 record("web-01", "http", 1, Value::array({7, "x"})),
                 {"Fixing-up  rc_text (tuple)",
                  "Sending alert: logquery:web rc=1 hostname=web-01 object=http (7)"},
                 {},
                 Alert{1, 1, 0, 1, "web-01", "http", "7"}},
        SendCase{"HttpStatusAsRc",
                 record("web-01", "http", 503, "search failed"),
                 {"Sending alert: logquery:web rc=503 hostname=web-01 object=http (search failed)"},
                 {},
                 Alert{1, 503, 0, 13, "web-01", "http", "search failed"}},
        SendCase{"WholeFractionAsRc",
                 record("web-01", "http", 2.0, "x"),
                 {"Sending alert: logquery:web rc=2 hostname=web-01 object=http (x)"},
                 {},
                 Alert{1, 2, 0, 1, "web-01", "http", "x"}},
        SendCase{"NumbersAndBooleansRenderedAsText",
                 record(42, 2.5, 0, true),
                 {"Sending alert: logquery:web rc=0 hostname=42 object=2.5 (True)"},
                 {},
                 Alert{1, 0, 0, 4, "42", "2.5", "True"}},
        SendCase{"TextOverTheLimitCutTo256",
                 record("web-01", "http", 1, kLong),
                 {"Sending alert: logquery:web rc=1 hostname=web-01 object=http (" + kLong + ")"},
                 {},
                 Alert{1, 1, 0, 256, "web-01", "http", std::string(256, 'x')}},
        SendCase{"RcText",
                 record("web-01", "http", "x", "msg"),
                 {},
                 {"Alert for rule logquery:web dropped: rc \"x\" is not a whole number"},
                 std::nullopt},
        SendCase{"RcFraction",
                 record("web-01", "http", 1.5, "msg"),
                 {},
                 {"Alert for rule logquery:web dropped: rc 1.5 is not a whole number"},
                 std::nullopt},
        SendCase{"RcMissing",
                 Value{{"alert_hostname", "web-01"}, {"alert_object", "http"}, {"rc_text", "m"}},
                 {},
                 {"Alert for rule logquery:web dropped: rc null is not a whole number"},
                 std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------
// alert_thread on a Config

// The receiver's address for the test numbered n, in this process's loopback block.
std::string receiver_address(int n) { return testing::loopback_block() + std::to_string(50 + n); }

// The receiver at options.host on port 5011, serving a certificate issued for that address.
void on_port_5011(AlertReceiverOptions& options) {
  options.port = kCorvanePort;
  const testing::IssuedCert cert = testing::server_cert_for(options.host);
  options.certfile = cert.cert;
  options.keyfile = cert.key;
}

class AlertThread : public ::testing::Test {
 protected:
  // The daemon's alerting section for a receiver on `address`; the receiver is
  // verified against the default trust store, which SSL_CERT_FILE points at the CA.
  std::unique_ptr<Config> config_for(const std::string& address,
                                     const std::string& key = test_certs().client_key,
                                     std::optional<RedisStoreOptions> state_store = std::nullopt) {
    // The section names no port, since the thread connects to kCorvanePort whatever the receiver
    // listens on. The key path and the state store can be replaced by a test: a wrong key makes
    // building the client fail, and a state store gives undelivered alerts a place to stay.
    return make_config(sink_, spdlog::level::info, std::move(state_store),
                       Value{{"alerting", Value{{"host", address},
                                                {"ssl_cert", test_certs().client_cert},
                                                {"ssl_key", key}}}});
  }

  // Besides giving the thread id, this is how a test knows that alert_thread is running before it
  // sets the exit bit or queues pairs. The result is empty if the line does not come within
  // kArrival.
  std::optional<long> started_tid() {
    const auto tid =
        wait_for_line(*sink_, std::regex(R"(\[tid=(\d+)\] Alert thread started$)"), kArrival);
    if (!tid) return std::nullopt;
    return std::stol(*tid);
  }

  // The orderly stop as the daemon runs it: a deadline, the exit bit, and the drain bit
  // once the producers are done.
  static void stop_in_order(Config& config, std::chrono::seconds grace) {
    // The deadline comes first, so that a thread which sees the exit bit finds the deadline
    // already set. The drain bit comes last because it says that no more alerts will be queued.
    config.set_stop_deadline(std::chrono::steady_clock::now() + grace);
    config.request_exit();
    config.request_drain();
  }

  // A member, so the variable is set before the test body starts a thread that builds a TLS
  // client, and is put back only after the body has ended.
  ScopedEnv trust_{"SSL_CERT_FILE", test_certs().ca_cert};
  // Shared with the logger of each Config made here. A test that runs the thread twice installs a
  // new sink before the second run, so that its counts cover only that run.
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

// Object and rule are the same in each pair, so tests tell their alerts apart by host, rc or text.
ResultPair pair_for(const std::string& host, int rc, Value rc_text) {
  return ResultPair{WorkItem{"logquery:web", Value{{"name", "web"}}},
                    record(host, "http", rc, std::move(rc_text))};
}

// Whole seconds, cut off and not rounded. Two calls around an action therefore enclose a
// whole-second timestamp taken during it, with equality allowed at both ends.
long long wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(AlertThread, SendsEveryQueuedPairToPort5011AndEndsAtTheExitBit) {
  AlertReceiverOptions options;
  options.host = receiver_address(1);
  on_port_5011(options);
  AlertReceiver receiver(options);
  auto config = config_for(receiver_address(1));
  config->alert_queue.put(pair_for("web-01", 2, "critical"));
  config->alert_queue.put(pair_for("web-02", 1, Value::array({"warning", "other"})));
  std::thread thread(alert_thread, std::ref(*config));

  EXPECT_TRUE(started_tid().has_value());
  EXPECT_TRUE(receiver.wait_for_records(2, kArrival));
  config->request_exit();
  thread.join();

  EXPECT_EQ(decoded(receiver), (std::vector<Alert>{{1, 2, 0, 8, "web-01", "http", "critical"},
                                                   {1, 1, 0, 7, "web-02", "http", "warning"}}));
  EXPECT_EQ(config->alert_queue.unfinished(), 0u) << "both pairs are marked done";
  EXPECT_TRUE(messages(*sink_, "ERROR").empty());
}

// Workers still finishing after the exit bit queue alerts: they are delivered, in order,
// whether the stop comes in order (drain bit, deadline) or as a bare exit bit.
class AlertThreadStop : public AlertThread, public ::testing::WithParamInterface<bool> {};

TEST_P(AlertThreadStop, PairsQueuedAfterTheExitBitAreDelivered) {
  const bool orderly = GetParam();
  const std::string address = orderly ? receiver_address(2) : receiver_address(3);
  AlertReceiverOptions options;
  options.host = address;
  on_port_5011(options);
  AlertReceiver receiver(options);
  auto config = config_for(address);
  std::thread thread(alert_thread, std::ref(*config));
  ASSERT_TRUE(started_tid().has_value());

  const auto begin = std::chrono::steady_clock::now();
  if (orderly) {
    config->set_stop_deadline(begin + std::chrono::seconds(kShutdownGraceSecs));
  }
  config->request_exit();
  config->alert_queue.put(pair_for("web-01", 2, "first"));
  config->alert_queue.put(pair_for("web-02", 2, "second"));
  if (orderly) config->request_drain();
  thread.join();

  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kShutdownGraceSecs))
      << "nothing waits out the whole stop";
  ASSERT_TRUE(receiver.wait_for_records(2, kArrival));
  EXPECT_EQ(decoded(receiver), (std::vector<Alert>{{1, 2, 0, 5, "web-01", "http", "first"},
                                                   {1, 2, 0, 6, "web-02", "http", "second"}}));
  EXPECT_EQ(config->alert_queue.unfinished(), 0u);
  EXPECT_TRUE(messages(*sink_, "ERROR").empty());
}

INSTANTIATE_TEST_SUITE_P(Stops, AlertThreadStop, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "Orderly" : "ExitBitOnly");
                         });

TEST_F(AlertThread, ReceiverDownAtStartThenUp) {
  const std::string address = receiver_address(4);
  auto config = config_for(address);
  StderrCapture err;
  std::thread thread(alert_thread, std::ref(*config));
  ASSERT_TRUE(started_tid().has_value());

  config->alert_queue.put(pair_for("web-01", 1, "waited"));
  ASSERT_TRUE(wait_for_line(*sink_, std::regex("Sending alert: .*\\(waited\\)"), kArrival));
  const auto cause = wait_for_line(
      *sink_,
      std::regex(R"(\[ERROR\] .*Alert delivery to )" +
                 std::regex_replace(address, std::regex("\\."), "\\.") + R"(:5011 failed: (.*)$)"),
      kArrival);
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(*cause, "connect: connection refused; 1 event spooled, next attempt in 1 s");

  AlertReceiverOptions options;
  options.host = address;
  on_port_5011(options);
  AlertReceiver receiver(options);
  config->alert_queue.put(pair_for("web-01", 2, "delivered"));
  // The spooled alert goes first, at its next attempt after the back-off.
  EXPECT_TRUE(receiver.wait_for_records(2, kArrival));
  config->request_exit();
  thread.join();
  err.restore();

  EXPECT_EQ(decoded(receiver), (std::vector<Alert>{{1, 1, 0, 6, "web-01", "http", "waited"},
                                                   {1, 2, 0, 9, "web-01", "http", "delivered"}}));
  // Once per alert, each on its own line: the first failed, the second had to wait
  // behind it for the back-off.
  const std::string line = std::string(kCorvaneSendFailed) + "\n";
  EXPECT_EQ(err.text(), line + line);
}

// What the stop could not deliver waits in the state store; the next start sends it
// before anything else, with the times of the original results, and removes it.
TEST_F(AlertThread, OutboxKeepsWhatTheStopCouldNotDeliverForTheNextStart) {
  RedisServer redis("127.0.0.1");
  RedisStoreOptions state;
  state.host = redis.host();
  state.port = redis.port();
  state.prefix = "xtest:alerts";
  const std::string address = receiver_address(7);
  const std::string key = "xtest:alerts:outbox";

  const long long made_from = wall_now();
  {
    auto config = config_for(address, test_certs().client_key, state);
    std::thread thread(alert_thread, std::ref(*config));
    ASSERT_TRUE(started_tid().has_value());
    config->alert_queue.put(pair_for("web-01", 2, "first"));
    config->alert_queue.put(pair_for("web-02", 1, "second"));
    ASSERT_TRUE(wait_for_line(*sink_, std::regex("Sending alert: .*\\(second\\)"), kArrival));
    config->alert_queue.put(pair_for("web-03", 0, "third"));  // may still be queued
    stop_in_order(*config, std::chrono::seconds(4));
    thread.join();
  }
  const long long made_to = wall_now();
  EXPECT_EQ(sink_
                ->lines_with({"[INFO]", "3 alerts undelivered at the stop kept in the outbox " +
                                            key + " for the next start"})
                .size(),
            1u);

  ASSERT_EQ(redis.cli({"LLEN", key}), "3");
  std::vector<long long> times;
  {
    Outbox outbox(state);
    std::vector<std::string> problems;
    std::vector<PendingEvent> kept = outbox.take(&problems);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(problems.empty());
    const std::vector<std::string> data = {"first", "second", "third"};
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].key, "logquery:web");
      EXPECT_EQ(kept[i].event.flags(), 1);
      EXPECT_EQ(kept[i].event.rc(), 2 - static_cast<long long>(i));
      EXPECT_EQ(kept[i].event.hostname(), "web-0" + std::to_string(i + 1));
      EXPECT_EQ(kept[i].event.objectname(), "http");
      EXPECT_EQ(kept[i].event.data(), data[i]);
      EXPECT_GE(kept[i].event.timestamp(), made_from);
      EXPECT_LE(kept[i].event.timestamp(), made_to);
      times.push_back(kept[i].event.timestamp());
    }
    // Put them back as they were, and something that is no event after them.
    outbox.save(kept);
    redis.cli({"RPUSH", key, "not an event"});
  }

  // Time passes before the next start, so a record sent with the time of sending would
  // show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sink_ = std::make_shared<CapturingSink>();
  AlertReceiverOptions options;
  options.host = address;
  on_port_5011(options);
  AlertReceiver receiver(options);
  auto config = config_for(address, test_certs().client_key, state);
  config->alert_queue.put(pair_for("web-04", 2, "new"));
  std::thread thread(alert_thread, std::ref(*config));
  ASSERT_TRUE(receiver.wait_for_records(4, kArrival));
  stop_in_order(*config, std::chrono::seconds(10));
  thread.join();

  const std::vector<Alert> got = decoded(receiver);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Alert{1, 2, 0, 5, "web-01", "http", "first"}));
  EXPECT_EQ(got[1], (Alert{1, 1, 0, 6, "web-02", "http", "second"}));
  EXPECT_EQ(got[2], (Alert{1, 0, 0, 5, "web-03", "http", "third"}));
  EXPECT_EQ(got[3], (Alert{1, 2, 0, 3, "web-04", "http", "new"}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].timestamp, times[i]) << i;
  EXPECT_GT(got[3].timestamp, times[2]);
  EXPECT_EQ(redis.cli({"EXISTS", key}), "0");
  EXPECT_EQ(sink_
                ->lines_with({"[INFO]",
                              "Alert outbox " + key + ": sending 3 alerts from the last run first"})
                .size(),
            1u);
  const auto errors = messages(*sink_, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Alert outbox " + key + ": element 3: ", 0), 0u) << errors[0];
}

// A receiver that stops reading at the stop: what its connection holds reaches it once
// it reads again, and the rest is in the outbox; together every alert, in order. The
// records written but not proven read are in the outbox too, so only those can come
// twice, and the stop says how many they are.
TEST_F(AlertThread, ReceiverThatStopsReadingAtTheStopLosesNothing) {
  RedisServer redis("127.0.0.1");
  RedisStoreOptions state;
  state.host = redis.host();
  state.port = redis.port();
  state.prefix = "xtest:stall";
  AlertReceiverOptions options;
  options.host = receiver_address(8);
  on_port_5011(options);
  options.stall_after = 1;
  options.rcvbuf = 4096;
  AlertReceiver receiver(options);
  auto config = config_for(receiver_address(8), test_certs().client_key, state);
  constexpr int kPairs = 3000;
  for (int i = 1; i <= kPairs; ++i) config->alert_queue.put(pair_for("web", i, "stalled"));
  std::thread thread(alert_thread, std::ref(*config));
  ASSERT_TRUE(started_tid().has_value());
  const auto begin = std::chrono::steady_clock::now();
  stop_in_order(*config, std::chrono::seconds(6));
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
  EXPECT_FALSE(sink_->lines_with({"[ERROR]", "stalled: write timed out after "}).empty());
  const auto unproven_lines = sink_->lines_with({"[INFO]", "Of those, "});
  ASSERT_EQ(unproven_lines.size(), 1u);
  const std::smatch unproven_count = [&] {
    std::smatch m;
    std::regex_search(unproven_lines.front(), m,
                      std::regex("Of those, ([0-9]+) alerts? written but not proven read by the "
                                 "receiver: it may see them twice"));
    return m;
  }();
  ASSERT_FALSE(unproven_count.empty()) << unproven_lines.front();
  const int unproven = std::stoi(unproven_count[1].str());

  std::vector<int> kept;
  Outbox outbox(state);
  for (const PendingEvent& p : outbox.take(nullptr)) kept.push_back(static_cast<int>(p.event.rc()));
  EXPECT_GE(kept.size(), static_cast<std::size_t>(unproven));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  receiver.resume_reading();
  ASSERT_TRUE(receiver.wait_for_records(kPairs - kept.size(), std::chrono::seconds(30)))
      << receiver.records().size() << " received, " << kept.size() << " kept";
  std::this_thread::sleep_for(kQuiet);
  std::vector<int> read;
  for (const Alert& a : decoded(receiver)) read.push_back(static_cast<int>(a.rc));
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
  std::vector<int> all = read;
  all.insert(all.end(), kept.begin(), kept.end());
  std::sort(all.begin(), all.end());
  const std::size_t total = all.size();
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<int> expected;
  for (int i = 1; i <= kPairs; ++i) expected.push_back(i);
  EXPECT_EQ(all, expected);
  EXPECT_LE(total - all.size(), static_cast<std::size_t>(unproven))
      << "only records not proven read come twice";
  RecordProperty("duplicates", static_cast<int>(total - all.size()));
}

TEST_F(AlertThread, ClientThatCannotBeBuiltStopsTheDaemon) {
  const std::string missing_key = test_certs().dir + "/no-such-key.pem";
  auto config = config_for(receiver_address(5), missing_key);
  config->alert_queue.put(pair_for("web-01", 2, "critical"));
  std::thread thread(alert_thread, std::ref(*config));
  thread.join();  // at once, without waiting for a take

  EXPECT_TRUE(config->exit_requested());
  const auto errors = messages(*sink_, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Alert thread ended by an unexpected failure: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("'" + missing_key + "'"), std::string::npos) << errors[0];
}

// ---------------------------------------------------------------------------------
// expire_rule over a real Redis

constexpr const char* kStatePrefix = "xtest:state";
// Passed to expire_rule in place of a real thread id, which makes the "[tid=7]" in the expected
// log lines predictable.
constexpr long kTid = 7;

// A null argument leaves the messages member out altogether, which is a different case from a
// member that has no normal text.
Value web_rule(const Value& messages_member, int enabled = 1) {
  Value rule = Value{{"name", "web"}, {"enabled", enabled}, {"type", "aggregate"}};
  if (!messages_member.is_null()) rule["messages"] = messages_member;
  return rule;
}

// The normal text uses both the new rc and the old rc_text. It therefore shows the order of the
// steps: the rc is already 0 when the template is filled, while the rc_text is still the stored
// one, as in "(rc=0, was: t1)".
const Value kMessages =
    Value{{"normal", "{alert_hostname} back to normal (rc={rc}, was: {rc_text})"},
          {"warning", "{measure} errors on {alert_hostname}"}};

// Starts with rc 1, so that the return to 0 is visible. The measure and elapsed members have no
// part in the expiry and must come out unchanged.
Value stored_result(const std::string& host, const std::string& rc_text) {
  return Value{{"alert_hostname", host}, {"alert_object", "http"}, {"rc", 1},
               {"rc_text", rc_text},     {"measure", 25},          {"elapsed", 0.25}};
}

class Expiry : public ::testing::Test {
 protected:
  // One server serves all tests of a suite. The fixtures derived from this one are suites of their
  // own but share the static pointer, so each starts a server here and deletes it at its end.
  static void SetUpTestSuite() { redis_ = new RedisServer("127.0.0.1"); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    // The server outlives the single test, so the records of the test before have to go first.
    redis_->cli({"FLUSHALL"});
    config_ = make_config(sink_, spdlog::level::info, state_options(*redis_));
    // The tracker has a store of its own and reads the time from now_ at each call. A test lets
    // time pass by adding to now_, without sleeping.
    tracker_ = std::make_unique<StateTracker>(std::make_unique<RedisStore>(state_options(*redis_)),
                                              [this] { return now_; });
  }

  static RedisStoreOptions state_options(const RedisServer& server) {
    RedisStoreOptions options;
    options.host = server.host();
    options.port = server.port();
    options.prefix = kStatePrefix;
    return options;
  }

  // Tracks an object at the current clock with the result as its data.
  void seed(const std::string& objid, const Value& result) {
    // The state is taken from the result's own rc, so a result passed here must have that member.
    tracker_->add(objid, result["rc"], result);
  }

  // Runs one pass in the calling thread. When it returns, the queues, the log and the store are in
  // their final condition.
  void expire(const std::string& key, const Value& rule) {
    expire_rule(*config_, *tracker_, WorkItem{key, rule}, kTid);
  }

  // The state record of an object id, as the daemon's own store reads it.
  static Value stored(const std::string& objid) {
    // Goes through a new store object and not through the tracker, so it sees what is in Redis and
    // nothing that the tracker might hold.
    return RedisStore(state_options(*redis_)).get(objid);
  }

  // Gives the ids without the prefix: "xtest:state:logquery:web:h1:http" becomes
  // "logquery:web:h1:http". KEYS promises no order, so the list is sorted before it is returned.
  static std::vector<std::string> state_ids() {
    std::istringstream in(redis_->cli({"KEYS", std::string(kStatePrefix) + ":*"}));
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);) {
      // The 1 added to the length is for the ":" between prefix and id.
      if (!line.empty()) ids.push_back(line.substr(std::string(kStatePrefix).size() + 1));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The clock of the tracker, in seconds. The start value has no meaning of its own; only
  // differences count. The tests of expiration_thread do not use it, because that thread reads the
  // real clock.
  double now_ = 100000.0;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::unique_ptr<Config> config_;
  std::unique_ptr<StateTracker> tracker_;
  static RedisServer* redis_;
};

RedisServer* Expiry::redis_ = nullptr;

struct IdleCase {
  const char* name;
  // Seconds added to the clock between the last touch and the pass.
  double idle;
  std::optional<long> logged;  // whole seconds in the Expiring line; none: kept
  // The enabled member of the rule; a disabled rule's objects expire by the same limit.
  int enabled;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class ExpiryIdleTime : public Expiry, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(ExpiryIdleTime, ExpiresOnlyPast840Seconds) {
  const IdleCase& c = GetParam();
  const std::string objid = "logquery:web:web-01:http";
  const Value result = stored_result("web-01", "25 errors on web-01");
  seed(objid, result);
  const Value before = stored(objid);
  now_ += c.idle;
  const Value rule = web_rule(kMessages, c.enabled);
  expire("logquery:web", rule);

  const auto alerts = drain(config_->alert_queue);
  const auto metrics = drain(config_->metric_queue);
  std::vector<std::string> expected_info = {"[tid=7] Performing expiry for rule logquery:web"};
  if (!c.logged) {
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(metrics.empty());
    EXPECT_EQ(stored(objid), before) << "left untouched";
  } else {
    expected_info.push_back("Expiring objid " + objid +
                            " last_touched=" + std::to_string(*c.logged));
    Value expected = result;
    expected["rc"] = 0;
    // A disabled rule no longer watches the object: the text says so.
    expected["rc_text"] = c.enabled != 0 ? "web-01 back to normal (rc=0, was: 25 errors on web-01)"
                                         : "Rule logquery:web was disabled";
    ASSERT_EQ(alerts.size(), 1u);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(alerts[0].item.name, "logquery:web");
    EXPECT_EQ(alerts[0].item.config(), rule);
    EXPECT_EQ(alerts[0].result, expected);
    EXPECT_EQ(metrics[0].item.name, alerts[0].item.name);
    EXPECT_EQ(metrics[0].result, expected);
    EXPECT_TRUE(state_ids().empty());
  }
  EXPECT_EQ(messages(*sink_), expected_info);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpiryIdleTime,
                         ::testing::Values(IdleCase{"Touched", 0, std::nullopt, 1},
                                           IdleCase{"Exactly840", 840, std::nullopt, 1},
                                           IdleCase{"JustOver840", 840.5, 840, 1},
                                           IdleCase{"Of841", 841, 841, 1},
                                           IdleCase{"FractionDropped", 1000.9, 1000, 1},
                                           IdleCase{"DisabledRule", 841, 841, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The listing goes by the rule key followed by ":". For "logquery:a" that takes in
// "logquery:a:b:h2:http" but not "logquery:ab:h3:http", although all three ids begin with the same
// characters.
TEST_F(Expiry, PrefixListingAlsoExpiresTheObjectsOfLongerRuleKeys) {
  seed("logquery:a:h1:http", stored_result("h1", "t1"));
  seed("logquery:a:b:h2:http", stored_result("h2", "t2"));
  seed("logquery:ab:h3:http", stored_result("h3", "t3"));
  now_ += 900;
  const Value rule = web_rule(kMessages);
  expire("logquery:a", rule);

  EXPECT_EQ(state_ids(), std::vector<std::string>{"logquery:ab:h3:http"});
  const auto alerts = drain(config_->alert_queue);
  ASSERT_EQ(alerts.size(), 2u);
  // A set, because the order in which the store lists the objects is not fixed.
  std::set<std::string> texts;
  for (const auto& pair : alerts) {
    // The alerts carry the key of the rule whose pass removed the object, also for the object
    // stored under the longer key.
    EXPECT_EQ(pair.item.name, "logquery:a");
    EXPECT_EQ(pair.result["rc"], 0);
    texts.insert(pair.result["rc_text"].get<std::string>());
  }
  EXPECT_EQ(texts, (std::set<std::string>{"h1 back to normal (rc=0, was: t1)",
                                          "h2 back to normal (rc=0, was: t2)"}));
  EXPECT_EQ(drain(config_->metric_queue).size(), 2u);
  EXPECT_EQ(sink_->lines_with({"Expiring objid "}).size(), 2u);
}

TEST_F(Expiry, RuleWithoutObjectsLogsOnlyThePassLine) {
  // An idle object of another rule, so that the pass would find something to remove if it looked
  // too widely.
  seed("logquery:other:h1:http", stored_result("h1", "t1"));
  now_ += 900;
  expire("logquery:none", web_rule(kMessages));
  EXPECT_EQ(messages(*sink_),
            std::vector<std::string>{"[tid=7] Performing expiry for rule logquery:none"});
  EXPECT_TRUE(drain(config_->alert_queue).empty());
}

TEST_F(Expiry, FailureOnOneObjectDoesNotStopThePass) {
  Value not_a_mapping = 5;  // a stored result that is no mapping cannot return to normal
  seed("logquery:web:h1:http", stored_result("h1", "t1"));
  // Added without seed(), which would need an rc inside the result.
  tracker_->add("logquery:web:h2:http", 1, not_a_mapping);
  now_ += 900;
  expire("logquery:web", web_rule(kMessages));

  // The object that failed keeps its record, so a later pass comes across it again; the other one
  // is gone although the pass met an error.
  EXPECT_EQ(state_ids(), std::vector<std::string>{"logquery:web:h2:http"});
  EXPECT_EQ(drain(config_->alert_queue).size(), 1u);
  const auto errors = messages(*sink_, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Expiry of objid logquery:web:h2:http failed: the stored result is not a mapping");
}

// A record nobody can read is removed with a warning and no alert; the pass goes on.
TEST_F(Expiry, UnreadableRecordsAreRemovedWithoutAnAlert) {
  seed("logquery:web:h1:http", stored_result("h1", "t1"));
  // Written through the store below the tracker, because tracker_->add() would make a proper
  // record. One value is a list, the other a mapping that holds nothing but its id.
  tracker_->impl().set("logquery:web:h2:http", Value::array({1, 2, 3}));
  tracker_->impl().set("logquery:web:h3:http", Value{{"id", "logquery:web:h3:http"}});
  now_ += 900;
  expire("logquery:web", web_rule(kMessages));

  EXPECT_TRUE(state_ids().empty());
  const auto alerts = drain(config_->alert_queue);
  // Only the readable record gives an alert: without a stored result there is no host or object to
  // report.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].result["alert_hostname"], "h1");
  auto warnings = messages(*sink_, "WARNING");
  // The listing order decides which warning comes first, so both sides of the comparison are in
  // sorted order.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "unreadable state record logquery:web:h2:http: not a mapping; "
                          "removed without an alert",
                          "unreadable state record logquery:web:h3:http: no track_start; "
                          "removed without an alert"}));
  EXPECT_TRUE(messages(*sink_, "ERROR").empty());
}

// A normal message that cannot be filled never keeps an object from expiring: the
// object is removed and its return to normal is alerted, with the unfilled template (or
// an empty text when there is no normal message) as rc_text and a warning.
struct NormalMessageCase {
  const char* label;
  Value messages;  // null: the rule has no messages member
  // For the object whose stored result has the member "extra".
  Value h1_text;   // rc_text of the two return-to-normal alerts
  Value h2_text;
  // In sorted order, as the test sorts what it captured.
  std::vector<std::string> warnings;
};
void PrintTo(const NormalMessageCase& c, std::ostream* os) { *os << c.label; }

class ExpiryNormalMessage : public Expiry,
                            public ::testing::WithParamInterface<NormalMessageCase> {};

TEST_P(ExpiryNormalMessage, ObjectExpiresWithTheTextItCanHave) {
  const NormalMessageCase& c = GetParam();
  // Only h1 gets the additional member, so that one template can be filled for the first object
  // and not for the second in the same pass.
  Value with_extra = stored_result("h1", "t1");
  with_extra["extra"] = "present";
  seed("logquery:web:h1:http", with_extra);
  seed("logquery:web:h2:http", stored_result("h2", "t2"));
  now_ += 900;
  expire("logquery:web", web_rule(c.messages));

  EXPECT_TRUE(state_ids().empty()) << "every idle object is removed";
  // Collected by host name, since the two alerts may come in either order.
  std::map<std::string, Value> texts;
  for (const auto& alert : drain(config_->alert_queue)) {
    EXPECT_EQ(alert.result["rc"], 0);
    texts[alert.result["alert_hostname"].get<std::string>()] = alert.result["rc_text"];
  }
  EXPECT_EQ(texts, (std::map<std::string, Value>{{"h1", c.h1_text}, {"h2", c.h2_text}}));
  // The metrics follow the alerts: a text that could not be filled in suppresses neither.
  EXPECT_EQ(drain(config_->metric_queue).size(), 2u);
  std::vector<std::string> warnings = messages(*sink_, "WARNING");
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, c.warnings);
  EXPECT_TRUE(messages(*sink_, "ERROR").empty());
}

// The warning names the object, so a rule without a normal text gives one line for each object
// that expires.
const std::string kNoNormalH1 =
    "web: no normal message field; objid logquery:web:h1:http expires with an empty rc_text";
const std::string kNoNormalH2 =
    "web: no normal message field; objid logquery:web:h2:http expires with an empty rc_text";

INSTANTIATE_TEST_SUITE_P(
    Rules, ExpiryNormalMessage,
    ::testing::Values(
        // Fills for h1 only: h2 keeps the template as it is.
        NormalMessageCase{"FillsForOneObjectOnly",
                          Value{{"normal", "{alert_hostname}: {extra}"}},
                          "h1: present",
                          "{alert_hostname}: {extra}",
                          // The second line names the field and what the result holds.
                          {"web: field 'extra' is not in the result; fields: alert_hostname, "
                           "alert_object, rc, rc_text, measure, elapsed",
                           "web: invalid format string in normal message field"}},
        NormalMessageCase{"MalformedTemplate",
                          Value{{"normal", "{alert_hostname"}},
                          "{alert_hostname",
                          "{alert_hostname",
                          {"web: invalid format string in normal message field",
                           "web: invalid format string in normal message field"}},
        NormalMessageCase{"NoMessages", Value(), "", "", {kNoNormalH1, kNoNormalH2}},
        NormalMessageCase{"NoNormal", Value{{"warning", "w"}}, "", "", {kNoNormalH1, kNoNormalH2}},
        NormalMessageCase{
            "MessagesNotAMapping", Value("not a mapping"), "", "", {kNoNormalH1, kNoNormalH2}},
        NormalMessageCase{"NormalNotText", Value{{"normal", 5}}, 5, 5, {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(Expiry, StoreDownEndsThePassWithOneErrorLine) {
  // A separate server, because the one of the suite must keep running for the tests that follow.
  RedisServer own("127.0.0.1");
  auto config = make_config(sink_, spdlog::level::info, state_options(own));
  StateTracker tracker(std::make_unique<RedisStore>(state_options(own)), [this] { return now_; });
  tracker.add("logquery:web:h1:http", 1, stored_result("h1", "t1"));
  now_ += 900;
  // The object is idle for 900 seconds by now, so the pass would have expired it if the store had
  // answered.
  own.stop();

  expire_rule(*config, tracker, WorkItem{"logquery:web", web_rule(kMessages)}, kTid);
  const auto lines = messages(*sink_);
  // The pass line and one error for the rule as a whole: a store that is down must not fill the
  // log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[tid=7] Performing expiry for rule logquery:web");
  EXPECT_EQ(messages(*sink_, "ERROR").size(), 1u);
  EXPECT_EQ(lines[1].rfind("Expiry for rule logquery:web failed: ", 0), 0u) << lines[1];
  EXPECT_TRUE(drain(config->alert_queue).empty());

  own.start();  // the records were never persisted, but the connection comes back
  tracker.add("logquery:web:h2:http", 1, stored_result("h2", "t2"));
  now_ += 900;
  // Uses the same Config and tracker as before the outage. The single alert is for h2, as h1 was
  // lost with the stopped server.
  expire_rule(*config, tracker, WorkItem{"logquery:web", web_rule(kMessages)}, kTid);
  EXPECT_EQ(drain(config->alert_queue).size(), 1u) << "the next pass works again";
}

// ---------------------------------------------------------------------------------
// expire_rule and the rule's searches

// The runs a scheduler pass would note: each ended run, then this pass's run queued and
// the feed made; `ended` says how this pass's run ends before expiry looks (none: it
// is still running).
void note_pass(RuleRuns& runs, const std::string& key, const std::vector<bool>& earlier,
               std::optional<bool> ended) {
  // Each earlier run is queued and finished in turn, so only the last one decides what the rule's
  // last search was.
  for (bool succeeded : earlier) {
    runs.queued(key);
    runs.finished(key, succeeded);
  }
  // Queued before the feed is noted, so the feed's expiry has this run to wait for. With `ended`
  // empty the run stays open, and expire_rule blocks until somebody calls finished() or sets the
  // exit bit.
  runs.queued(key);
  runs.fed({key});
  if (ended) runs.finished(key, *ended);
}

struct OutageCase {
  const char* name;
  std::vector<bool> earlier;  // runs that ended before this pass
  std::optional<bool> ended;  // this pass's run; none: no run queued at all
  int enabled;
  // Whether the idle object returns to normal, or else is postponed and left as it was.
  bool expires;
};
void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class ExpiryAfterRuns : public Expiry, public ::testing::WithParamInterface<OutageCase> {};

// During a search outage every object looks idle: expiry goes by the rule's last search.
TEST_P(ExpiryAfterRuns, ExpiresOnlyWhenTheLastSearchSucceeded) {
  const OutageCase& c = GetParam();
  const std::string objid = "logquery:web:web-01:http";
  seed(objid, stored_result("web-01", "25 errors on web-01"));
  const Value before = stored(objid);
  now_ += 900;
  const Value rule = web_rule(kMessages, c.enabled);
  RuleRuns& runs = config_->rule_runs;
  if (c.ended) {
    note_pass(runs, "logquery:web", c.earlier, c.ended);
  } else {
    for (bool succeeded : c.earlier) {
      runs.queued("logquery:web");
      runs.finished("logquery:web", succeeded);
    }
  }
  // Two feeds: each says once that it held back.
  expire("logquery:web", rule);
  expire("logquery:web", rule);

  const auto alerts = drain(config_->alert_queue);
  const auto metrics = drain(config_->metric_queue);
  if (c.expires) {
    ASSERT_EQ(alerts.size(), 1u);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(alerts[0].result["rc"], 0);
    EXPECT_EQ(alerts[0].result["rc_text"],
              c.enabled != 0 ? "web-01 back to normal (rc=0, was: 25 errors on web-01)"
                             : "Rule logquery:web was disabled");
    EXPECT_TRUE(state_ids().empty());
    EXPECT_EQ(messages(*sink_),
              (std::vector<std::string>{"[tid=7] Performing expiry for rule logquery:web",
                                        "Expiring objid " + objid + " last_touched=900",
                                        "[tid=7] Performing expiry for rule logquery:web"}));
  } else {
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(metrics.empty());
    EXPECT_EQ(stored(objid), before) << "left untouched";
    const std::string postponed = "Expiry of rule logquery:web postponed: its last search failed";
    EXPECT_EQ(messages(*sink_, "INFO"), (std::vector<std::string>{postponed, postponed}));
    EXPECT_TRUE(messages(*sink_, "ERROR").empty());
  }
}

// The members are name, earlier runs, end of this pass's run, enabled and the expected result.
// Only the latest search counts: two failures followed by a success expire the object, while a
// success followed by a failure holds it back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiryAfterRuns,
    ::testing::Values(OutageCase{"Succeeded", {}, true, 1, true},
                      OutageCase{"Failed", {}, false, 1, false},
                      OutageCase{"FailedThenSucceeded", {false, false}, true, 1, true},
                      OutageCase{"SucceededThenFailed", {true}, false, 1, false},
                      // A disabled rule is not searched: nothing to wait for, and its
                      // objects go back to normal as the rule no longer watches them.
                      OutageCase{"DisabledAfterAFailure", {false}, std::nullopt, 0, true},
                      OutageCase{"DisabledWhileItsRunFails", {}, false, 0, true},
                      // Nothing ran since start-up (nothing queued it): as before.
                      OutageCase{"NoRunSinceStartUp", {}, std::nullopt, 1, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The feed's item for a rule whose run of the same pass is queued or running is taken
// up after that run, so it goes by this pass's search, not by the one before.
TEST_F(Expiry, WaitsForTheRunOfTheSamePass) {
  struct Case {
    bool earlier;  // the run before this pass
    bool now;      // this pass's run
  };
  // The two runs end differently in both rounds. A pass that went by the earlier run would
  // therefore give the opposite result, in the first round by postponing and in the second by
  // expiring.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(std::string("earlier ") + (c.earlier ? "succeeded" : "failed"));
    // Both rounds share one fixture, so the store, the log and the Config with its noted runs are
    // renewed. The clock is not set back, but the object is seeded at the current time and so is
    // idle for 900 seconds in each round.
    redis_->cli({"FLUSHALL"});
    sink_ = std::make_shared<CapturingSink>();
    config_ = make_config(sink_, spdlog::level::info, state_options(*redis_));
    const std::string objid = "logquery:web:web-01:http";
    seed(objid, stored_result("web-01", "t1"));
    now_ += 900;
    note_pass(config_->rule_runs, "logquery:web", {c.earlier}, std::nullopt);

    // In a thread of its own, since the call is meant to block until the run is noted as finished
    // below.
    auto pass =
        std::async(std::launch::async, [this] { expire("logquery:web", web_rule(kMessages)); });
    // A negative wait: it can only pass wrongly on a slow machine, never fail wrongly.
    EXPECT_EQ(pass.wait_for(300ms), std::future_status::timeout) << "taken up before the run";
    // Not even the pass line appears before the run has ended, and the record is still in place.
    EXPECT_TRUE(messages(*sink_).empty());
    EXPECT_EQ(state_ids(), std::vector<std::string>{objid});

    // Ends the wait; from here on the outcome depends on `now` alone.
    config_->rule_runs.finished("logquery:web", c.now);
    ASSERT_EQ(pass.wait_for(kArrival), std::future_status::ready);
    // Would pass on an exception thrown inside expire().
    pass.get();
    EXPECT_EQ(drain(config_->alert_queue).size(), c.now ? 1u : 0u);
    EXPECT_EQ(state_ids().empty(), c.now);
    EXPECT_EQ(sink_->lines_with({"postponed: its last search failed"}).size(), c.now ? 0u : 1u);
  }
}

TEST_F(Expiry, WaitForTheRunEndsAtTheExitBit) {
  const std::string objid = "logquery:web:web-01:http";
  seed(objid, stored_result("web-01", "t1"));
  now_ += 900;
  // This run is never finished, so the exit bit is the only thing that can end the wait.
  note_pass(config_->rule_runs, "logquery:web", {true}, std::nullopt);
  auto pass =
      std::async(std::launch::async, [this] { expire("logquery:web", web_rule(kMessages)); });
  EXPECT_EQ(pass.wait_for(300ms), std::future_status::timeout);
  config_->request_exit();
  ASSERT_EQ(pass.wait_for(kArrival), std::future_status::ready) << "the wait ignores the exit bit";
  pass.get();
  // The item is given up without a pass line. The record stays in the store, as the last check
  // shows, so nothing is lost by stopping here.
  EXPECT_EQ(messages(*sink_), std::vector<std::string>{
                                  "Expiry of rule logquery:web dropped: the daemon is stopping"});
  EXPECT_TRUE(drain(config_->alert_queue).empty());
  EXPECT_EQ(state_ids(), std::vector<std::string>{objid});
}

// ---------------------------------------------------------------------------------
// Objects of removed rules

TEST(RuleKeyOfObject, FromTheStoredHostAndObjectElseTheIdWithoutTwoParts) {
  struct Case {
    const char* objid;
    Value data;
    const char* key;
  };
  // With host and object in the stored data, the ending ":host:object" is cut off the id. For
  // "logquery:v6:::1:port:80" with host "::1" and object "port:80" this leaves "logquery:v6",
  // while cutting the last two parts would give "logquery:v6:::1". Only if the data does not fit
  // the id are the last two parts dropped, and an id with a single ":" is kept whole.
  const std::vector<Case> cases = {
      {"logquery:web:h1:http", Value{{"alert_hostname", "h1"}, {"alert_object", "http"}},
       "logquery:web"},
      // Names, hosts and objects may all hold ":".
      {"logquery:a:b:h3:obj:1", Value{{"alert_hostname", "h3"}, {"alert_object", "obj:1"}},
       "logquery:a:b"},
      {"logquery:v6:::1:port:80", Value{{"alert_hostname", "::1"}, {"alert_object", "port:80"}},
       "logquery:v6"},
      // Values of other kinds enter the id as a template renders them.
      {"logquery:num:42:True", Value{{"alert_hostname", 42}, {"alert_object", true}},
       "logquery:num"},
      {"logquery:num:2.5:None", Value{{"alert_hostname", 2.5}, {"alert_object", nullptr}},
       "logquery:num"},
      // Records the daemon did not write that way.
      {"logquery:odd:h7:o7", Value{{"alert_hostname", "x"}, {"alert_object", "y"}}, "logquery:odd"},
      {"logquery:odd:h7:o7", Value(), "logquery:odd"},
      {"logquery:x:y", Value(), "logquery"},
      {"logquery:x", Value(), "logquery:x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule_key_of_object(c.objid, c.data), c.key) << c.objid << " " << c.data.dump();
  }
}

TEST_F(Expiry, ObjectsOfRemovedRulesExpireAfter840SecondsIdle) {
  // The objects that must expire, with the data they are stored with. The ids differ in how hard
  // the rule key is to find: a plain one, one with ":" in both the rule name and the object, and
  // one whose rule name merely begins like a live one.
  const std::map<std::string, Value> removed = {
      {"logquery:gone:h1:http", stored_result("h1", "t1")},
      {"logquery:a:b:h3:obj:1", Value{{"alert_hostname", "h3"},
                                      {"alert_object", "obj:1"},
                                      {"rc", 2},
                                      {"rc_text", "t3"},
                                      {"extra", "kept"}}},
      // Only "logquery:live" followed by ":" is the live rule's.
      {"logquery:livex:h6:http", stored_result("h6", "t6")},
  };
  for (const auto& [objid, data] : removed) seed(objid, data);
  seed("logquery:live:h4:http", stored_result("h4", "t4"));      // the live rule's own pass
  seed("logquery:live:sub:h5:http", stored_result("h5", "t5"));  // listed by that pass too
  seed("logquery:unread:h8:http", stored_result("h8", "t8"));    // listed, not readable
  // The clock moves in two steps. The objects above are idle for 100 + 800 = 900 seconds and over
  // the limit; the one seeded between the steps is at 800 and has to stay, although its rule is
  // gone too.
  now_ += 100;
  seed("logquery:gone:h2:http", stored_result("h2", "t2"));  // idle 800 s below
  now_ += 800;
  // The list holds the keys of the rules that still exist. Objects under them are left to those
  // rules, however long they have been idle.
  expire_removed_rules(*config_, *tracker_, {"logquery:live", "logquery:unread"}, kTid);

  const std::map<std::string, std::string> keys = {{"logquery:gone:h1:http", "logquery:gone"},
                                                   {"logquery:a:b:h3:obj:1", "logquery:a:b"},
                                                   {"logquery:livex:h6:http", "logquery:livex"}};
  const auto alerts = drain(config_->alert_queue);
  const auto metrics = drain(config_->metric_queue);
  ASSERT_EQ(alerts.size(), removed.size());
  ASSERT_EQ(metrics.size(), removed.size());
  std::set<std::string> alerted;
  for (size_t i = 0; i < alerts.size(); ++i) {
    // Puts the object id together again from the alert: rule key, host and object. This also
    // proves that the key was split off at the right place.
    const std::string objid = alerts[i].item.name + ":" +
                              render_default(alerts[i].result["alert_hostname"]) + ":" +
                              render_default(alerts[i].result["alert_object"]);
    SCOPED_TRACE(objid);
    // Checked before the at() calls below, which would throw for an id that is not expected.
    ASSERT_EQ(removed.count(objid), 1u);
    alerted.insert(objid);
    EXPECT_EQ(alerts[i].item.name, keys.at(objid));
    EXPECT_TRUE(alerts[i].item.config().is_null()) << "the rule is gone";
    Value expected = removed.at(objid);
    expected["rc"] = 0;
    // There is no rule left to take a template from, so the text is a fixed one with the key in
    // it.
    expected["rc_text"] = "Rule " + keys.at(objid) + " was removed";
    EXPECT_EQ(alerts[i].result, expected);
    EXPECT_EQ(metrics[i].item.name, alerts[i].item.name);
    EXPECT_EQ(metrics[i].result, expected);
    EXPECT_EQ(sink_->lines_with({"[INFO]", "Expiring objid " + objid + " last_touched=900"}).size(),
              1u);
  }
  // With as many alerts as objects, this shows that no object was alerted twice in place of
  // another.
  EXPECT_EQ(alerted.size(), removed.size());
  EXPECT_EQ(state_ids(),
            (std::vector<std::string>{"logquery:gone:h2:http", "logquery:live:h4:http",
                                      "logquery:live:sub:h5:http", "logquery:unread:h8:http"}));
  // One "Expiring" line for each object and no line for the pass itself at this level.
  EXPECT_EQ(messages(*sink_, "INFO").size(), removed.size());
  EXPECT_TRUE(messages(*sink_, "ERROR").empty());
}

// A feed lists the state store once: every rule's pass takes its objects from that
// listing (a rule key covers the objects of longer keys, as its own listing would), an
// object a pass removed is not read again by a later pass, and a pass for a key the
// listing does not hold, or one taken twice, lists on its own.
TEST_F(Expiry, OneListingPerFeedGivesEveryRuleItsObjects) {
  seed("logquery:a:h1:http", stored_result("h1", "t1"));
  seed("logquery:a:b:h2:http", stored_result("h2", "t2"));  // logquery:a's and logquery:a:b's
  seed("logquery:c:h3:http", stored_result("h3", "t3"));
  seed("logquery:gone:h4:http", stored_result("h4", "t4"));
  now_ += 100;
  seed("logquery:c:h5:http", stored_result("h5", "t5"));  // idle 800 s below
  now_ += 800;
  const std::vector<std::string> feed = {"logquery:a", "logquery:a:b", "logquery:c",
                                         "logquery:empty"};
  redis_->cli({"CONFIG", "RESETSTAT"});
  FeedListing listing(*tracker_, feed);
  EXPECT_EQ(listing.uncovered(), (std::vector<std::string>{"logquery:gone:h4:http"}));
  // The second pass over logquery:a:b's object finds it removed by logquery:a's.
  for (const std::string& key : feed) {
    expire_rule(*config_, *tracker_, WorkItem{key, web_rule(kMessages, 0)}, kTid, &listing);
  }
  const std::string stats = redis_->cli({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_keys:calls=1,"), std::string::npos) << stats;
  std::vector<std::string> expired;
  for (const ResultPair& pair : drain(config_->alert_queue)) {
    expired.push_back(pair.item.name + " " + pair.result["alert_hostname"].get<std::string>());
  }
  std::sort(expired.begin(), expired.end());  // KEYS lists in no particular order
  EXPECT_EQ(expired, (std::vector<std::string>{"logquery:a h1", "logquery:a h2", "logquery:c h3"}));
  EXPECT_TRUE(messages(*sink_, "ERROR").empty());
  EXPECT_TRUE(messages(*sink_, "WARNING").empty());
  EXPECT_EQ(state_ids(), (std::vector<std::string>{"logquery:c:h5:http", "logquery:gone:h4:http"}));

  // Taken already, or never listed: the pass lists its rule's objects itself.
  EXPECT_EQ(listing.take("logquery:c"), std::nullopt);
  EXPECT_EQ(listing.take("logquery:new"), std::nullopt);
  now_ += 100;
  expire_rule(*config_, *tracker_, WorkItem{"logquery:c", web_rule(kMessages, 0)}, kTid, &listing);
  ASSERT_EQ(drain(config_->alert_queue).size(), 1u);
  EXPECT_EQ(state_ids(), (std::vector<std::string>{"logquery:gone:h4:http"}));
}

TEST_F(Expiry, RemovedRulesPassOnADownStoreIsOneErrorLine) {
  RedisServer own("127.0.0.1");
  auto config = make_config(sink_, spdlog::level::info, state_options(own));
  StateTracker tracker(std::make_unique<RedisStore>(state_options(own)), [this] { return now_; });
  tracker.add("logquery:gone:h1:http", 1, stored_result("h1", "t1"));
  now_ += 900;
  own.stop();
  // With an empty list no rule is live, so the stored object would qualify if the store could be
  // read.
  expire_removed_rules(*config, tracker, {}, kTid);
  const auto errors = messages(*sink_, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Expiry of removed rules' objects failed: ", 0), 0u) << errors[0];
  EXPECT_TRUE(drain(config->alert_queue).empty());
}

// ---------------------------------------------------------------------------------
// expiration_thread

// Objects of removed rules are looked for once per feed: before the feed's first item,
// or at the next idle take for a feed without items.
TEST_F(Expiry, ThreadLooksForObjectsOfRemovedRulesOncePerFeed) {
  // SetUp made a Config at info level. This test counts the timeout lines, which are logged at
  // DEBUG, and so needs a Config and a sink of its own.
  sink_ = std::make_shared<CapturingSink>();
  config_ = make_config(sink_, spdlog::level::debug, state_options(*redis_));
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // expiration_thread reads the real clock, so the records are made old by a tracker whose clock
  // stands 1000 seconds back. That is past the limit of 840.
  StateTracker past(std::make_unique<RedisStore>(state_options(*redis_)),
                    [wall] { return wall - 1000; });
  past.add("logquery:gone:h1:http", 1, stored_result("h1", "t1"));
  past.add("logquery:web:h2:http", 1, stored_result("h2", "t2"));

  std::thread thread(expiration_thread, std::ref(*config_));
  // A feed that lists logquery:web but could not read it, so it has no item.
  config_->rule_runs.fed({"logquery:web"});
  // The look comes at an idle take, which can be up to one queue timeout of 5 seconds away; 15
  // seconds leave room for that.
  auto alert = config_->alert_queue.take(15s);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->result["rc_text"], "Rule logquery:gone was removed");
  EXPECT_EQ(alert->result["alert_hostname"], "h1");
  // Idle takes go on, without another look.
  const auto timeouts_now = sink_->lines_with({"] timeout"}).size();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Waits for one more idle take. If the thread looked again at each timeout, the count below
  // would then be at least two.
  while (sink_->lines_with({"] timeout"}).size() < timeouts_now + 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sink_->lines_with({"Looking for objects of removed rules"}).size(), 1u);

  // The next feed looks again first, then takes up the rule.
  config_->rule_runs.fed({"logquery:web"});
  config_->expire_queue.put(WorkItem{"logquery:web", web_rule(kMessages)});
  alert = config_->alert_queue.take(15s);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->result["rc_text"], "h2 back to normal (rc=0, was: t2)");
  config_->request_exit();
  thread.join();

  const std::vector<std::string> lines = messages(*sink_);
  std::vector<std::string> passes;
  for (const std::string& line : lines) {
    if (line.find("Looking for objects") != std::string::npos ||
        line.find("Performing expiry") != std::string::npos) {
      // Cuts off the "[tid=N] " in front, since the id of the thread is not known beforehand.
      passes.push_back(line.substr(line.find("] ") + 2));
    }
  }
  // One look for each of the two feeds, the second one ahead of the rule's own pass.
  EXPECT_EQ(passes, (std::vector<std::string>{"Looking for objects of removed rules",
                                              "Looking for objects of removed rules",
                                              "Performing expiry for rule logquery:web"}));
  EXPECT_TRUE(state_ids().empty());
  EXPECT_TRUE(messages(*sink_, "ERROR").empty());
}

TEST_F(Expiry, ThreadLogsTimeoutsWhileIdleAndLeavesAnItemTakenAfterTheExitBit) {
  sink_ = std::make_shared<CapturingSink>();
  config_ = make_config(sink_, spdlog::level::debug, state_options(*redis_));
  // The thread uses the real clock: this record was last touched 1000 s ago.
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  StateTracker past(std::make_unique<RedisStore>(state_options(*redis_)),
                    [wall] { return wall - 1000; });
  past.add("logquery:web:h1:http", 1, stored_result("h1", "t1"));

  std::thread thread(expiration_thread, std::ref(*config_));
  const auto started = wait_for_line(
      *sink_, std::regex(R"(\[INFO\] .*\[tid=(\d+)\] Expiration thread started$)"), kArrival);
  ASSERT_TRUE(started.has_value());
  const auto timeout =
      wait_for_line(*sink_, std::regex(R"(\[DEBUG\] .*\[tid=(\d+)\] timeout$)"), kThreadEnd);
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(*timeout, *started);

  // Right after a timeout the thread waits 5 s on a fresh take; the exit bit wakes it.
  config_->request_exit();
  config_->expire_queue.put(WorkItem{"logquery:web", web_rule(kMessages)});
  thread.join();

  // The shutdown does not wait for expiry: the item is left, never performed nor marked
  // done; taken, or still queued when the woken thread ended before it came.
  EXPECT_LE(config_->expire_queue.size(), 1u);
  EXPECT_EQ(config_->expire_queue.unfinished(), 1u);
  EXPECT_EQ(state_ids(), std::vector<std::string>{"logquery:web:h1:http"});
  EXPECT_TRUE(drain(config_->alert_queue).empty());
  EXPECT_TRUE(sink_->lines_with({"Performing expiry"}).empty());
  const std::vector<std::string> lines = messages(*sink_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[tid=" + *started + "] timeout")
      << "no line once the exit bit is set: " << lines.back();
}

// A search outage over many rules and a rule full of state keys of another Redis type:
// each feed names the first 10 of each kind and counts the rest once the queue runs
// empty; a failing rule without objects holds nothing back and says nothing at INFO.
TEST_F(Expiry, ThreadNamesTheFirstTenOfAKindPerFeedAndCountsTheRest) {
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  StateTracker past(std::make_unique<RedisStore>(state_options(*redis_)),
                    [wall] { return wall - 1000; });
  std::vector<std::string> keys;
  for (int i = 0; i < 15; ++i) {
    const std::string key = "logquery:r" + std::to_string(10 + i);
    keys.push_back(key);
    // r10..r21 have an idle object, r22..r24 none.
    if (i < 12) past.add(key + ":h1:http", 1, stored_result("h1", "t1"));
  }
  keys.push_back("logquery:off");
  for (int i = 0; i < 13; ++i) {
    redis_->cli(
        {"RPUSH", std::string(kStatePrefix) + ":logquery:off:h" + std::to_string(i) + ":x", "a"});
  }

  std::thread thread(expiration_thread, std::ref(*config_));
  // The postponements counted so far. The count is written whenever the queue runs
  // empty, so a feed whose items come slower than they are taken may have it in parts.
  const auto postponed_counted = [this] {
    const std::regex count(
        R"(\[INFO\] .* - \.\.\. and (\d+) more rule(?:'s|s') expiry postponed: (its|their) last )"
        R"(search failed$)");
    std::size_t sum = 0;
    for (const std::string& line : sink_->lines()) {
      std::smatch m;
      if (std::regex_search(line, m, count)) sum += std::stoul(m[1]);
    }
    return sum;
  };
  for (int feed = 1; feed <= 2; ++feed) {
    SCOPED_TRACE("feed " + std::to_string(feed));
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) config_->rule_runs.queued(keys[i]);
    config_->rule_runs.fed(keys, false);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) config_->rule_runs.finished(keys[i], false);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      config_->expire_queue.put(WorkItem{keys[i], web_rule(kMessages)});
    }
    config_->expire_queue.put(WorkItem{"logquery:off", web_rule(kMessages, 0)});
    const std::size_t feeds = static_cast<std::size_t>(feed);
    // The objects' count comes last: logquery:off is the feed's last item.
    const auto deadline = std::chrono::steady_clock::now() + kArrival;
    while (sink_->lines_with({"[ERROR]", "- ... and 3 more objects could not be expired"}).size() <
               feeds &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(
        sink_->lines_with({"[ERROR]", "- ... and 3 more objects could not be expired"}).size(),
        feeds)
        << ::testing::PrintToString(messages(*sink_));
    EXPECT_EQ(sink_
                  ->lines_with({"[INFO]", "- Expiry of rule logquery:r",
                                " postponed: its last search failed"})
                  .size(),
              10 * feeds);
    for (int i = 12; i < 15; ++i) {
      EXPECT_TRUE(sink_->lines_with({"Expiry of rule logquery:r" + std::to_string(10 + i)}).empty())
          << "no objects, nothing postponed";
    }
    EXPECT_EQ(postponed_counted(), 2 * feeds);
    EXPECT_EQ(sink_->lines_with({"[ERROR]", "Expiry of objid logquery:off:h", "WRONGTYPE"}).size(),
              10 * feeds);
    EXPECT_EQ(sink_->lines_with({"[ERROR]"}).size(), 11 * feeds);
  }
  config_->request_exit();
  config_->expire_queue.put(WorkItem{});  // ends the thread's take at once; left untouched
  thread.join();
  EXPECT_TRUE(drain(config_->alert_queue).empty()) << "nothing expired during the outage";
  EXPECT_EQ(state_ids().size(), 12u + 13u);
}

// ---------------------------------------------------------------------------------
// The whole daemon

using testing::DaemonProcess;
using testing::SearchDouble;
using testing::TempDir;

TEST(EndToEnd, RuleResultsAndAnExpiryReachTheReceiverAndTheStateStore) {
  const std::string store_host = testing::loopback_block() + "77";
  const std::string receiver_host = receiver_address(6);
  RedisServer redis(store_host, 6379);
  SearchDouble search;
  search.set_sample("weblogs-*", "terms-agg-8x.json");
  AlertReceiverOptions receiver_options;
  receiver_options.host = receiver_host;
  on_port_5011(receiver_options);
  AlertReceiver receiver(receiver_options);

  const Value rule = Value::parse(R"json({
    "name": "Genre counts", "enabled": 1, "type": "aggregate", "index": "weblogs-*",
    "query": "status:[500 TO 599]", "searchtime": "-15m",
    "aggrs": {"aname": "genres", "atype": "terms", "field": "genre"},
    "alert_object": "genre-count", "warning": 2, "critical": 5,
    "messages": {"normal": "{measure} documents of {alert_hostname}",
                 "warning": "{measure} documents of {alert_hostname} (over {warning})",
                 "critical": "{measure} documents of {alert_hostname} (over {critical})"}})json");
  ASSERT_EQ(redis.cli({"SET", "rw:logquery:genres", rule.dump()}), "OK");

  RedisStoreOptions state;
  state.host = store_host;
  state.prefix = "st";
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  StateTracker seeder(std::make_unique<RedisStore>(state), [wall] { return wall - 1000; });
  seeder.add("logquery:genres:old-host:genre-count", 1,
             Value{{"alert_hostname", "old-host"},
                   {"alert_object", "genre-count"},
                   {"rc", 1},
                   {"rc_text", "3 documents of old-host (over 2)"},
                   {"measure", 9}});

  const Value config = Value{
      {"check_store", {{"host", store_host}, {"prefix", "rw"}}},
      {"state_store", {{"host", store_host}, {"prefix", "st"}}},
      {"alerting",
       {{"host", receiver_host},
        {"ssl_cert", test_certs().client_cert},
        {"ssl_key", test_certs().client_key}}},
      {"metrics",
       {{"host", "127.0.0.1"}, {"port", 8086}, {"dbname", "metrics"}, {"write_uri", "/write"}}},
      {"elasticsearch",
       {{"hostname", "127.0.0.1"}, {"port", search.port()}, {"timestamp_field", "@timestamp"}}},
  };
  TempDir dir;
  const std::string config_file = dir.write("rookwatchd.json", config.dump(2));
  // The child inherits the test's environment; the variable must not appear twice.
  ScopedEnv trust("SSL_CERT_FILE", test_certs().ca_cert);
  DaemonProcess daemon({{"--config", config_file}, {}, dir.path()});

  ASSERT_TRUE(receiver.wait_for_records(4, 40s)) << daemon.err_text();
  std::this_thread::sleep_for(kQuiet);
  std::vector<Alert> alerts = decoded(receiver);
  std::sort(alerts.begin(), alerts.end());
  std::vector<Alert> expected = {
      {1, 2, 0, 0, "electronic", "genre-count", "6 documents of electronic (over 5)"},
      {1, 1, 0, 0, "rock", "genre-count", "3 documents of rock (over 2)"},
      {1, 0, 0, 0, "jazz", "genre-count", "2 documents of jazz"},
      {1, 0, 0, 0, "old-host", "genre-count", "9 documents of old-host"},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(alerts, expected) << daemon.err_text();

  RedisStore states(state);
  std::vector<std::string> ids = states.keys("logquery:genres");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"logquery:genres:electronic:genre-count",
                                           "logquery:genres:jazz:genre-count",
                                           "logquery:genres:rock:genre-count"}));
  for (const auto& [id, rc] :
       std::vector<std::pair<std::string, int>>{{"logquery:genres:electronic:genre-count", 2},
                                                {"logquery:genres:jazz:genre-count", 0},
                                                {"logquery:genres:rock:genre-count", 1}}) {
    const Value record = states.get(id);
    EXPECT_EQ(record["id"], id);
    EXPECT_EQ(record["state"], rc) << id;
    EXPECT_EQ(record["data"]["rc"], rc) << id;
  }

  const auto requests = search.requests();
  ASSERT_GE(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["index"], "weblogs-*");
  const Value body = Value::parse(request["body"].get<std::string>());
  EXPECT_EQ(body["query"]["bool"]["filter"][1]["query_string"]["query"], "status:[500 TO 599]");
  EXPECT_EQ(body["size"], 0);
  EXPECT_EQ(body["aggs"], Value::parse(R"({"genres": {"terms": {"field": "genre"}}})"));

  daemon.send_signal(SIGINT);
  const std::optional<int> status = daemon.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << daemon.err_text();
  EXPECT_EQ(*status, 0) << daemon.err_text();
  EXPECT_TRUE(daemon.err_text().find("[ERROR]") == std::string::npos) << daemon.err_text();
}

}  // namespace
}  // namespace rookwatchd
