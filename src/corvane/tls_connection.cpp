#include "corvane/tls_connection.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/sigpipe_guard.h"

namespace rookwatchd {
namespace {

using Clock = TlsConnection::Clock;
using PeerState = TlsConnection::PeerState;
using std::chrono::milliseconds;

// Waits are cut into slices this long, so a deadline that moves closer meanwhile (the
// daemon begins to stop) takes effect.
constexpr milliseconds kWaitSlice{250};
// Bytes of send buffer asked for (the kernel doubles it): some 600 records, enough for
// any alert rate over links of up to 100 ms round trip.
constexpr int kSendBuffer = 128 * 1024;

// Takes the earliest queued error, usually the root cause, and empties the queue. A second call
// for the same failure would therefore find nothing.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The first letter is lowered so that the text reads on after a prefix: "Connection refused"
// becomes "connect: connection refused".
std::string errno_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

bool is_ipv4_address(const std::string& host) {
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// An empty deadline leaves only the caller's own end. Otherwise the function is called anew each
// time, because its answer may move between calls.
Clock::time_point cut(const TlsConnection::Deadline& deadline, Clock::time_point own) {
  if (!deadline) return own;
  return std::min(own, deadline());
}

// The bytes the peer sent are discarded: left unread they would make our close a reset.
PeerState drain_socket(int fd) {
  char buf[4096];
  for (;;) {
    // MSG_DONTWAIT makes the loop stop at EAGAIN once the buffer is empty. A return of 0 is the
    // peer's orderly close, which comes only after its remaining bytes were read.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return PeerState::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PeerState::kOpen;
    return PeerState::kReset;
  }
}

// Polls `fd` for `events` until `own_end`, cut to what `deadline` allows (asked again
// at every slice); the revents, or 0 when the time ran out.
short wait_fd(int fd, short events, Clock::time_point own_end,
              const TlsConnection::Deadline& deadline) {
  // Polled at least once, so that a time already spent still sees a ready socket.
  for (;;) {
    const auto now = Clock::now();
    const auto end = cut(deadline, own_end);
    const auto slice =
        end > now ? std::min<Clock::duration>(end - now, kWaitSlice) : Clock::duration::zero();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(slice).count()));
    if (r > 0) return p.revents;
    if (r < 0 && errno != EINTR) return POLLERR;
    if (Clock::now() >= end) return 0;
  }
}

// A connected non-blocking socket to the first address of host:port that answers
// before own_end; not open, with `cause` set, when none does.
UniqueFd connect_socket(const std::string& host, int port, Clock::time_point own_end,
                        const TlsConnection::Deadline& deadline, const std::string& timed_out,
                        std::string& cause) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) {
    cause = "cannot resolve " + host + ": " + gai_strerror(gai);
    return UniqueFd();
  }
  // Ownership is taken only after success, as a failed lookup yields no list to free.
  const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd candidate(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!candidate) {
      cause = "connect: " + errno_text(errno);
      continue;
    }
    int err = 0;
    if (::connect(candidate.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // own_end is shared by all addresses and not renewed for each, so an address that never
        // answers uses up the time of those after it.
        if (wait_fd(candidate.get(), POLLOUT, own_end, deadline) == 0) {
          cause = "connect " + timed_out;
          continue;
        }
        socklen_t len = sizeof err;
        // Becoming writable only says that the attempt has ended. SO_ERROR holds its outcome, and
        // 0 means connected.
        if (::getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      cause = "connect: " + errno_text(err);
      continue;
    }
    return candidate;
  }
  // Here cause describes the last address tried, since each failure overwrites the one before.
  return UniqueFd();
}

