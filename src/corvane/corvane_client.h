// CorvaneClient: delivers alert events to the alert receiver as 408-byte records on one
// TLS connection, and keeps what it cannot deliver yet. The receiver sends nothing back.
//
// The design in full: corvane/corvane_client.md beside this header (TLS, the spool and
// its drops, when a record counts as read by the receiver, what close() waits for).
// send_event never throws, apart from allocation failure: what cannot be written is
// spooled, retried and, past spool_max, dropped with an ERROR line.
//
// Construction tries to connect once; an unreachable receiver leaves the client
// unconnected without a message. Construction throws AlertClientError when the TLS
// context cannot be built (certificate, key or CA file missing, unreadable or not a
// matching pair), naming the file.
//
// Used by one thread; no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "common/repeat_limit.h"
#include "corvane/corvane_event.h"
#include "corvane/tls_connection.h"

namespace rookwatchd {

inline constexpr int kCorvanePort = 5011;
inline constexpr const char* kCorvaneSendFailed = "ERROR CorvaneClient reconnect attempt failed";
inline constexpr std::size_t kCorvaneSpoolMaxDefault = 10000;

struct CorvaneClientOptions {
  using Clock = std::chrono::steady_clock;

  std::string host;
  int port = kCorvanePort;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<std::string> cacert;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds send_timeout{30000};
  std::size_t spool_max = kCorvaneSpoolMaxDefault;
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_max{60000};
  std::chrono::milliseconds close_wait{1000};
  // How long a connection whose receiver stopped reading is kept before it is given up.
  std::chrono::milliseconds stall_limit{300000};
  // How often a run of drops past the ones logged one by one is summed up.
  std::chrono::milliseconds drop_summary_every{60000};
  // The latest time any wait may end; none when empty.
  std::function<Clock::time_point()> deadline;
  // Where the ERROR lines with causes go; none when null.
  Logger logger;
};

// An event on its way, with the rule key it alerts for (for messages and the outbox).
struct PendingEvent {
  std::string key;
  CorvaneEvent event;
};

class CorvaneClient {
 public:
  using Clock = std::chrono::steady_clock;

  // How often the kernel's counts are read while written records wait for proof.
  static constexpr std::chrono::milliseconds kProofInterval{100};
  static constexpr std::chrono::milliseconds kFirstRecordWait{100};

  explicit CorvaneClient(CorvaneClientOptions options);
  ~CorvaneClient();
  CorvaneClient(const CorvaneClient&) = delete;
  CorvaneClient& operator=(const CorvaneClient&) = delete;

  // Writes the event now, or spools it behind the events already waiting.
  void send_event(const CorvaneEvent& event, std::string_view key = {});
  // Puts the events at the head of the spool in this order, ahead of every other, and
  // tries them at once (without a spool: sends each like send_event).
  void send_first(std::vector<PendingEvent> events);

  // Does what has come due: retries the spool once its back-off has passed, and looks
  // at a connection whose records wait for proof every kProofInterval. Never throws.
  void run_due();
  // When run_due() has work next; empty when nothing waits.
  std::optional<Clock::time_point> next_due() const;
  // Makes the spool's next retry due now (a last try before shutting down).
  void retry_now();

  std::size_t spooled() const { return spool_.size(); }
  std::size_t dropped() const { return dropped_; }
  // Records put back to be written again after a connection ended, in all.
  std::size_t resent() const { return resent_; }
  // Records written and not yet proven read by the receiver.
  std::size_t unproven() const { return unproven_.size(); }
  // Of the records close() put back, how many it could not prove read.
  std::size_t unproven_at_close() const { return unproven_at_close_; }
  // Removes and returns every spooled event, oldest first.
  std::vector<PendingEvent> take_spooled();

  // Ends the connection as the header describes. Records not proven read join the
  // spool, head first.
  void close();
  bool connected() const { return conn_.is_open(); }

  // Where kCorvaneSendFailed goes (standard error by default).
  void set_error_stream(std::FILE* stream) { error_stream_ = stream; }

  // Connection steps, public for tests. reconnect() drops the connection it replaces
  // without waiting and leaves the client unconnected when it fails.
  void reconnect();
  void recreate_ssl_context();

 private:
  struct Spooled {
    PendingEvent pending;
    bool reported = false;
  };
  struct Written {
    PendingEvent pending;
    std::uint64_t end;  // the connection's TCP byte count after the record
  };
  enum class Outcome { kWritten, kStalled, kFailed, kEncodingError };

  bool connect(std::string& cause);
  void drop_connection(bool graceful);
  std::size_t forget_connection();
  void prove(const TcpProgress& p, bool closed_cleanly);
  void resend_unproven(const std::string& what_happened);
  void abort_connection(const std::string& cause);
  Outcome write_record(const CorvaneEvent& event, std::string& cause);
  void check_peer(bool before_write);
  void note_written(std::string_view key, const CorvaneEvent& event, Clock::time_point at);
  std::size_t requeue_unproven();
  void deliver_spool(bool replaced);
  void log_replacing(const std::string& cause);
  void spool_back(std::string_view key, const CorvaneEvent& event);
  void drop_oldest();
  void report(Spooled& spooled);
  void print_failure();
  void report_encoding_error(std::string_view key, const std::string& cause);
  void send_without_spool(std::string_view key, const CorvaneEvent& event);
  bool note_drop(const RepeatKind& kind);
  void sum_up_drops(bool run_ended);
  std::string endpoint() const;

  CorvaneClientOptions options_;
  SslCtxPtr ctx_;
  TlsConnection conn_;
  std::FILE* error_stream_ = stderr;

  std::deque<Spooled> spool_;
  std::size_t dropped_ = 0;
  RepeatRun drop_run_;  // from the first drop to the next record written
  std::chrono::milliseconds backoff_;
  std::optional<Clock::time_point> retry_at_;  // set while the spool waits

  // Records written on the current connection that TCP has not vouched for yet,
  // oldest first.
  std::deque<Written> unproven_;
  std::uint64_t proven_bytes_ = 0;    // bytes of the connection known to be read
  std::uint32_t largest_window_ = 0;  // the largest window the receiver advertised
  std::size_t resent_ = 0;
  std::size_t unproven_at_close_ = 0;
  std::size_t connection_records_ = 0;
  bool stalled_ = false;  // the receiver stopped reading: its last write found no room
  Clock::time_point stalled_since_{};
  Clock::time_point first_record_at_{};
  Clock::time_point last_check_{};
};

}  // namespace rookwatchd
