#include "corvane/corvane_client.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace rookwatchd {
namespace {

using Clock = CorvaneClient::Clock;
using PeerState = TlsConnection::PeerState;

// A connection written to less than this long ago is not looked at again before the
// next write: a burst costs no extra system call per record.
constexpr auto kQuietBeforeCheck = std::chrono::milliseconds(1);
std::string events_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " event" : " events");
}

std::string rule_text(std::string_view key) {
  return key.empty() ? std::string("an alert") : "the alert for rule " + std::string(key);
}

constexpr RepeatKind kSpoolDrop{spdlog::level::err, "alert dropped from the full spool",
                                "alerts dropped from the full spool"};
constexpr RepeatKind kUnspooledDrop{spdlog::level::err, "alert dropped without a spool",
                                    "alerts dropped without a spool"};

}  // namespace

CorvaneClient::CorvaneClient(CorvaneClientOptions options)
    : options_(std::move(options)),
      drop_run_(options_.drop_summary_every),
      backoff_(options_.retry_first) {
  recreate_ssl_context();
  reconnect();
}

CorvaneClient::~CorvaneClient() { close(); }

std::string CorvaneClient::endpoint() const {
  return options_.host + ":" + std::to_string(options_.port);
}

void CorvaneClient::recreate_ssl_context() {
  if (conn_.is_open()) return;
  ctx_ = build_client_context(options_.cert, options_.key, options_.cacert);
}

void CorvaneClient::reconnect() {
  drop_connection(true);
  std::string cause;
  connect(cause);
}

bool CorvaneClient::connect(std::string& cause) {
  drop_connection(true);
  try {
    if (!ctx_) recreate_ssl_context();
  } catch (const AlertClientError& e) {
    cause = e.what();
    return false;
  }
  conn_ = TlsConnection::open(ctx_.get(), options_.host, options_.port, options_.connect_timeout,
                              options_.deadline, cause);
  if (!conn_.is_open()) return false;
  connection_records_ = 0;
  proven_bytes_ = 0;
  largest_window_ = 0;
  last_check_ = Clock::now();
  // The window of a receiver that holds nothing yet: the first measure of what it
  // holds later.
  prove(conn_.progress(), false);
  return true;
}

std::size_t CorvaneClient::forget_connection() {
  stalled_ = false;
  connection_records_ = 0;
  proven_bytes_ = 0;
  largest_window_ = 0;
  return requeue_unproven();
}

void CorvaneClient::prove(const TcpProgress& p, bool closed_cleanly) {
  if (!p.known) return;
  std::uint64_t bound = proven_bytes_;
  if (closed_cleanly) {
    // A receiver that closes with unread data resets; its FIN says it read all it took.
    bound = std::max(bound, p.acked);
  } else if (p.window > largest_window_) {
    // A window larger than any before: the buffer grew, and what it holds is unknown.
    largest_window_ = p.window;
  } else {
    // What the receiver holds unread is at most its capacity less the window it offers
    // now. The window is sampled, not watched: it may have grown beyond the largest
    // sample in between, so the capacity is taken as twice the largest sample.
    const std::uint64_t held = 2 * std::uint64_t{largest_window_} - p.window;
    if (p.acked > held) bound = std::max(bound, p.acked - held);
  }
  proven_bytes_ = bound;
  while (!unproven_.empty() && unproven_.front().end <= proven_bytes_) unproven_.pop_front();
}

void CorvaneClient::resend_unproven(const std::string& what_happened) {
  const std::size_t records = connection_records_;
  const std::size_t count = forget_connection();
  resent_ += count;
  if (!options_.logger) return;
  if (count == 0) {
    options_.logger->debug("Alert receiver {} {} after {} records", endpoint(), what_happened,
                           records);
    return;
  }
  options_.logger->warn(
      "Alert receiver {} {} after {} records; {} not proven read go again first on the next "
      "connection",
      endpoint(), what_happened, records, count);
}

void CorvaneClient::drop_connection(bool graceful) {
  if (!conn_.is_open()) return;
  prove(conn_.progress(), false);
  conn_.drop(graceful);
  resend_unproven("was replaced");
}

void CorvaneClient::abort_connection(const std::string& cause) {
  if (!conn_.is_open()) return;
  prove(conn_.progress(), false);
  conn_.abort();
  resend_unproven("was given up (" + cause + ")");
}