// Names the receiver to verify (and, for a name, to send as SNI).
bool set_peer_name(SSL* ssl, const std::string& host) {
  // An IPv4 literal is matched against the certificate's IP address entries. It is not sent as
  // SNI, which carries DNS names only.
  if (is_ipv4_address(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  // SSL_set_tlsext_host_name, without the macro's C cast.
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(host.c_str())) == 1 &&
         SSL_set1_host(ssl, host.c_str()) == 1;
}

// saved_errno must be the errno captured straight after SSL_connect failed; the calls made here
// could change it. The error queue must still be untouched for the same reason.
std::string handshake_failure(SSL* ssl, int e, int saved_errno) {
  std::string reason;
  if (e == SSL_ERROR_SSL) {
    // Peeks without removing the entry, so that openssl_error() can still fetch it when the
    // library has no reason text for the code.
    const char* text = ERR_reason_error_string(ERR_peek_error());
    reason = text != nullptr ? text : openssl_error();
  } else if (e == SSL_ERROR_SYSCALL && saved_errno != 0) {
    reason = errno_text(saved_errno);
  } else {
    reason = "the receiver closed the connection";
  }
  const long verify = SSL_get_verify_result(ssl);
  // The queue only says that verification failed; the verify result adds why, for example an
  // expired certificate.
  if (verify != X509_V_OK) {
    reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  ERR_clear_error();
  return "TLS handshake: " + reason;
}

}  // namespace

// The deleters are defined here because the header only forward-declares the OpenSSL types.
void SslCtxDeleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }
void TlsConnection::SslDeleter::operator()(ssl_st* ssl) const { SSL_free(ssl); }

std::string seconds_text(Clock::duration d) {
  // %g drops trailing zeros: 2000 ms prints as "2 s" and 250 ms as "0.25 s".
  const double s = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

SslCtxPtr build_client_context(const std::optional<std::string>& cert,
                               const std::optional<std::string>& key,
                               const std::optional<std::string>& cacert) {
  // Leftover errors from earlier calls on this thread would otherwise be reported as the cause of
  // a failure below.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw AlertClientError("cannot create a TLS context: " + openssl_error());
  if (cert) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert->c_str()) != 1) {
      throw AlertClientError("cannot load the client certificate '" + *cert +
                             "': " + openssl_error());
    }
    // Without a separate key, the certificate file must also contain the private key in PEM form.
    // The key is looked at only when a certificate is given.
    const std::string& key_file = key ? *key : *cert;
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw AlertClientError("cannot load the client key '" + key_file + "': " + openssl_error());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      throw AlertClientError("the client key '" + key_file + "' does not match the certificate '" +
                             *cert + "'");
    }
  }
  // With SSL_VERIFY_PEER and no callback, a receiver whose certificate fails the check makes the
  // handshake fail.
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

void check_client_credentials(const std::string& cert, const std::optional<std::string>& key,
                              const std::optional<std::string>& cacert) {
  // The returned context is destroyed at once; only a thrown AlertClientError matters.
  build_client_context(cert, key, cacert);
}

TlsConnection TlsConnection::open(ssl_ctx_st* ctx, const std::string& host, int port,
                                  Clock::duration connect_timeout, const Deadline& deadline,
                                  std::string& cause) {
  // One end covers both connecting and the handshake: with 5 s allowed, a connect that takes 3 s
  // leaves 2 s for TLS.
  const auto own_end = Clock::now() + connect_timeout;
  const std::string timed_out = "timed out after " + seconds_text(connect_timeout);
  TlsConnection conn;
  conn.fd_ = connect_socket(host, port, own_end, deadline, timed_out, cause);
  if (!conn.fd_) return TlsConnection();

  // The session stays in a local until the handshake is done, so a half-open connection never
  // answers true to is_open(). Being declared after conn, it is also destroyed first on the early
  // returns, before the socket closes.
  std::unique_ptr<ssl_st, SslDeleter> ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), conn.fd_.get()) != 1 || !set_peer_name(ssl.get(), host)) {
    cause = "TLS set-up: " + openssl_error();
    return TlsConnection();
  }
  // The handshake writes to the socket too, so a peer that has gone away could raise SIGPIPE here.
  const SigpipeGuard guard;
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    // Saved at once, before the polling or message building below can overwrite errno.
    const int saved_errno = errno;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The handshake may need either direction, whatever it did last. After the wait, SSL_connect
      // is called again and resumes where it stopped.
      if (wait_fd(conn.fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, own_end, deadline) ==
          0) {
        cause = "TLS handshake " + timed_out;
        ERR_clear_error();
        return TlsConnection();
      }
      continue;
    }
    cause = handshake_failure(ssl.get(), e, saved_errno);
    return TlsConnection();
  }
  conn.ssl_ = std::move(ssl);
  // The kernel would grow the send buffer to megabytes: thousands of records held
  // hostage by a receiver that stopped reading, and a stall found only after them.
  ::setsockopt(conn.fd_.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  return conn;
}

