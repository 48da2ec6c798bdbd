// How close CorvaneClient::send_event comes to the plain cost of putting a 408-byte
// record on a TLS connection. Both sides run over loopback against an in-process
// OpenSSL server that only reads (verifying the client certificate, as the receiver
// does); a round counts as done once the server has read every byte it was sent.
//
//   alert send       send_event per record (serialize, signal-mask guard, SSL_write)
//   raw TLS write    SSL_write of a prebuilt record on a connection of our own
//   raw + guard      the raw loop with the same SIGPIPE mask/drain around each write,
//                    to show what the guard costs
//
// Each loop runs several rounds; the best round of each is reported.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane_client.h"
#include "test_certs.h"
#include "tls_sink.h"

namespace {

using rookwatchd::CORVANE_EVENT_PACKET_SIZE;
using rookwatchd::bench::CtxPtr;
using rookwatchd::bench::ReadingServer;
using rookwatchd::bench::require;
using rookwatchd::testing::test_certs;

constexpr int kRecordsPerRound = 100000;
constexpr int kRounds = 5;

// A TLS client connection set up the way CorvaneClient sets up its own.
class RawConnection {
 public:
  explicit RawConnection(int port) : ctx_(SSL_CTX_new(TLS_client_method())) {
    const auto& certs = test_certs();
    require(SSL_CTX_use_certificate_chain_file(ctx_.get(), certs.client_cert.c_str()) == 1,
            "client certificate");
    require(
        SSL_CTX_use_PrivateKey_file(ctx_.get(), certs.client_key.c_str(), SSL_FILETYPE_PEM) == 1,
        "client key");
    require(SSL_CTX_load_verify_locations(ctx_.get(), certs.ca_cert.c_str(), nullptr) == 1, "CA");
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    require(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
    ssl_ = SSL_new(ctx_.get());
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "localhost");
    require(SSL_connect(ssl_) == 1, "handshake");
  }
  ~RawConnection() {
    ::shutdown(fd_, SHUT_WR);
    SSL_free(ssl_);
    ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void write(const unsigned char* data, int size) {
    require(SSL_write(ssl_, data, size) == size, "SSL_write");
  }

 private:
  CtxPtr ctx_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// The same work as the client's per-write SIGPIPE guard.
void with_sigpipe_guard(const std::function<void()>& write) {
  sigset_t pipe;
  sigset_t old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  write();
  if (!was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Records per second of the best round of each loop, counted until the server has read
// everything. The loops take turns round by round, so a busy moment of the machine
// does not fall on one of them only.
std::vector<double> best_rates(const ReadingServer& server,
                               const std::vector<std::function<void()>>& loops) {
  std::vector<double> best(loops.size(), 0.0);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t l = 0; l < loops.size(); ++l) {
      const unsigned long long target =
          server.bytes_read() +
          static_cast<unsigned long long>(kRecordsPerRound) * CORVANE_EVENT_PACKET_SIZE;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kRecordsPerRound; ++i) loops[l]();
      server.wait_for(target);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best[l] = std::max(best[l], kRecordsPerRound / seconds);
    }
  }
  return best;
}

}  // namespace

int main() {
  // As in the daemon, SIGPIPE is blocked in every thread from the start.
  sigset_t daemon_mask;
  sigemptyset(&daemon_mask);
  sigaddset(&daemon_mask, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &daemon_mask, nullptr);
  try {
    ReadingServer server;

    rookwatchd::CorvaneClientOptions options;
    options.host = "localhost";
    options.port = server.port();
    options.cert = test_certs().client_cert;
    options.key = test_certs().client_key;
    options.cacert = test_certs().ca_cert;
    rookwatchd::CorvaneClient client(options);
    if (!client.connected()) throw std::runtime_error("the alert client did not connect");
    rookwatchd::CorvaneEventOptions event_options;
    event_options.flags = 1;
    event_options.rc = 2;
    event_options.hostname = "web-01.example.org";
    event_options.object = "http-5xx";
    event_options.data = "25 errors on web-01.example.org (over 20)";
    const rookwatchd::CorvaneEvent event(event_options);

    RawConnection raw(server.port());
    const rookwatchd::CorvanePacket packet = event.serialize();
    const int size = static_cast<int>(packet.size());

    // Warm both connections up before timing.
    for (int i = 0; i < 1000; ++i) {
      client.send_event(event);
      raw.write(packet.data(), size);
    }

    const std::vector<double> rates = best_rates(
        server, {[&] { client.send_event(event); }, [&] { raw.write(packet.data(), size); },
                 [&] { with_sigpipe_guard([&] { raw.write(packet.data(), size); }); }});
    const double alert = rates[0];
    const double bound = rates[1];
    const double guarded = rates[2];

    // The guard on its own: four signal-mask system calls per write.
    constexpr int kGuards = 200000;
    const auto guard_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kGuards; ++i) with_sigpipe_guard([] {});
    const double guard_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - guard_start)
            .count() /
        kGuards;

    std::printf("SIGPIPE guard alone: %.2f us per write; raw TLS write: %.2f us per record\n",
                guard_us, 1e6 / bound);
    std::printf("raw TLS write with the SIGPIPE guard: %.0f records/s (%.2f of the bound)\n",
                guarded, guarded / bound);
    std::printf("alert send: %.0f events/s; raw TLS write bound: %.0f records/s; ratio: %.2f\n",
                alert, bound, alert / bound);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "alert_bench: %s\n", e.what());
    return 1;
  }
}