void CorvaneClient::close() {
  sum_up_drops(true);
  unproven_at_close_ = 0;
  if (!conn_.is_open()) return;
  TcpProgress last;
  const PeerState state = conn_.finish(options_.close_wait, options_.deadline, &last);
  prove(last, state == PeerState::kClosed);
  unproven_at_close_ = unproven_.size();
  forget_connection();
}

CorvaneClient::Outcome CorvaneClient::write_record(const CorvaneEvent& event, std::string& cause) {
  CorvanePacket packet;
  try {
    packet = event.serialize();
  } catch (const EventEncodingError& e) {
    cause = e.what();
    return Outcome::kEncodingError;
  }
  if (!conn_.is_open() && !connect(cause)) return Outcome::kFailed;
  // A stalled connection is only looked at: its wait was spent when the stall began.
  const auto timeout = stalled_ ? Clock::duration::zero() : Clock::duration(options_.send_timeout);
  switch (conn_.write(packet.data(), static_cast<int>(packet.size()), timeout, options_.deadline,
                      cause)) {
    case TlsConnection::WriteResult::kWritten:
      if (stalled_ && options_.logger) {
        options_.logger->info("Alert receiver {} reads again", endpoint());
      }
      stalled_ = false;
      return Outcome::kWritten;
    case TlsConnection::WriteResult::kBlocked:
      // The receiver stopped reading. Its buffer holds records it may still read; a new
      // connection would put newer records beside them, read in an order nobody can
      // tell. The connection stays until the receiver reads again, resets or closes.
      if (!stalled_ && options_.logger) {
        options_.logger->error(
            "Alert delivery to {} stalled: {}; the receiver reads nothing, alerts wait in the "
            "spool until it reads again or ends the connection",
            endpoint(), cause);
      }
      if (!stalled_) stalled_since_ = Clock::now();
      stalled_ = true;
      if (Clock::now() - stalled_since_ < options_.stall_limit) return Outcome::kStalled;
      cause = "stalled for " + seconds_text(Clock::now() - stalled_since_);
      abort_connection(cause);
      return Outcome::kFailed;
    case TlsConnection::WriteResult::kFailed:
      // The reset stops the kernel from sending what it still queues for a connection
      // given up. What the receiver's kernel already holds its application may still
      // read (Linux hands it out before the reset), so those can come twice.
      abort_connection(cause);
      break;
    case TlsConnection::WriteResult::kReset:
      // A reset connection threw away what the receiver had not read.
      prove(conn_.progress(), false);
      conn_.drop(false);
      resend_unproven("reset the connection");
      break;
  }
  return Outcome::kFailed;
}

void CorvaneClient::check_peer(bool before_write) {
  if (!conn_.is_open()) return;
  auto now = Clock::now();
  Clock::duration wait{0};
  if (before_write) {
    if (connection_records_ == 1 && now < first_record_at_ + kFirstRecordWait) {
      wait = first_record_at_ + kFirstRecordWait - now;
    } else if (now - last_check_ < kQuietBeforeCheck) {
      return;
    }
  }
  const PeerState state = conn_.look(wait);
  last_check_ = Clock::now();
  prove(conn_.progress(), state == PeerState::kClosed);
  if (state == PeerState::kOpen) return;
  conn_.drop(false);
  resend_unproven(state == PeerState::kReset ? "reset the connection" : "closed the connection");
}

void CorvaneClient::note_written(std::string_view key, const CorvaneEvent& event,
                                 Clock::time_point at) {
  if (drop_run_.count() > 0) sum_up_drops(true);  // a record written ends the run of drops
  if (++connection_records_ == 1) first_record_at_ = at;
  if (options_.spool_max == 0) return;  // nowhere to write them again from
  // Unknown counts leave the record unproven until the connection ends.
  const TcpProgress p = conn_.progress();
  if (p.known) largest_window_ = std::max(largest_window_, p.window);
  unproven_.push_back(Written{PendingEvent{std::string(key), event},
                              p.known ? p.written : std::numeric_limits<std::uint64_t>::max()});
}

std::size_t CorvaneClient::requeue_unproven() {
  const std::size_t count = unproven_.size();
  while (!unproven_.empty()) {
    spool_.push_front(Spooled{std::move(unproven_.back().pending), false});
    unproven_.pop_back();
  }
  while (spool_.size() > options_.spool_max) drop_oldest();
  return count;
}