TlsConnection::WriteResult TlsConnection::write(const unsigned char* data, int size,
                                                Clock::duration timeout, const Deadline& deadline,
                                                std::string& cause) {
  const auto start = Clock::now();
  const auto own_end = start + timeout;
  WriteResult result = WriteResult::kFailed;
  const SigpipeGuard guard;
  const short room = wait_fd(fd_.get(), POLLOUT, own_end, deadline);
  if (room == 0) {
    cause = "write timed out after " + seconds_text(cut(deadline, own_end) - start);
    return WriteResult::kBlocked;
  }
  for (;;) {
    const int written = SSL_write(ssl_.get(), data, size);
    if (written == size) return WriteResult::kWritten;
    const int e = SSL_get_error(ssl_.get(), written);
    const int saved_errno = errno;
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      if (wait_fd(fd_.get(), e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, own_end, deadline) !=
          0) {
        continue;
      }
      cause = "write timed out after " + seconds_text(cut(deadline, own_end) - start);
      break;
    }
    if (e == SSL_ERROR_SYSCALL && saved_errno != 0) {
      cause = "write: " + errno_text(saved_errno);
      if (saved_errno == EPIPE || saved_errno == ECONNRESET) result = WriteResult::kReset;
    } else if (e == SSL_ERROR_SSL) {
      cause = "write: " + openssl_error();
    } else {
      cause = "write: the receiver closed the connection";
      result = WriteResult::kReset;
    }
    break;
  }
  ERR_clear_error();
  return result;
}

TlsConnection::PeerState TlsConnection::look(Clock::duration wait) {
  // Only POLLRDHUP is asked for, so ordinary incoming data such as session tickets does not end
  // the wait. poll reports POLLHUP and POLLERR unasked.
  pollfd p{fd_.get(), POLLRDHUP, 0};
  const int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(wait).count()));
  // A failed or interrupted poll counts as kOpen too; the next look or write will find out.
  if (r <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return PeerState::kOpen;
  // Draining bypasses the TLS session and takes bytes from under it, which is acceptable here
  // because the peer has already hung up or failed.
  const PeerState state = drain_socket(fd_.get());
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  // A pending socket error is cleared by the call that reports it, so recv may have consumed it
  // before getsockopt asks. Either one showing an error counts as a reset.
  return state == PeerState::kReset || err != 0 ? PeerState::kReset : PeerState::kClosed;
}

TcpProgress TlsConnection::progress() const {
  TcpProgress p;
  if (!fd_) return p;
  int queued = 0;
  if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return p;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    return p;
  }
  p.known = true;
  p.acked = info.tcpi_bytes_acked;
  p.written = p.acked + static_cast<std::uint64_t>(queued);
  p.window = info.tcpi_snd_wnd;
  return p;
}

void TlsConnection::abort() {
  if (!is_open()) return;
  const linger reset{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ssl_.reset();
  fd_.reset();
}

void TlsConnection::drop(bool graceful) {
  if (!is_open()) return;
  if (graceful) {
    drain_socket(fd_.get());
    ::shutdown(fd_.get(), SHUT_WR);
  }
  // SSL_free does not close a descriptor set with SSL_set_fd; fd_ still owns it and closes it
  // next.
  ssl_.reset();
  fd_.reset();
}

TlsConnection::PeerState TlsConnection::finish(Clock::duration close_wait, const Deadline& deadline,
                                               TcpProgress* last) {
  PeerState state = drain_socket(fd_.get());
  if (state == PeerState::kOpen) {
    ::shutdown(fd_.get(), SHUT_WR);
    const auto own_end = Clock::now() + close_wait;
    while (state == PeerState::kOpen) {
      if (wait_fd(fd_.get(), POLLIN | POLLRDHUP, own_end, deadline) == 0) break;
      state = drain_socket(fd_.get());
    }
  }
  if (last != nullptr) *last = progress();
  ssl_.reset();
  fd_.reset();
  return state;
}

}  // namespace rookwatchd
