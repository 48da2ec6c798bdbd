#include "corvane/corvane_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace rookwatchd {
namespace {

using Clock = CorvaneClient::Clock;
using std::chrono::milliseconds;

// Waits are cut into slices this long, so a deadline that moves closer meanwhile (the
// daemon begins to stop) takes effect.
constexpr milliseconds kWaitSlice{250};
// A connection written to less than this long ago is not looked at again before the
// next write: a burst costs no extra system call per record.
constexpr auto kQuietBeforeCheck = std::chrono::milliseconds(1);
// Bytes of send buffer asked for (the kernel doubles it): some 600 records, enough for
// any alert rate over links of up to 100 ms round trip.
constexpr int kSendBuffer = 128 * 1024;

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string errno_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string seconds_text(Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

std::string events_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " event" : " events");
}

std::string rule_text(std::string_view key) {
  return key.empty() ? std::string("an alert") : "the alert for rule " + std::string(key);
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Closes a socket at scope end unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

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

bool is_ipv4_address(const std::string& host) {
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// What the peer did, read off a socket without blocking: the bytes it sent are
// discarded (left unread they would make our close a reset).
enum class PeerState { kOpen, kClosed, kReset };

PeerState drain_socket(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return PeerState::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PeerState::kOpen;
    return PeerState::kReset;
  }
}

// Polls `fd` for `events` until `own_end`, cut to what `limit` allows (asked again at
// every slice); the revents, or 0 when the time ran out.
template <typename Limit>
short wait_fd(int fd, short events, Clock::time_point own_end, const Limit& limit) {
  for (;;) {
    const auto now = Clock::now();
    const auto end = limit(own_end);
    if (now >= end) return 0;
    const auto slice = std::min<Clock::duration>(end - now, kWaitSlice);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(slice).count()));
    if (r > 0) return p.revents;
    if (r < 0 && errno != EINTR) return POLLERR;
  }
}

}  // namespace

void check_client_credentials(const std::string& cert, const std::optional<std::string>& key,
                              const std::optional<std::string>& cacert) {
  build_context(cert, key, cacert);
}

CorvaneClient::CorvaneClient(CorvaneClientOptions options)
    : options_(std::move(options)), backoff_(options_.retry_first) {
  recreate_ssl_context();
  reconnect();
}

CorvaneClient::~CorvaneClient() {
  close();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string CorvaneClient::endpoint() const {
  return options_.host + ":" + std::to_string(options_.port);
}

Clock::time_point CorvaneClient::limit(Clock::time_point own) const {
  if (!options_.deadline) return own;
  return std::min(own, options_.deadline());
}

void CorvaneClient::recreate_ssl_context() {
  if (ssl_ != nullptr) return;
  CtxPtr ctx = build_context(options_.cert, options_.key, options_.cacert);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = ctx.release();
}

void CorvaneClient::reconnect() {
  drop_connection(true);
  std::string cause;
  connect(cause);
}

bool CorvaneClient::connect(std::string& cause) {
  drop_connection(true);
  try {
    if (ctx_ == nullptr) recreate_ssl_context();
  } catch (const AlertClientError& e) {
    cause = e.what();
    return false;
  }
  const auto limiter = [this](Clock::time_point own) { return limit(own); };
  const auto own_end = Clock::now() + options_.connect_timeout;
  const std::string timed_out = "timed out after " + seconds_text(options_.connect_timeout);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(),
                              &hints, &found);
  if (gai != 0) {
    cause = "cannot resolve " + options_.host + ": " + gai_strerror(gai);
    return false;
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
  int connected_fd = -1;
  for (addrinfo* ai = found; ai != nullptr && connected_fd < 0; ai = ai->ai_next) {
    FdGuard candidate(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (candidate.get() < 0) {
      cause = "connect: " + errno_text(errno);
      continue;
    }
    int err = 0;
    if (::connect(candidate.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (wait_fd(candidate.get(), POLLOUT, own_end, limiter) == 0) {
          cause = "connect " + timed_out;
          continue;
        }
        socklen_t len = sizeof err;
        if (::getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      cause = "connect: " + errno_text(err);
      continue;
    }
    connected_fd = candidate.release();
  }
  if (connected_fd < 0) return false;
  FdGuard fd(connected_fd);

  SslPtr ssl(SSL_new(ctx_));
  bool ok = ssl != nullptr && SSL_set_fd(ssl.get(), fd.get()) == 1;
  if (ok) {
    if (is_ipv4_address(options_.host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), options_.host.c_str()) == 1;
    } else {
      // SSL_set_tlsext_host_name, without the macro's C cast.
      ok = SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(options_.host.c_str())) == 1 &&
           SSL_set1_host(ssl.get(), options_.host.c_str()) == 1;
    }
  }
  if (!ok) {
    cause = "TLS set-up: " + openssl_error();
    return false;
  }
  SigpipeGuard guard;
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    const int saved_errno = errno;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (wait_fd(fd.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, own_end, limiter) == 0) {
        cause = "TLS handshake " + timed_out;
        ERR_clear_error();
        return false;
      }
      continue;
    }
    std::string reason;
    if (e == SSL_ERROR_SSL) {
      const char* text = ERR_reason_error_string(ERR_peek_error());
      reason = text != nullptr ? text : openssl_error();
    } else if (e == SSL_ERROR_SYSCALL && saved_errno != 0) {
      reason = errno_text(saved_errno);
    } else {
      reason = "the receiver closed the connection";
    }
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    ERR_clear_error();
    cause = "TLS handshake: " + reason;
    return false;
  }
  ssl_ = ssl.release();
  fd_ = fd.release();
  // The kernel would grow the send buffer to megabytes: thousands of records held
  // hostage by a receiver that stopped reading, and a stall found only after them.
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  connection_records_ = 0;
  last_check_ = Clock::now();
  return true;
}

