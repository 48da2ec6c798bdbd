#include "corvane/corvane_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace rookwatchd {
namespace {

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

CtxPtr build_context(const std::optional<std::string>& cert, const std::optional<std::string>& key,
                     const std::optional<std::string>& cacert) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw AlertClientError("cannot create a TLS context: " + openssl_error());
  if (cert) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert->c_str()) != 1) {
      throw AlertClientError("cannot load the client certificate '" + *cert +
                             "': " + openssl_error());
    }
    const std::string& key_file = key ? *key : *cert;
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw AlertClientError("cannot load the client key '" + key_file + "': " + openssl_error());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      throw AlertClientError("the client key '" + key_file + "' does not match the certificate '" +
                             *cert + "'");
    }
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (cacert) {
    if (SSL_CTX_load_verify_locations(ctx.get(), cacert->c_str(), nullptr) != 1) {
      throw AlertClientError("cannot load the CA file '" + *cacert + "': " + openssl_error());
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw AlertClientError("cannot load the default trust store: " + openssl_error());
  }
  return ctx;
}

// Blocks SIGPIPE in this thread for the life of the guard and takes back a SIGPIPE
// that a write raised meanwhile, so a peer that went away gives EPIPE, never a signal.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    // The daemon blocks SIGPIPE in every thread and drains it itself: then there is
    // nothing to undo, and a write costs one system call more, not four.
    already_blocked_ = sigismember(&old_, SIGPIPE) == 1;
    if (already_blocked_) return;
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (already_blocked_) return;
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool already_blocked_ = false;
  bool was_pending_ = false;
};

timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// A connected TCP socket to host:port over IPv4, or -1.
int connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    if (!ok) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

bool is_ipv4_address(const std::string& host) {
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

}  // namespace

void check_client_credentials(const std::string& cert, const std::optional<std::string>& key,
                              const std::optional<std::string>& cacert) {
  build_context(cert, key, cacert);
}

CorvaneClient::CorvaneClient(CorvaneClientOptions options) : options_(std::move(options)) {
  reconnect();
}

CorvaneClient::~CorvaneClient() {
  close();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void CorvaneClient::recreate_ssl_context() {
  if (ssl_ != nullptr) return;
  CtxPtr ctx = build_context(options_.cert, options_.key, options_.cacert);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = ctx.release();
}

void CorvaneClient::reconnect() {
  close();
  if (ctx_ == nullptr) recreate_ssl_context();

  const int fd = connect_tcp(options_.host, options_.port, options_.connect_timeout);
  if (fd < 0) return;
  // The handshake is bounded like the connect; later writes by the send timeout.
  const timeval handshake = to_timeval(options_.connect_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &handshake, sizeof handshake);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &handshake, sizeof handshake);

  SSL* ssl = SSL_new(ctx_);
  bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
  if (ok) {
    if (is_ipv4_address(options_.host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options_.host.c_str()) == 1;
    } else {
      // SSL_set_tlsext_host_name, without the macro's C cast.
      ok = SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(options_.host.c_str())) == 1 &&
           SSL_set1_host(ssl, options_.host.c_str()) == 1;
    }
  }
  if (ok) {
    SigpipeGuard guard;
    ok = SSL_connect(ssl) == 1;
  }
  ERR_clear_error();
  if (!ok) {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    return;
  }
  const timeval send = to_timeval(options_.send_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  ssl_ = ssl;
  fd_ = fd;
}

void CorvaneClient::close() {
  if (ssl_ == nullptr) return;
  ::shutdown(fd_, SHUT_WR);
  SSL_free(ssl_);
  ::close(fd_);
  ssl_ = nullptr;
  fd_ = -1;
}

bool CorvaneClient::write_record(const CorvaneEvent& event) {
  if (ssl_ == nullptr) return false;
  CorvanePacket packet;
  try {
    packet = event.serialize();
  } catch (const EventEncodingError&) {
    return false;
  }
  SigpipeGuard guard;
  const int written = SSL_write(ssl_, packet.data(), static_cast<int>(packet.size()));
  ERR_clear_error();
  return written == static_cast<int>(packet.size());
}

void CorvaneClient::send_event(const CorvaneEvent& event) {
  try {
    if (ssl_ == nullptr) reconnect();
    if (write_record(event)) return;
    reconnect();
    if (write_record(event)) return;
  } catch (const std::exception&) {
    // Only a context that cannot be rebuilt throws here; the event is lost like any
    // other that cannot be written.
  }
  std::fputs(CORVANE_SEND_FAILED, error_stream_);
  std::fflush(error_stream_);
}

}  // namespace rookwatchd
