// The TLS alert client against a real TLS receiver (alert_receiver.py) with
// certificates made by openssl: delivery, the spool and its back-off under receiver
// faults (down, restarted, closing after every record, no longer reading), closing
// without loss, host and trust checks with their logged causes, the credential errors,
// the failure message and SIGPIPE.
#include "corvane/corvane_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alert_receiver.h"
#include "free_port.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "test_certs.h"

namespace rookwatchd {
namespace {

using namespace std::chrono_literals;
using testing::AlertReceiver;
using testing::AlertReceiverOptions;
using testing::CapturingSink;
using testing::ScopedEnv;
using testing::test_certs;

// Long enough for a record written on loopback to reach the receiver's file.
constexpr auto kArrival = 10s;
// How long a test waits to be sure that nothing arrives.
constexpr auto kQuiet = 300ms;
// Long enough for a peer's close (FIN or RST) to reach the client on loopback.
constexpr auto kSettle = 200ms;
// A generous bound for the spool to empty once the receiver takes records again.
constexpr auto kSpoolEmpties = 30s;
const std::string kFailedLine = std::string(kCorvaneSendFailed) + "\n";

// Collects what the client writes instead of standard error.
class ErrorCapture {
 public:
  ErrorCapture() : stream_(::open_memstream(&buf_, &size_)) {}
  ~ErrorCapture() {
    std::fclose(stream_);
    std::free(buf_);
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::FILE* stream() const { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

CorvaneClientOptions client_options(const std::string& host, int port) {
  CorvaneClientOptions options;
  options.host = host;
  options.port = port;
  options.cert = test_certs().client_cert;
  options.key = test_certs().client_key;
  options.cacert = test_certs().ca_cert;
  return options;
}

CorvaneEvent event(int n) {
  CorvaneEventOptions options;
  options.flags = 1;
  options.rc = n;
  options.hostname = "host-" + std::to_string(n);
  options.object = "object";
  options.data = "event " + std::to_string(n);
  return CorvaneEvent(options);
}

std::string bytes(const CorvaneEvent& e) {
  const CorvanePacket p = e.serialize();
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

// The event number a record carries (its rc).
int number(const std::string& record) {
  return (static_cast<unsigned char>(record[4]) << 24) |
         (static_cast<unsigned char>(record[5]) << 16) |
         (static_cast<unsigned char>(record[6]) << 8) | static_cast<unsigned char>(record[7]);
}

std::vector<int> numbers(const AlertReceiver& receiver) {
  std::vector<int> found;
  for (const std::string& r : receiver.records()) found.push_back(number(r));
  return found;
}

// The numbers in order of first arrival, and how many arrived more than once.
std::vector<int> first_arrivals(const std::vector<int>& arrived, int* duplicates) {
  std::set<int> seen;
  std::vector<int> order;
  *duplicates = 0;
  for (int n : arrived) {
    if (seen.insert(n).second) {
      order.push_back(n);
    } else {
      ++*duplicates;
    }
  }
  return order;
}

std::vector<int> range(int from, int to) {
  std::vector<int> r;
  for (int i = from; i <= to; ++i) r.push_back(i);
  return r;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AlertClient : public ::testing::Test {
 protected:
  std::unique_ptr<CorvaneClient> make_client(CorvaneClientOptions options) {
    options.logger = make_logger(spdlog::level::debug, sink_);
    auto client = std::make_unique<CorvaneClient>(std::move(options));
    client->set_error_stream(errors_.stream());
    return client;
  }

  // Runs the client's due work until its spool is empty; false at the timeout.
  static bool empty_spool(CorvaneClient& client, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (client.spooled() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      client.run_due();
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<std::string> errors_logged() { return sink_->lines_with({"[ERROR]"}); }
  bool logged(const std::string& part) { return !sink_->lines_with({part}).empty(); }
  // Sends events numbered from 1 until the receiver's stall is logged (the socket
  // buffers take some records first); the number of the last one sent.
  int send_until_stalled(CorvaneClient& client) {
    int sent = 0;
    while (!logged("stalled: write timed out") && sent < 20000) client.send_event(event(++sent));
    return sent;
  }

  ErrorCapture errors_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

TEST_F(AlertClient, TwoEventsArriveBackToBackOnOneConnection) {
  AlertReceiver receiver;
  auto client = make_client(client_options("localhost", receiver.port()));
  ASSERT_TRUE(client->connected());
  const CorvaneEvent first = event(1);
  const CorvaneEvent second = event(2);
  client->send_event(first);
  client->send_event(second);

  ASSERT_TRUE(receiver.wait_for_records(2, kArrival));
  const auto received = receiver.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes + received[1].bytes, bytes(first) + bytes(second));
  EXPECT_EQ(received[0].connection, received[1].connection);
  EXPECT_EQ(errors_.text(), "");
}

// Sends three events to a receiver that closes every connection after one record,
// pausing so the close reaches the client before the next write.
void send_across_peer_close(CorvaneClient& client, const AlertReceiver& receiver,
                            const std::vector<CorvaneEvent>& events) {
  client.send_event(events[0]);
  receiver.wait_for_records(1, kArrival);
  std::this_thread::sleep_for(kSettle);
  client.send_event(events[1]);
  std::this_thread::sleep_for(kSettle);
  client.send_event(events[2]);
}

TEST_F(AlertClient, ReconnectsAfterTheReceiverClosedTheConnection) {
  AlertReceiverOptions closing;
  closing.close_after = 1;
  AlertReceiver receiver(closing);
  auto client = make_client(client_options("localhost", receiver.port()));
  const std::vector<CorvaneEvent> events = {event(1), event(2), event(3)};
  send_across_peer_close(*client, receiver, events);

  ASSERT_TRUE(receiver.wait_for_records(3, kArrival));
  std::this_thread::sleep_for(kQuiet);
  const auto received = receiver.received();
  ASSERT_EQ(received.size(), 3u) << "a connection the receiver closed is seen before writing";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(received[i].bytes, bytes(events[i]));
  EXPECT_NE(received[0].connection, received[1].connection);
  EXPECT_NE(received[1].connection, received[2].connection);
  EXPECT_EQ(errors_.text(), "") << "nothing failed, so nothing is reported";
  EXPECT_TRUE(errors_logged().empty());
}

// gtest's main leaves SIGPIPE at its default, which ends the process. The writes run in
// a forked child with SIGPIPE explicitly unblocked and at its default action, so a
// signal shows as the child's death instead of taking the test binary down.
TEST_F(AlertClient, WriteIntoAClosedConnectionNeverRaisesSigpipe) {
  GTEST_FLAG_SET(death_test_style, "fast");
  AlertReceiverOptions closing;
  closing.close_after = 1;
  AlertReceiver receiver(closing);
  const std::vector<CorvaneEvent> events = {event(1), event(2), event(3)};
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        CorvaneClient client(client_options("localhost", receiver.port()));
        send_across_peer_close(client, receiver, events);
        sigset_t pending;
        sigpending(&pending);
        std::_Exit(sigismember(&pending, SIGPIPE) == 1 ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(receiver.wait_for_records(3, kArrival));
  EXPECT_EQ(receiver.records().back(), bytes(events[2])) << "the child reached its last send";
}

// An event that cannot be encoded is reported and dropped, never spooled (it would block
// every later one). Without a spool the client keeps its old way: one more try on a new
// connection before the message.
struct EncodingCase {
  const char* name;
  std::size_t spool_max;
  bool same_connection;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class AlertClientEncoding : public AlertClient,
                            public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(AlertClientEncoding, EventThatCannotBeEncodedIsReportedAndDropped) {
  const EncodingCase& c = GetParam();
  AlertReceiver receiver;
  CorvaneClientOptions options = client_options("localhost", receiver.port());
  options.spool_max = c.spool_max;
  auto client = make_client(options);
  const CorvaneEvent before = event(1);
  client->send_event(before);
  CorvaneEventOptions negative;
  negative.rc = -1;
  client->send_event(CorvaneEvent(negative), "logquery:bad");
  EXPECT_EQ(errors_.text(), kFailedLine);
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(client->spooled(), 0u);
  const CorvaneEvent after = event(2);
  client->send_event(after);

  ASSERT_TRUE(receiver.wait_for_records(2, kArrival));
  std::this_thread::sleep_for(kQuiet);
  const auto received = receiver.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, bytes(before));
  EXPECT_EQ(received[1].bytes, bytes(after));
  EXPECT_EQ(received[0].connection == received[1].connection, c.same_connection);
  EXPECT_EQ(errors_.text(), kFailedLine);
  const auto errors = errors_logged();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("the alert for rule logquery:bad cannot be encoded (alert record: rc -1 "
                           "does not fit 32 bits); dropped"),
            std::string::npos)
      << errors[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, AlertClientEncoding,
                         ::testing::Values(EncodingCase{"WithSpool", kCorvaneSpoolMaxDefault, true},
                                           EncodingCase{"WithoutSpool", 0, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Receiver faults against the spool. Events carry their number as rc; each case says
// which numbers must arrive, in order, and what the client reports.
enum class Fault {
  kNone,              // the receiver runs throughout
  kDownThenStarted,   // down while the first events are sent, then started
  kRestartedMidBurst  // stopped halfway through the events and started again
};

struct DeliveryCase {
  const char* name;
  Fault fault;
  int events;
  int close_after;  // receiver closes each connection after this many records
  std::size_t spool_max;
  std::vector<int> delivered;  // numbers that must arrive, in order of first arrival
  bool exactly_once;           // no number may arrive twice
  std::size_t failed_lines;    // kCorvaneSendFailed lines
  std::string error;           // part of an ERROR line ("" for none at all)
  std::string dropped;         // part of the last ERROR line about a dropped event
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class AlertClientDelivery : public AlertClient,
                            public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(AlertClientDelivery, DeliversInOrderThroughReceiverFaults) {
  const DeliveryCase& c = GetParam();
  AlertReceiverOptions receiver_options;
  receiver_options.close_after = c.close_after;
  AlertReceiver receiver(receiver_options);
  if (c.fault == Fault::kDownThenStarted) receiver.stop();
  CorvaneClientOptions options = client_options("127.0.0.1", receiver.port());
  options.spool_max = c.spool_max;
  // Short back-off so the test need not wait out seconds; the doubling is the same.
  options.retry_first = 100ms;
  options.retry_max = 400ms;
  auto client = make_client(options);

  int next = 1;
  if (c.fault == Fault::kDownThenStarted) {
    for (; next < c.events; ++next) client->send_event(event(next));
    EXPECT_EQ(count_of(errors_.text(), kFailedLine), c.failed_lines)
        << "each event that must wait is reported once, on a line of its own";
    receiver.start();
    EXPECT_TRUE(empty_spool(*client, kSpoolEmpties));
  } else if (c.fault == Fault::kRestartedMidBurst) {
    for (; next <= c.events / 2; ++next) {
      client->send_event(event(next));
      std::this_thread::sleep_for(2ms);
    }
    receiver.stop();
    for (; next <= 3 * c.events / 4; ++next) {
      client->send_event(event(next));
      std::this_thread::sleep_for(2ms);
    }
    receiver.start();
  }
  for (; next <= c.events; ++next) client->send_event(event(next));
  EXPECT_TRUE(empty_spool(*client, kSpoolEmpties));

  ASSERT_TRUE(receiver.wait_for_records(c.delivered.size(), kArrival))
      << "got " << ::testing::PrintToString(numbers(receiver));
  std::this_thread::sleep_for(kQuiet);
  const std::vector<int> arrived = numbers(receiver);
  int duplicates = 0;
  EXPECT_EQ(first_arrivals(arrived, &duplicates), c.delivered)
      << "arrived: " << ::testing::PrintToString(arrived);
  RecordProperty("duplicates", duplicates);
  RecordProperty("arrived", static_cast<int>(arrived.size()));
  if (c.exactly_once) {
    // Nothing twice but what the client had to write again because no one could prove
    // it read (resent): a receiver that closes after each record but takes longer than
    // kFirstRecordWait to do so, on a loaded machine, may have read one more first.
    EXPECT_LE(static_cast<std::size_t>(duplicates), client->resent())
        << ::testing::PrintToString(arrived);
  }
  if (c.fault == Fault::kDownThenStarted) {
    EXPECT_EQ(count_of(errors_.text(), kFailedLine), c.failed_lines);
    EXPECT_EQ(errors_.text().size(), c.failed_lines * kFailedLine.size()) << errors_.text();
  }
  const auto errors = errors_logged();
  if (c.error.empty()) {
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  } else {
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find(c.error), std::string::npos) << errors.front();
  }
  if (!c.dropped.empty()) {
    const auto drops = sink_->lines_with({"[ERROR]", "Alert spool full"});
    ASSERT_FALSE(drops.empty());
    EXPECT_NE(drops.back().find(c.dropped), std::string::npos) << drops.back();
  }
}

const std::string kRefused = "failed: connect: connection refused; ";

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertClientDelivery,
    ::testing::Values(
        DeliveryCase{"ReceiverDownThenStarted", Fault::kDownThenStarted, 6, 0,
                     kCorvaneSpoolMaxDefault, range(1, 6), true, 5,
                     kRefused + "1 event spooled, next attempt in 0.1 s", ""},
        DeliveryCase{"SpoolFullDropsTheOldest", Fault::kDownThenStarted, 6, 0, 3, range(3, 6), true,
                     5, kRefused,
                     "Alert spool full (3 events): dropped the oldest, (no rule) rc=2 "
                     "hostname=host-2 object=object; 2 dropped so far"},
        DeliveryCase{"WithoutSpoolDropsAfterOneReconnection",
                     Fault::kDownThenStarted,
                     3,
                     0,
                     0,
                     {3},
                     true,
                     2,
                     kRefused.substr(0, kRefused.size() - 2) + "; an alert is dropped",
                     ""},
        DeliveryCase{"RestartedMidBurst", Fault::kRestartedMidBurst, 200, 0,
                     kCorvaneSpoolMaxDefault, range(1, 200), false, 0, kRefused, ""},
        DeliveryCase{"ClosingAfterEveryRecord", Fault::kNone, 80, 1, kCorvaneSpoolMaxDefault,
                     range(1, 80), true, 0, "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A long run of drops while the receiver is away: the first 10 drops are logged one by
// one, the rest counted in a line at each summing-up and one when a record goes out again;
// a later run names its first drops again. The counts of the summaries add up to every
// drop not logged one by one.
struct DropRunCase {
  const char* name;
  std::size_t spool_max;
  std::string dropped_line;  // part of each drop logged one by one
  std::string summary;       // the summary's kind, after "... and <n> more "
};
void PrintTo(const DropRunCase& c, std::ostream* os) { *os << c.name; }

class AlertClientDropRun : public AlertClient, public ::testing::WithParamInterface<DropRunCase> {
 protected:
  // The numbers the summaries have counted so far, and the last summary.
  std::pair<std::size_t, std::string> summed() {
    const std::regex line(".*\\[ERROR\\] rookwatchd - \\.\\.\\. and ([0-9,]+) more " +
                          GetParam().summary + "; ([0-9,]+) dropped since the last delivery");
    std::size_t sum = 0;
    std::string last;
    for (const std::string& l : sink_->lines()) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      std::string digits = m[1];
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      sum += std::stoul(digits);
      last = m[2];
    }
    return {sum, last};
  }
  std::size_t dropped_lines() {
    return sink_->lines_with({"[ERROR]", GetParam().dropped_line}).size();
  }
};

TEST_P(AlertClientDropRun, NamesTheFirstDropsAndCountsTheRestUntilADelivery) {
  const DropRunCase& c = GetParam();
  AlertReceiver receiver;
  receiver.stop();
  CorvaneClientOptions options = client_options("127.0.0.1", receiver.port());
  options.spool_max = c.spool_max;
  options.retry_first = 50ms;
  options.retry_max = 50ms;
  options.drop_summary_every = 300ms;
  auto client = make_client(options);

  int next = 1;
  const auto send = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) client->send_event(event(next++));
  };
  send(c.spool_max + 25);  // 25 drops
  EXPECT_EQ(dropped_lines(), 10u);
  std::this_thread::sleep_for(options.drop_summary_every + 100ms);
  client->run_due();
  EXPECT_EQ(summed(), std::make_pair(std::size_t{15}, std::string("25")))
      << "summed up while the run goes on";

  send(5);
  EXPECT_EQ(dropped_lines(), 10u);
  receiver.start();
  if (c.spool_max == 0) {
    send(1);
  } else {
    ASSERT_TRUE(empty_spool(*client, kSpoolEmpties));
  }
  ASSERT_TRUE(receiver.wait_for_records(1, kArrival));
  EXPECT_EQ(summed(), std::make_pair(std::size_t{20}, std::string("30")))
      << "the delivery ends the run with its count";
  if (c.spool_max > 0) {
    EXPECT_EQ(client->dropped(), 30u) << "every drop is counted";
  }

  // A new run after the delivery: its first drop is named again.
  receiver.stop();
  std::this_thread::sleep_for(kSettle);
  send(c.spool_max + 3);
  EXPECT_GT(dropped_lines(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertClientDropRun,
    ::testing::Values(DropRunCase{"FullSpool", 3, "Alert spool full (3 events): dropped the oldest",
                                  "alerts dropped from the full spool"},
                      DropRunCase{"WithoutSpool", 0, "; an alert is dropped",
                                  "alerts dropped without a spool"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A receiver that stops reading holds records it may still read: the client keeps the
// connection, spools what comes meanwhile without waiting again, and once the receiver
// reads again everything arrives on that one connection, once each and in order. A new
// connection would have put newer records beside the unread ones.
TEST_F(AlertClient, ReceiverThatStopsReadingStallsTheConnectionWithinTheSendTimeout) {
  AlertReceiverOptions stalling;
  stalling.stall_after = 1;
  stalling.rcvbuf = 4096;
  AlertReceiver receiver(stalling);
  CorvaneClientOptions options = client_options("localhost", receiver.port());
  options.send_timeout = 1s;
  auto client = make_client(options);

  // Socket buffers take some records before the write blocks.
  int sent = 0;
  while (!logged("write timed out after 1 s") && sent < 20000) {
    const auto start = std::chrono::steady_clock::now();
    client->send_event(event(++sent));
    ASSERT_LT(std::chrono::steady_clock::now() - start, 10s) << "a send that hangs";
  }
  ASSERT_TRUE(logged("write timed out after 1 s")) << sent << " records written";
  const auto errors = errors_logged();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors.front().find("Alert delivery to localhost:" + std::to_string(receiver.port()) +
                                " stalled: write timed out after 1 s; the receiver reads "
                                "nothing, alerts wait in the spool"),
            std::string::npos)
      << errors.front();
  const auto spooling = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) client->send_event(event(++sent));
  EXPECT_LT(std::chrono::steady_clock::now() - spooling, 500ms)
      << "a stalled connection is not waited for again";
  EXPECT_GE(client->spooled(), 10u);
  EXPECT_TRUE(client->connected()) << "the stalled connection is kept";

  receiver.resume_reading();
  EXPECT_TRUE(empty_spool(*client, kSpoolEmpties));
  client->close();
  ASSERT_TRUE(receiver.wait_for_records(static_cast<std::size_t>(sent), 30s))
      << receiver.records().size() << " of " << sent;
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(numbers(receiver), range(1, sent));
  std::set<int> connections;
  for (const auto& r : receiver.received()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(client->resent(), 0u);
  EXPECT_TRUE(logged("reads again"));
}

// A connection stalled past stall_limit is given up with a reset and delivery goes on
// over a new one. What the receiver's kernel held it may still read after the reset,
// so every record arrives, the repeats at most the ones written again.
TEST_F(AlertClient, ConnectionStalledPastTheLimitIsGivenUp) {
  AlertReceiverOptions stalling;
  stalling.stall_after = 1;
  stalling.rcvbuf = 4096;
  AlertReceiver receiver(stalling);
  CorvaneClientOptions options = client_options("127.0.0.1", receiver.port());
  options.send_timeout = 100ms;
  options.stall_limit = 400ms;
  auto client = make_client(options);
  int sent = send_until_stalled(*client);
  ASSERT_TRUE(logged("stalled: write timed out")) << sent << " records written";
  std::this_thread::sleep_for(500ms);
  client->send_event(event(++sent));
  EXPECT_TRUE(logged("was given up (stalled for ")) << ::testing::PrintToString(errors_logged());
  EXPECT_TRUE(logged("failed: stalled for "));
  EXPECT_GT(client->resent(), 0u);

  receiver.resume_reading();
  EXPECT_TRUE(empty_spool(*client, kSpoolEmpties));
  client->close();
  std::this_thread::sleep_for(kQuiet);
  int duplicates = 0;
  std::vector<int> arrived = numbers(receiver);
  std::vector<int> got = first_arrivals(arrived, &duplicates);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, range(1, sent));
  EXPECT_LE(static_cast<std::size_t>(duplicates), client->resent());
}

// A receiver that stops reading and then dies loses what its kernel held: every record
// TCP did not vouch for goes again, first, on the next connection. What arrives twice
// is at most what was written again, and that is counted and logged once.
TEST_F(AlertClient, StalledReceiverThatDiesGetsEveryUnreadRecordAgain) {
  AlertReceiverOptions stalling;
  stalling.stall_after = 20;
  stalling.rcvbuf = 4096;
  auto first = std::make_unique<AlertReceiver>(stalling);
  const int port = first->port();
  CorvaneClientOptions options = client_options("127.0.0.1", port);
  options.send_timeout = 300ms;
  options.retry_first = 100ms;
  options.retry_max = 200ms;
  auto client = make_client(options);
  int sent = send_until_stalled(*client);
  ASSERT_TRUE(logged("stalled: write timed out")) << sent << " records written";
  for (int i = 0; i < 5; ++i) client->send_event(event(++sent));
  const std::vector<int> read_before = numbers(*first);
  first->stop();  // the kernel resets its connection: records were left unread
  std::this_thread::sleep_for(kSettle);
  client->run_due();
  EXPECT_FALSE(client->connected());

  AlertReceiverOptions again;
  again.port = port;
  AlertReceiver second(again);
  client->send_event(event(++sent));
  EXPECT_TRUE(empty_spool(*client, kSpoolEmpties));
  client->close();
  std::this_thread::sleep_for(kQuiet);

  std::vector<int> arrived = read_before;
  const std::vector<int> after = numbers(second);
  arrived.insert(arrived.end(), after.begin(), after.end());
  int duplicates = 0;
  EXPECT_EQ(first_arrivals(arrived, &duplicates), range(1, sent))
      << ::testing::PrintToString(arrived);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << ::testing::PrintToString(after);
  EXPECT_GT(client->resent(), 0u);
  EXPECT_LE(static_cast<std::size_t>(duplicates), client->resent())
      << "only records not proven read come twice";
  RecordProperty("duplicates", duplicates);
  RecordProperty("resent", static_cast<int>(client->resent()));
  const auto resending = sink_->lines_with({"[WARNING]", "reset the connection after"});
  ASSERT_EQ(resending.size(), 1u) << ::testing::PrintToString(resending);
  EXPECT_NE(resending.front().find("; " + std::to_string(client->resent()) +
                                   " not proven read go again first on the next connection"),
            std::string::npos)
      << resending.front();
}

// A receiver killed while holding records it had not read resets the connection: the
// records not proven read are written again on the next connection. Those it had read
// but not yet shown read arrive twice; none is lost.
TEST_F(AlertClient, ReceiverKilledWithUnreadRecordsGetsThemAgain) {
  AlertReceiverOptions busy;
  busy.stall_after = 5;
  busy.rcvbuf = 4096;
  auto first = std::make_unique<AlertReceiver>(busy);
  const int port = first->port();
  auto client = make_client(client_options("127.0.0.1", port));
  constexpr int kEvents = 50;
  for (int i = 1; i <= kEvents; ++i) client->send_event(event(i));
  ASSERT_TRUE(first->wait_for_records(5, kArrival));
  std::this_thread::sleep_for(kQuiet);
  const std::vector<int> read_before = numbers(*first);
  first->stop();  // the kernel resets its connection: records were left unread

  AlertReceiverOptions again;
  again.port = port;
  AlertReceiver second(again);
  std::this_thread::sleep_for(kSettle);
  client->send_event(event(kEvents + 1));
  EXPECT_TRUE(empty_spool(*client, kSpoolEmpties));
  ASSERT_TRUE(second.wait_for_records(kEvents - read_before.size() + 1, kArrival));
  std::this_thread::sleep_for(kQuiet);

  std::vector<int> arrived = read_before;
  for (int n : numbers(second)) arrived.push_back(n);
  int duplicates = 0;
  EXPECT_EQ(first_arrivals(arrived, &duplicates), range(1, kEvents + 1))
      << ::testing::PrintToString(arrived);
  EXPECT_LE(duplicates, static_cast<int>(read_before.size()))
      << "only what the killed receiver had read comes twice";
  RecordProperty("duplicates", duplicates);
  EXPECT_FALSE(sink_->lines_with({"[WARNING]", "reset the connection after 50 records"}).empty());
}

// Records written but not yet sent when the client closes (the receiver is busy) still
// reach it: the session tickets the receiver sent are read first, or the kernel's close
// would be a reset that throws away what the socket still holds.
TEST_F(AlertClient, CloseDeliversEveryWrittenRecord) {
  AlertReceiverOptions busy;
  busy.stall_after = 1;
  busy.rcvbuf = 4096;
  AlertReceiver receiver(busy);
  CorvaneClientOptions options = client_options("localhost", receiver.port());
  options.close_wait = 200ms;
  auto client = make_client(options);
  constexpr int kEvents = 300;  // fits the socket buffers, so no write waits
  for (int i = 1; i <= kEvents; ++i) client->send_event(event(i));
  client->close();
  EXPECT_FALSE(client->connected());
  receiver.resume_reading();
  ASSERT_TRUE(receiver.wait_for_records(kEvents, kArrival)) << receiver.records().size();
  EXPECT_EQ(numbers(receiver), range(1, kEvents));
  EXPECT_EQ(errors_.text(), "");
}

// Which receivers the client accepts: the host is checked as a name or, when it is an
// IPv4 address, as an address; the chain must end at a trusted CA.
struct PeerCase {
  const char* name;
  std::string bind;      // receiver address
  std::string host;      // what the client is given
  bool wrong_name_cert;  // receiver serves the certificate for elsewhere.invalid
  bool leaf_as_ca;       // client trusts only a leaf certificate, not the CA
  bool delivered;
  std::string cause;  // in the ERROR line when not delivered
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class AlertClientPeerCheck : public AlertClient, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(AlertClientPeerCheck, DeliversOnlyToAVerifiedMatchingReceiver) {
  const PeerCase& c = GetParam();
  AlertReceiverOptions options;
  options.host = c.bind;
  if (c.wrong_name_cert) {
    options.certfile = test_certs().wrong_name_cert;
    options.keyfile = test_certs().wrong_name_key;
  }
  AlertReceiver receiver(options);
  CorvaneClientOptions client_opts = client_options(c.host, receiver.port());
  if (c.leaf_as_ca) client_opts.cacert = test_certs().server_cert;
  auto client = make_client(client_opts);
  EXPECT_EQ(client->connected(), c.delivered);
  const CorvaneEvent e = event(7);
  client->send_event(e);
  if (c.delivered) {
    ASSERT_TRUE(receiver.wait_for_records(1, kArrival));
    EXPECT_EQ(receiver.records(), std::vector<std::string>{bytes(e)});
    EXPECT_EQ(errors_.text(), "");
  } else {
    EXPECT_FALSE(receiver.wait_for_records(1, kQuiet));
    EXPECT_EQ(errors_.text(), kFailedLine);
    EXPECT_EQ(client->spooled(), 1u);
    const auto errors = errors_logged();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("failed: TLS handshake: " + c.cause + "; 1 event spooled"),
              std::string::npos)
        << errors[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertClientPeerCheck,
    ::testing::Values(
        PeerCase{"NameInCertificate", "127.0.0.1", "localhost", false, false, true, ""},
        PeerCase{"AddressInCertificate", "127.0.0.1", "127.0.0.1", false, false, true, ""},
        PeerCase{"OtherAddressInCertificate", "127.0.5.3", "127.0.5.3", false, false, true, ""},
        PeerCase{"AddressNotInCertificate", "127.0.0.2", "127.0.0.2", false, false, false,
                 "certificate verify failed (IP address mismatch)"},
        PeerCase{"NameNotInCertificate", "127.0.0.1", "localhost", true, false, false,
                 "certificate verify failed (hostname mismatch)"},
        PeerCase{"AddressOfANameOnlyCertificate", "127.0.0.1", "127.0.0.1", true, false, false,
                 "certificate verify failed (IP address mismatch)"},
        PeerCase{"UntrustedIssuer", "127.0.0.1", "localhost", false, true, false,
                 "certificate verify failed (self-signed certificate in certificate chain)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(AlertClient, WithoutACaFileTheDefaultTrustStoreDecides) {
  AlertReceiver receiver;
  CorvaneClientOptions options = client_options("localhost", receiver.port());
  options.cacert.reset();
  {
    ScopedEnv trust("SSL_CERT_FILE", test_certs().ca_cert);
    auto client = make_client(options);
    EXPECT_TRUE(client->connected());
    const CorvaneEvent e = event(1);
    client->send_event(e);
    ASSERT_TRUE(receiver.wait_for_records(1, kArrival));
    EXPECT_EQ(receiver.records().back(), bytes(e));
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", test_certs().server_cert);  // a leaf, not the CA
    auto client = make_client(options);
    EXPECT_FALSE(client->connected());
    client->send_event(event(2));
    EXPECT_EQ(errors_.text(), kFailedLine);
    EXPECT_EQ(receiver.records().size(), 1u);
  }
}

TEST_F(AlertClient, KeyIsReadFromTheCertificateFileWhenNotGiven) {
  const std::string combined = test_certs().dir + "/client-combined.pem";
  {
    std::ofstream out(combined);
    out << std::ifstream(test_certs().client_cert).rdbuf()
        << std::ifstream(test_certs().client_key).rdbuf();
  }
  AlertReceiver receiver;
  CorvaneClientOptions options = client_options("localhost", receiver.port());
  options.cert = combined;
  options.key.reset();
  auto client = make_client(options);
  ASSERT_TRUE(client->connected());
  client->send_event(event(1));
  EXPECT_TRUE(receiver.wait_for_records(1, kArrival));
}

// Credentials that cannot make a TLS context: construction fails naming the file, and
// so does the start-up check.
enum class File {
  kNone,
  kClientCert,
  kClientKey,
  kServerKey,
  kMissingCert,
  kMissingKey,
  kMissingCa
};

std::optional<std::string> path(File f) {
  const std::string& dir = test_certs().dir;
  switch (f) {
    case File::kNone: return std::nullopt;
    case File::kClientCert: return test_certs().client_cert;
    case File::kClientKey: return test_certs().client_key;
    case File::kServerKey: return test_certs().server_key;
    case File::kMissingCert: return dir + "/no-such-cert.pem";
    case File::kMissingKey: return dir + "/no-such-key.pem";
    case File::kMissingCa: return dir + "/no-such-ca.pem";
  }
  return std::nullopt;
}

struct CredentialCase {
  const char* name;
  File cert;
  File key;
  File cacert;
  File named;  // the file the message must name
};

void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class AlertClientBadCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(AlertClientBadCredentials, AreRefusedNamingTheFile) {
  const CredentialCase& c = GetParam();
  CorvaneClientOptions options = client_options("127.0.0.1", testing::free_port());
  options.cert = path(c.cert);
  options.key = path(c.key);
  options.cacert = path(c.cacert);
  const std::string named = "'" + *path(c.named) + "'";
  try {
    CorvaneClient client(options);
    ADD_FAILURE() << "no AlertClientError";
  } catch (const AlertClientError& e) {
    EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
  }
  try {
    check_client_credentials(*options.cert, options.key, options.cacert);
    ADD_FAILURE() << "no AlertClientError from the start-up check";
  } catch (const AlertClientError& e) {
    EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertClientBadCredentials,
    ::testing::Values(CredentialCase{"MissingCertificate", File::kMissingCert, File::kClientKey,
                                     File::kNone, File::kMissingCert},
                      CredentialCase{"MissingKey", File::kClientCert, File::kMissingKey,
                                     File::kNone, File::kMissingKey},
                      CredentialCase{"KeyOfAnotherCertificate", File::kClientCert, File::kServerKey,
                                     File::kNone, File::kServerKey},
                      CredentialCase{"NoKeyInTheCertificateFile", File::kClientCert, File::kNone,
                                     File::kNone, File::kClientCert},
                      CredentialCase{"MissingCaFile", File::kClientCert, File::kClientKey,
                                     File::kMissingCa, File::kMissingCa}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AlertClientStartupCheck, MatchingPairPassesTheStartUpCheck) {
  EXPECT_NO_THROW(check_client_credentials(test_certs().client_cert, test_certs().client_key,
                                           test_certs().ca_cert));
}

}  // namespace
}  // namespace rookwatchd
