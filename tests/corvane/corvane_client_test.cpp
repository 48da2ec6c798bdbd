// The TLS alert client against a real TLS receiver (alert_receiver.py) with
// certificates made by openssl: delivery, reconnection, host and trust checks, the
// credential errors, the failure message and SIGPIPE.
#include "corvane/corvane_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alert_receiver.h"
#include "redis_server.h"
#include "test_certs.h"

namespace rookwatchd {
namespace {

using namespace std::chrono_literals;
using testing::AlertReceiver;
using testing::AlertReceiverOptions;
using testing::test_certs;

// Long enough for a record written on loopback to reach the receiver's file.
constexpr auto kArrival = 10s;
// How long a test waits to be sure that nothing arrives.
constexpr auto kQuiet = 300ms;
// Long enough for a peer's close (FIN or RST) to reach the client on loopback.
constexpr auto kSettle = 200ms;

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

class AlertClient : public ::testing::Test {
 protected:
  std::unique_ptr<CorvaneClient> make_client(CorvaneClientOptions options) {
    auto client = std::make_unique<CorvaneClient>(std::move(options));
    client->set_error_stream(errors_.stream());
    return client;
  }

  ErrorCapture errors_;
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

TEST_F(AlertClient, ReceiverDownAtConstructionThenUpDeliversTheNextEvent) {
  const int port = testing::free_port();
  auto client = make_client(client_options("127.0.0.1", port));
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(errors_.text(), "") << "an unreachable receiver is silent at construction";

  client->send_event(event(1));
  EXPECT_EQ(errors_.text(), CORVANE_SEND_FAILED);
  client->send_event(event(2));
  EXPECT_EQ(errors_.text(), std::string(CORVANE_SEND_FAILED) + CORVANE_SEND_FAILED)
      << "messages follow each other with no line end";

  AlertReceiverOptions at_port;
  at_port.port = port;
  AlertReceiver receiver(at_port);
  const CorvaneEvent third = event(3);
  client->send_event(third);
  EXPECT_TRUE(client->connected());
  ASSERT_TRUE(receiver.wait_for_records(1, kArrival));
  EXPECT_EQ(receiver.records(), std::vector<std::string>{bytes(third)});
  EXPECT_EQ(errors_.text(), std::string(CORVANE_SEND_FAILED) + CORVANE_SEND_FAILED);
}

// Sends three events to a receiver that closes every connection after one record,
// pausing so the close reaches the client: the second event goes into the closed
// connection and is lost without a message; writing the third fails, the client
// reconnects and delivers it.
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

  ASSERT_TRUE(receiver.wait_for_records(2, kArrival));
  std::this_thread::sleep_for(kQuiet);
  const auto received = receiver.received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received.front().bytes, bytes(events[0]));
  EXPECT_EQ(received.back().bytes, bytes(events[2]));
  EXPECT_NE(received.front().connection, received.back().connection);
  EXPECT_LE(3 - received.size(), 1u) << "at most the event written into the closed "
                                        "connection is lost";
  EXPECT_EQ(errors_.text(), "") << "the reconnection succeeded, so nothing is reported";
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
  ASSERT_TRUE(receiver.wait_for_records(2, kArrival));
  EXPECT_EQ(receiver.records().back(), bytes(events[2])) << "the child reached its last send";
}

TEST_F(AlertClient, EventThatCannotBeEncodedIsReportedAndReplacesTheConnection) {
  AlertReceiver receiver;
  auto client = make_client(client_options("localhost", receiver.port()));
  const CorvaneEvent before = event(1);
  client->send_event(before);
  CorvaneEventOptions negative;
  negative.rc = -1;
  client->send_event(CorvaneEvent(negative));
  EXPECT_EQ(errors_.text(), CORVANE_SEND_FAILED);
  EXPECT_TRUE(client->connected());
  const CorvaneEvent after = event(2);
  client->send_event(after);

  ASSERT_TRUE(receiver.wait_for_records(2, kArrival));
  std::this_thread::sleep_for(kQuiet);
  const auto received = receiver.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, bytes(before));
  EXPECT_EQ(received[1].bytes, bytes(after));
  EXPECT_NE(received[0].connection, received[1].connection);
  EXPECT_EQ(errors_.text(), CORVANE_SEND_FAILED);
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
    EXPECT_EQ(errors_.text(), CORVANE_SEND_FAILED);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertClientPeerCheck,
    ::testing::Values(
        PeerCase{"NameInCertificate", "127.0.0.1", "localhost", false, false, true},
        PeerCase{"AddressInCertificate", "127.0.0.1", "127.0.0.1", false, false, true},
        PeerCase{"OtherAddressInCertificate", "127.0.5.3", "127.0.5.3", false, false, true},
        PeerCase{"AddressNotInCertificate", "127.0.0.2", "127.0.0.2", false, false, false},
        PeerCase{"NameNotInCertificate", "127.0.0.1", "localhost", true, false, false},
        PeerCase{"AddressOfANameOnlyCertificate", "127.0.0.1", "127.0.0.1", true, false, false},
        PeerCase{"UntrustedIssuer", "127.0.0.1", "localhost", false, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Restores (or removes) an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    EXPECT_EQ(errors_.text(), CORVANE_SEND_FAILED);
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
