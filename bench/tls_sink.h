// ReadingServer: a TLS server for benchmarks that accepts connections on a loopback
// address, verifies each client certificate against the test CA, as the alert receiver
// does, and reads every connection to its end on a thread of its own, counting the bytes.
// The destructor stops accepting and joins the readers (which end when their clients
// close). Throws std::runtime_error naming the step that failed (OpenSSL's errors go to
// standard error first).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_certs.h"

namespace rookwatchd::bench {

using rookwatchd::testing::test_certs;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

inline void require(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
  }
}

// On 127.0.0.1 and a free port with the test server certificate by default.
class ReadingServer {
 public:
  ReadingServer()
      : ReadingServer("127.0.0.1", 0, test_certs().server_cert, test_certs().server_key) {}
  ReadingServer(const std::string& host, int port, const std::string& cert, const std::string& key)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    const auto& certs = test_certs();
    require(SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) == 1,
            "server certificate");
    require(SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) == 1,
            "server key");
    require(SSL_CTX_load_verify_locations(ctx_.get(), certs.ca_cert.c_str(), nullptr) == 1, "CA");
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    require(::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1, "address");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    require(::listen(listen_fd_, 16) == 0, "listen");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ReadingServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (std::thread& t : readers_) t.join();
  }

  int port() const { return port_; }
  unsigned long long bytes_read() const { return bytes_.load(); }

  void wait_for(unsigned long long total) const {
    while (bytes_.load() < total) std::this_thread::yield();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      readers_.emplace_back([this, fd] { read_all(fd); });
    }
  }

  void read_all(int fd) {
    // A read can answer a peer that already left (an alert on a cut connection); that
    // write must fail with EPIPE here rather than end the benchmark.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(64 * 1024);
      int n = 0;
      while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) {
        bytes_.fetch_add(static_cast<unsigned long long>(n));
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  CtxPtr ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<unsigned long long> bytes_{0};
  std::thread acceptor_;
  std::vector<std::thread> readers_;
};

}  // namespace rookwatchd::bench