void CorvaneClient::drop_connection(bool graceful) {
  if (ssl_ == nullptr) return;
  if (graceful) {
    // Whatever the receiver sent (session tickets) would turn our close into a reset
    // that throws away the records it has not read yet.
    drain_socket(fd_);
    ::shutdown(fd_, SHUT_WR);
  }
  SSL_free(ssl_);
  ::close(fd_);
  ssl_ = nullptr;
  fd_ = -1;
  ring_head_ = 0;
  ring_size_ = 0;
  connection_records_ = 0;
}

void CorvaneClient::close() {
  if (ssl_ == nullptr) return;
  PeerState state = drain_socket(fd_);
  if (state == PeerState::kOpen) {
    ::shutdown(fd_, SHUT_WR);
    const auto own_end = Clock::now() + options_.close_wait;
    const auto limiter = [this](Clock::time_point own) { return limit(own); };
    while (state == PeerState::kOpen) {
      if (wait_fd(fd_, POLLIN | POLLRDHUP, own_end, limiter) == 0) break;
      state = drain_socket(fd_);
    }
  }
  if (state == PeerState::kReset) requeue_unconfirmed();
  SSL_free(ssl_);
  ::close(fd_);
  ssl_ = nullptr;
  fd_ = -1;
  ring_head_ = 0;
  ring_size_ = 0;
  connection_records_ = 0;
}

CorvaneClient::Outcome CorvaneClient::write_record(const CorvaneEvent& event, std::string& cause) {
  CorvanePacket packet;
  try {
    packet = event.serialize();
  } catch (const EventEncodingError& e) {
    cause = e.what();
    return Outcome::kEncodingError;
  }
  if (ssl_ == nullptr && !connect(cause)) return Outcome::kFailed;
  const auto start = Clock::now();
  const auto own_end = start + options_.send_timeout;
  const auto limiter = [this](Clock::time_point own) { return limit(own); };
  const int size = static_cast<int>(packet.size());
  bool reset = false;
  {
    SigpipeGuard guard;
    for (;;) {
      const int written = SSL_write(ssl_, packet.data(), size);
      if (written == size) return Outcome::kWritten;
      const int e = SSL_get_error(ssl_, written);
      const int saved_errno = errno;
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        if (wait_fd(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, own_end, limiter) != 0) {
          continue;
        }
        cause = "write timed out after " + seconds_text(limit(own_end) - start);
        break;
      }
      if (e == SSL_ERROR_SYSCALL && saved_errno != 0) {
        cause = "write: " + errno_text(saved_errno);
        reset = saved_errno == EPIPE || saved_errno == ECONNRESET;
      } else if (e == SSL_ERROR_SSL) {
        cause = "write: " + openssl_error();
      } else {
        cause = "write: the receiver closed the connection";
        reset = true;
      }
      break;
    }
    ERR_clear_error();
  }
  // A reset connection threw away what the receiver had not read; a connection that
  // timed out still holds it, and the receiver may yet read it once we close politely.
  if (reset) requeue_unconfirmed();
  drop_connection(!reset);
  return Outcome::kFailed;
}