bool CorvaneClient::note_drop(const RepeatKind& kind) {
  const bool shown = drop_run_.note(kind);
  if (!shown) sum_up_drops(false);
  return shown && options_.logger;
}

void CorvaneClient::sum_up_drops(bool run_ended) {
  const std::size_t dropped = drop_run_.count();
  for (const RepeatSummary& s : drop_run_.due(run_ended)) {
    if (options_.logger) {
      options_.logger->log(s.level, "{}; {} dropped since the last delivery", s.line,
                           count_text(dropped));
    }
  }
}

void CorvaneClient::drop_oldest() {
  const PendingEvent& old = spool_.front().pending;
  ++dropped_;
  if (note_drop(kSpoolDrop)) {
    options_.logger->error(
        "Alert spool full ({} events): dropped the oldest, {} rc={} hostname={} object={}; {} "
        "dropped so far",
        options_.spool_max, old.key.empty() ? std::string("(no rule)") : old.key, old.event.rc(),
        old.event.hostname(), old.event.objectname(), dropped_);
  }
  spool_.pop_front();
}

void CorvaneClient::spool_back(std::string_view key, const CorvaneEvent& event) {
  // Makes room before adding, so the new event is always kept. Needs spool_max above 0; otherwise
  // drop_oldest() would read an empty spool.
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
  static const std::string line = std::string(kCorvaneSendFailed) + "\n";
  std::fwrite(line.data(), 1, line.size(), error_stream_);
  std::fflush(error_stream_);
}

void CorvaneClient::report_encoding_error(std::string_view key, const std::string& cause) {
  print_failure();
  if (options_.logger) {
    options_.logger->error("Alert delivery to {}: {} cannot be encoded ({}); dropped", endpoint(),
                           rule_text(key), cause);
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
    const bool had_connection = conn_.is_open();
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
      case Outcome::kStalled:
        for (Spooled& s : spool_) report(s);
        retry_at_ = Clock::now() + kProofInterval;
        return;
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
    case Outcome::kStalled:
    case Outcome::kFailed:
      print_failure();
      if (note_drop(kUnspooledDrop)) {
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
    const bool had_connection = conn_.is_open();
    std::string cause;
    switch (write_record(event, cause)) {
      case Outcome::kWritten: note_written(key, event, Clock::now()); return;
      case Outcome::kEncodingError: report_encoding_error(key, cause); return;
      case Outcome::kStalled:
        spool_back(key, event);
        report(spool_.back());
        retry_at_ = Clock::now() + kProofInterval;
        return;
      case Outcome::kFailed: break;
    }
    if (had_connection) log_replacing(cause);
    // Unproven records of the connection that ended may have gone ahead into the spool.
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
  // Walked backwards so that push_front leaves the events in their given order. If the spool
  // overflows, these are the first to be dropped: with room for 3, adding A, B before X, Y loses
  // A.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    spool_.push_front(Spooled{std::move(*it), false});
  }
  while (spool_.size() > options_.spool_max) drop_oldest();
  if (!retry_at_ || Clock::now() >= *retry_at_) deliver_spool(false);
}

void CorvaneClient::run_due() {
  sum_up_drops(false);
  const auto now = Clock::now();
  if (!unproven_.empty() && conn_.is_open() && now >= last_check_ + kProofInterval) {
    check_peer(false);
  }
  if (!spool_.empty() && (!retry_at_ || now >= *retry_at_)) deliver_spool(false);
}

std::optional<Clock::time_point> CorvaneClient::next_due() const {
  std::optional<Clock::time_point> due;
  if (!spool_.empty()) due = retry_at_ ? *retry_at_ : Clock::now();
  if (!unproven_.empty() && conn_.is_open()) {
    const auto confirm = last_check_ + kProofInterval;
    due = due ? std::min(*due, confirm) : confirm;
  }
  return due;
}

void CorvaneClient::retry_now() {
  // Only moves the due time; run_due() or the next send makes the attempt. backoff_ stays, so
  // another failure waits as long as it would have anyway.
  if (retry_at_) retry_at_ = Clock::now();
}

std::vector<PendingEvent> CorvaneClient::take_spooled() {
  sum_up_drops(true);
  std::vector<PendingEvent> events;
  events.reserve(spool_.size());
  for (Spooled& s : spool_) events.push_back(std::move(s.pending));
  spool_.clear();
  retry_at_.reset();
  backoff_ = options_.retry_first;
  return events;
}

}  // namespace rookwatchd
