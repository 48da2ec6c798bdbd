// TlsConnection: one non-blocking TLS client connection to the alert receiver, the
// socket and the TLS session owned together (the session is freed before the socket is
// closed). CorvaneClient owns one at a time and decides what to write and when to give
// a connection up; this type only moves bytes and reports what the peer did.
//
// Every wait is bounded by its own time-out and cut to what `deadline` allows (empty:
// no deadline), read again at least every 250 ms. Failures never throw: they come back
// as a value with a cause for the log line ("connect: connection refused", "TLS
// handshake: certificate verify failed (...)", "write timed out after 2 s"). Writes
// never end the process by SIGPIPE. Used by one thread; no lock.
//
// build_client_context throws AlertClientError naming the certificate, key or CA file
// it cannot use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/unique_fd.h"

struct ssl_ctx_st;
struct ssl_st;

namespace rookwatchd {

class AlertClientError : public Error {
 public:
  using Error::Error;
};

struct SslCtxDeleter {
  void operator()(ssl_ctx_st* ctx) const;
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxDeleter>;

// A TLS client context presenting `cert` (with `key`, or the key in `cert`) and
// verifying the receiver against `cacert`, else the platform's default trust store.
SslCtxPtr build_client_context(const std::optional<std::string>& cert,
                               const std::optional<std::string>& key,
                               const std::optional<std::string>& cacert);

// Builds a throwaway TLS client context from the files, so start-up can refuse a
// certificate or key that would make every alert fail. Throws AlertClientError naming
// the file.
void check_client_credentials(const std::string& cert, const std::optional<std::string>& key,
                              const std::optional<std::string>& cacert);

// "0.25 s", "2 s": a duration as messages print it.
std::string seconds_text(std::chrono::steady_clock::duration d);

// What the kernel knows of a connection's bytes, counted at the TCP level (TLS
// headers, the handshake and padding included), from the first byte this side sent.
struct TcpProgress {
  bool known = false;         // false when the kernel could not be asked
  std::uint64_t written = 0;  // every byte handed to the kernel so far
  std::uint64_t acked = 0;    // of those, acknowledged by the receiver's TCP
  std::uint32_t window = 0;   // the receive window the receiver advertised last
};

class TlsConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::function<Clock::time_point()>;

  // What the peer did, read off the socket without blocking.
  enum class PeerState { kOpen, kClosed, kReset };
  enum class WriteResult {
    kWritten,
    kFailed,   // timed out or refused by TLS: the receiver may still read what it has
    kReset,    // the receiver reset or closed the connection: what it had not read is lost
    kBlocked,  // no room in the socket for the record within the time: nothing of it written
  };

  TlsConnection() = default;
  TlsConnection(TlsConnection&&) noexcept = default;
  // The session this one held goes before its socket, as in the destructor.
  TlsConnection& operator=(TlsConnection&& other) noexcept {
    ssl_ = std::move(other.ssl_);
    fd_ = std::move(other.fd_);
    return *this;
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  ~TlsConnection() = default;

  // Connects to host:port over IPv4 and completes the handshake, within
  // connect_timeout; the receiver's certificate must match `host` (as an IP address
  // when it is one; otherwise the name is also sent as SNI). Not open, with `cause`
  // set, when that fails.
  static TlsConnection open(ssl_ctx_st* ctx, const std::string& host, int port,
                            Clock::duration connect_timeout, const Deadline& deadline,
                            std::string& cause);

  bool is_open() const { return ssl_ != nullptr; }
  int fd() const { return fd_.get(); }

  // Writes the whole record within `timeout`; on failure `cause` says why. It waits for
  // room in the socket first (POLLOUT: a third of the send buffer free, far more than a
  // record), so a receiver that stops reading makes it kBlocked with nothing of the
  // record handed to TLS, and the connection stays usable.
  WriteResult write(const unsigned char* data, int size, Clock::duration timeout,
                    const Deadline& deadline, std::string& cause);

  // Looks for a receiver that closed or reset the connection, waiting up to `wait`:
  // kOpen when nothing happened. What it sent is read and discarded.
  PeerState look(Clock::duration wait);

  // The kernel's counts for this connection. `written` is read before `acked`, so an
  // acknowledgement arriving between the two can only make `written` too large.
  TcpProgress progress() const;

  // Ends the connection with a reset (SO_LINGER 0): the receiver's kernel throws away
  // what its application has not read yet, so nothing written here is read later.
  void abort();

  // Frees the connection. `graceful` first discards what the receiver sent (session
  // tickets: left unread they would turn the close into a reset that throws away the
  // records it has not read yet) and shuts the sending direction down.
  void drop(bool graceful);

  // Ends the connection so that every record written reaches the receiver: discards
  // what it sent, shuts the sending direction down and waits up to close_wait for its
  // close, then frees the connection. No TLS closure alert is sent. Answers how the
  // receiver left: kReset means it threw unread records away. `last`, when given, gets
  // the kernel's counts taken just before the socket is freed.
  PeerState finish(Clock::duration close_wait, const Deadline& deadline,
                   TcpProgress* last = nullptr);

 private:
  struct SslDeleter {
    void operator()(ssl_st* ssl) const;
  };

  // Declared in this order so that the destructor frees the session before its socket.
  UniqueFd fd_;
  std::unique_ptr<ssl_st, SslDeleter> ssl_;
};

}  // namespace rookwatchd