void CorvaneClient::check_peer(bool before_write) {
  if (ssl_ == nullptr) return;
  auto now = Clock::now();
  Clock::duration wait{0};
  if (before_write) {
    if (connection_records_ == 1 && now < first_record_at_ + kFirstRecordWait) {
      wait = first_record_at_ + kFirstRecordWait - now;
    } else if (now - last_check_ < kQuietBeforeCheck) {
      return;
    }
  }
  pollfd p{fd_, POLLRDHUP, 0};
  const int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(wait).count()));
  now = Clock::now();
  last_check_ = now;
  if (r <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
    // Still open a while after they were written: a receiver that reads at all has
    // read these by now.
    while (ring_size_ > 0 && ring_[ring_head_].at + kUnconfirmedAge <= now) {
      ring_head_ = (ring_head_ + 1) % ring_.size();
      --ring_size_;
    }
    return;
  }
  const PeerState state = drain_socket(fd_);
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (state == PeerState::kReset || err != 0) {
    if (options_.logger) {
      options_.logger->warn(
          "Alert receiver {} reset the connection after {} records; writing the last {} again",
          endpoint(), connection_records_, ring_size_);
    }
    requeue_unconfirmed();
  } else if (options_.logger) {
    // A receiver that closes with nothing unread has read everything sent before.
    options_.logger->debug("Alert receiver {} closed the connection after {} records",
                           endpoint(), connection_records_);
  }
  drop_connection(false);
}

void CorvaneClient::note_written(std::string_view key, const CorvaneEvent& event,
                                 Clock::time_point at) {
  if (++connection_records_ == 1) first_record_at_ = at;
  if (options_.spool_max == 0) return;  // nowhere to write them again from
  if (ring_.empty()) ring_.resize(kUnconfirmedMax);
  if (ring_size_ == ring_.size()) {
    ring_head_ = (ring_head_ + 1) % ring_.size();
    --ring_size_;
  }
  Written& w = ring_[(ring_head_ + ring_size_) % ring_.size()];
  w.pending.key.assign(key);
  w.pending.event = event;
  w.at = at;
  ++ring_size_;
}

void CorvaneClient::requeue_unconfirmed() {
  for (std::size_t i = ring_size_; i > 0; --i) {
    Written& w = ring_[(ring_head_ + i - 1) % ring_.size()];
    spool_.push_front(Spooled{std::move(w.pending), false});
  }
  ring_head_ = 0;
  ring_size_ = 0;
  while (spool_.size() > options_.spool_max) drop_oldest();
}

void CorvaneClient::drop_oldest() {
  const PendingEvent& old = spool_.front().pending;
  ++dropped_;
  if (options_.logger) {
    options_.logger->error(
        "Alert spool full ({} events): dropped the oldest, {} rc={} hostname={} object={}; {} "
        "dropped so far",
        options_.spool_max, old.key.empty() ? std::string("(no rule)") : old.key,
        old.event.rc(), old.event.hostname(), old.event.objectname(), dropped_);
  }
  spool_.pop_front();
}

void CorvaneClient::spool_back(std::string_view key, const CorvaneEvent& event) {
  if (spool_.size() >= options_.spool_max) drop_oldest();
  spool_.push_back(Spooled{PendingEvent{std::string(key), event}, false});
}

void CorvaneClient::report(Spooled& spooled) {
  if (spooled.reported) return;
  spooled.reported = true;
  print_failure();
}

void CorvaneClient::print_failure() {
  // One write, so another thread's log line cannot land between the text and its end.
  static const std::string line = std::string(CORVANE_SEND_FAILED) + "\n";
  std::fwrite(line.data(), 1, line.size(), error_stream_);
  std::fflush(error_stream_);
}

void CorvaneClient::report_encoding_error(std::string_view key, const std::string& cause) {
  print_failure();
  if (options_.logger) {
    options_.logger->error("Alert delivery to {}: {} cannot be encoded ({}); dropped",
                           endpoint(), rule_text(key), cause);
  }
}

void CorvaneClient::log_replacing(const std::string& cause) {
  if (options_.logger) {
    options_.logger->error("Alert delivery to {} failed: {}; trying a new connection", endpoint(),
                           cause);
  }
}

