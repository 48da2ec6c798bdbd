// CorvaneClient: keeps one TLS connection to the alert receiver and writes each event's
// 408-byte record on it. Best effort and one-way: nothing is read back, nothing is
// queued or retried later.
//
// TLS: the client presents the certificate chain in `cert` and the key in `key` (from
// `cert` when no key file is given); the receiver's certificate must verify against
// `cacert` when given, else against the platform's default trust store, and must match
// `host` (as an IP address when `host` is one; the name is also sent as SNI otherwise).
// The context is built once, on the first connection attempt, and reused.
//
// Construction tries to connect once; an unreachable receiver leaves the client
// unconnected without a message. Construction throws AlertClientError when the TLS
// context cannot be built (certificate, key or CA file missing, unreadable or not a
// matching pair), naming the file.
//
// send_event() never throws: after a failed first attempt (no connection, an encoding
// error, a write error) it reconnects once and tries again; when that fails too it
// writes "ERROR CorvaneClient reconnect attempt failed" to standard error, without a
// line end, and drops the event. Writes can never end the process by SIGPIPE.
// Connecting is bounded by connect_timeout and a write by send_timeout, so a receiver
// that stops reading cannot hold the caller forever.
//
// Used by one thread; no lock.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "corvane/corvane_event.h"

struct ssl_ctx_st;
struct ssl_st;

namespace rookwatchd {

inline constexpr int CORVANE_PORT = 5011;
inline constexpr const char* CORVANE_SEND_FAILED = "ERROR CorvaneClient reconnect attempt failed";

class AlertClientError : public Error {
 public:
  using Error::Error;
};

struct CorvaneClientOptions {
  std::string host;
  int port = CORVANE_PORT;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<std::string> cacert;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds send_timeout{30000};
};

class CorvaneClient {
 public:
  explicit CorvaneClient(CorvaneClientOptions options);
  ~CorvaneClient();
  CorvaneClient(const CorvaneClient&) = delete;
  CorvaneClient& operator=(const CorvaneClient&) = delete;

  void send_event(const CorvaneEvent& event);
  // Shuts down the sending direction and closes; no TLS closure alert is sent.
  void close();
  bool connected() const { return ssl_ != nullptr; }

  // Where the failure message of send_event goes (standard error by default).
  void set_error_stream(std::FILE* stream) { error_stream_ = stream; }

  // Connection steps, public for tests.
  void reconnect();
  void recreate_ssl_context();

 private:
  bool write_record(const CorvaneEvent& event);

  CorvaneClientOptions options_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
  std::FILE* error_stream_ = stderr;
};

// Builds a throwaway TLS client context from the files, so start-up can refuse a
// certificate or key that would make every alert fail. Throws AlertClientError naming
// the file.
void check_client_credentials(const std::string& cert, const std::optional<std::string>& key,
                              const std::optional<std::string>& cacert);

}  // namespace rookwatchd