void CorvaneClient::deliver_spool(bool replaced) {
  // A connection that breaks under a write is replaced at once, once; a new connection
  // that cannot be made or used starts the back-off.
  const bool was_waiting = retry_at_.has_value();
  std::size_t delivered = 0;
  while (!spool_.empty()) {
    check_peer(true);
    Spooled& front = spool_.front();
    const bool had_connection = ssl_ != nullptr;
    std::string cause;
    switch (write_record(front.pending.event, cause)) {
      case Outcome::kWritten:
        note_written(front.pending.key, front.pending.event, Clock::now());
        spool_.pop_front();
        ++delivered;
        replaced = false;
        continue;
      case Outcome::kEncodingError:
        report_encoding_error(front.pending.key, cause);
        spool_.pop_front();
        continue;
      case Outcome::kFailed:
        if (had_connection && !replaced) {
          log_replacing(cause);
          replaced = true;
          continue;
        }
        for (Spooled& s : spool_) report(s);
        if (options_.logger) {
          options_.logger->error("Alert delivery to {} failed: {}; {} spooled, next attempt in {}",
                                 endpoint(), cause, events_text(spool_.size()),
                                 seconds_text(backoff_));
        }
        retry_at_ = Clock::now() + backoff_;
        backoff_ = std::min(backoff_ * 2, options_.retry_max);
        return;
    }
  }
  if (was_waiting && options_.logger) {
    options_.logger->info("Alert delivery to {} works again: {} spooled delivered", endpoint(),
                          events_text(delivered));
  }
  retry_at_.reset();
  backoff_ = options_.retry_first;
}

void CorvaneClient::send_without_spool(std::string_view key, const CorvaneEvent& event) {
  check_peer(true);
  std::string cause;
  Outcome outcome = write_record(event, cause);
  if (outcome != Outcome::kWritten) {
    // As ever without a spool: one more try on a new connection, then the event is lost.
    reconnect();
    outcome = write_record(event, cause);
  }
  switch (outcome) {
    case Outcome::kWritten: note_written(key, event, Clock::now()); return;
    case Outcome::kEncodingError: report_encoding_error(key, cause); return;
    case Outcome::kFailed:
      print_failure();
      if (options_.logger) {
        options_.logger->error("Alert delivery to {} failed: {}; {} is dropped", endpoint(), cause,
                               rule_text(key));
      }
      return;
  }
}

void CorvaneClient::send_event(const CorvaneEvent& event, std::string_view key) {
  if (options_.spool_max == 0) {
    send_without_spool(key, event);
    return;
  }
  check_peer(true);
  if (spool_.empty()) {
    const bool had_connection = ssl_ != nullptr;
    std::string cause;
    switch (write_record(event, cause)) {
      case Outcome::kWritten: note_written(key, event, Clock::now()); return;
      case Outcome::kEncodingError: report_encoding_error(key, cause); return;
      case Outcome::kFailed: break;
    }
    if (had_connection) log_replacing(cause);
    // Unconfirmed records of a reset connection may have gone ahead into the spool.
    spool_back(key, event);
    deliver_spool(had_connection);
    return;
  }
  spool_back(key, event);
  if (!retry_at_ || Clock::now() >= *retry_at_) {
    deliver_spool(false);
  } else {
    report(spool_.back());
  }
}

void CorvaneClient::send_first(std::vector<PendingEvent> events) {
  if (options_.spool_max == 0) {
    for (const PendingEvent& p : events) send_without_spool(p.key, p.event);
    return;
  }
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    spool_.push_front(Spooled{std::move(*it), false});
  }
  while (spool_.size() > options_.spool_max) drop_oldest();
  if (!retry_at_ || Clock::now() >= *retry_at_) deliver_spool(false);
}

void CorvaneClient::run_due() {
  const auto now = Clock::now();
  if (ring_size_ > 0 && ssl_ != nullptr && now >= ring_[ring_head_].at + kUnconfirmedAge) {
    check_peer(false);
  }
  if (!spool_.empty() && (!retry_at_ || now >= *retry_at_)) deliver_spool(false);
}

std::optional<Clock::time_point> CorvaneClient::next_due() const {
  std::optional<Clock::time_point> due;
  if (!spool_.empty()) due = retry_at_ ? *retry_at_ : Clock::now();
  if (ring_size_ > 0 && ssl_ != nullptr) {
    const auto confirm = ring_[ring_head_].at + kUnconfirmedAge;
    due = due ? std::min(*due, confirm) : confirm;
  }
  return due;
}

void CorvaneClient::retry_now() {
  if (retry_at_) retry_at_ = Clock::now();
}

std::vector<PendingEvent> CorvaneClient::take_spooled() {
  std::vector<PendingEvent> events;
  events.reserve(spool_.size());
  for (Spooled& s : spool_) events.push_back(std::move(s.pending));
  spool_.clear();
  retry_at_.reset();
  backoff_ = options_.retry_first;
  return events;
}

}  // namespace rookwatchd
