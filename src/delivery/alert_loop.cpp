#include "delivery/alert_loop.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/py_text.h"
#include "delivery/alertmanager.h"
#include "delivery/outbox.h"
#include "runtime/thread_entry.h"

namespace rookwatchd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the exit bit the loop looks at the flags this often, so the drain bit never
// waits behind a back-off or an idle take.
constexpr milliseconds kStoppingSlice{250};
// How long the loop waits after the exit bit for the stop deadline that an orderly stop
// sets with it, before it decides nobody will drain it.
constexpr milliseconds kDeadlineGrace{1000};
// What the connection's close may still use of the stop.
constexpr milliseconds kCloseReserve{500};

// An absent field reads "None", as the record's get() gives it.
std::string text_field(const Value& record, const char* name) {
  return render_default_field(record, name, "None");
}

std::string events_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " alert" : " alerts");
}

class AlertLoop {
 public:
  explicit AlertLoop(Config& config) : config_(config), client_(options(config)) {}

  void run() {
    send_outbox_first();
    deliver_until_drain();
    drain();
    finish();
  }

 private:
  CorvaneClientOptions options(Config& config) {
    CorvaneClientOptions o = alert_client_options(config.daemon_config.at("alerting"));
    o.logger = config.logger;
    o.deadline = [this] { return wait_limit(); };
    return o;
  }

  // The stop as this loop sees it: the daemon's deadline, or its own when it stops
  // without one.
  Clock::time_point stop() const { return std::min(config_.stop_deadline(), own_stop_); }

  // No wait of the client outlasts the delivery's share of the stop.
  Clock::time_point wait_limit() const {
    const Clock::time_point end = stop();
    if (end == Clock::time_point::max()) return end;
    return end - (closing_ ? Clock::duration(kCloseReserve) : Clock::duration(kShutdownReserve));
  }

  void send_outbox_first() {
    if (!config_.state_store) return;
    const std::string key = outbox_key(*config_.state_store);
    std::vector<PendingEvent> events;
    std::vector<std::string> problems;
    try {
      events = Outbox(*config_.state_store).take(&problems);
    } catch (const Error& e) {
      config_.logger->error(
          "Cannot read the alert outbox {}: {}; its alerts wait for a later start", key, e.what());
      return;
    }
    for (const std::string& p : problems) {
      config_.logger->error("Alert outbox {}: {} is not an alert; skipped", key, p);
    }
    if (events.empty()) return;
    config_.logger->info("Alert outbox {}: sending {} from the last run first", key,
                         events_text(events.size()));
    handed_ += events.size();
    client_.send_first(std::move(events));
    count_delivery();
  }

  // Takes one pair (waiting at most `wait`) and sends it; then whatever the client has
  // come due.
  void step(Clock::duration wait) {
    if (const auto due = client_.next_due()) {
      wait =
          std::min(wait, std::max<Clock::duration>(*due - Clock::now(), Clock::duration::zero()));
    }
    auto item = config_.alert_queue.take(std::chrono::ceil<milliseconds>(wait));
    if (item) {
      handed_ += send_alert(config_, client_, *item) ? 1 : 0;
      config_.alert_queue.task_done();
    }
    client_.run_due();
    count_delivery();
  }

  // The client counts what it spools and drops; what it no longer holds and did not drop
  // was written. A written record the receiver reset goes back to the spool, so "sent"
  // only ever takes the highest count seen.
  void count_delivery() {
    const std::size_t dropped = client_.dropped();
    config_.metrics.alerts_dropped.inc(static_cast<double>(dropped - dropped_seen_));
    dropped_seen_ = dropped;
    const std::size_t resent = client_.resent();
    config_.metrics.alerts_resent.inc(static_cast<double>(resent - resent_seen_));
    resent_seen_ = resent;
    const std::size_t spooled = client_.spooled();
    const std::size_t held = spooled + dropped;
    const std::size_t sent = handed_ > held ? handed_ - held : 0;
    const bool delivered = sent > sent_seen_;
    if (delivered) {
      config_.metrics.alerts_sent.inc(static_cast<double>(sent - sent_seen_));
      sent_seen_ = sent;
    }
    config_.metrics.alert_spool(wall_seconds(), spooled, delivered);
  }

  void deliver_until_drain() {
    std::optional<Clock::time_point> exit_seen;
    while (!config_.drain_requested()) {
      if (config_.exit_requested()) {
        const auto now = Clock::now();
        if (!exit_seen) exit_seen = now;
        if (config_.stop_deadline() == Clock::time_point::max() &&
            now - *exit_seen >= kDeadlineGrace) {
          own_stop_ = *exit_seen + std::chrono::seconds(kShutdownGraceSecs);
          config_.logger->debug("Alert thread: the exit bit came without a stop; draining now");
          return;
        }
      }
      step(exit_seen ? Clock::duration(kStoppingSlice)
                     : Clock::duration(std::chrono::seconds(kQueueTakeTimeoutSecs)));
    }
  }

  // Every producer has ended: deliver what is queued and spooled while the stop allows.
  void drain() {
    client_.retry_now();
    for (;;) {
      const auto limit = wait_limit();
      if (Clock::now() >= limit) break;
      while (Clock::now() < limit) {
        auto item = config_.alert_queue.take(milliseconds(0));
        if (!item) break;
        handed_ += send_alert(config_, client_, *item) ? 1 : 0;
        config_.alert_queue.task_done();
      }
      client_.run_due();
      count_delivery();
      if (client_.spooled() == 0 && config_.alert_queue.size() == 0) break;
      step(std::min<Clock::duration>(kStoppingSlice, limit - Clock::now()));
    }
  }

  void finish() {
    closing_ = true;
    client_.close();
    count_delivery();
    std::vector<PendingEvent> left = client_.take_spooled();
    while (auto item = config_.alert_queue.take(milliseconds(0))) {
      if (auto event = alert_event(config_, *item)) {
        left.push_back(PendingEvent{item->item.name, std::move(*event)});
      }
      config_.alert_queue.task_done();
    }
    if (left.empty()) return;
    if (!config_.state_store) {
      config_.metrics.alerts_dropped.inc(static_cast<double>(left.size()));
      config_.logger->error("{} undelivered at the stop and lost: no state store for the outbox",
                            events_text(left.size()));
      return;
    }
    Outbox outbox(*config_.state_store);
    try {
      outbox.save(left);
    } catch (const Error& e) {
      config_.metrics.alerts_dropped.inc(static_cast<double>(left.size()));
      config_.logger->error("{} undelivered at the stop and lost: cannot write the outbox {}: {}",
                            events_text(left.size()), outbox.key(), e.what());
      return;
    }
    config_.metrics.alerts_spooled.inc(static_cast<double>(left.size()));
    config_.logger->info("{} undelivered at the stop kept in the outbox {} for the next start",
                         events_text(left.size()), outbox.key());
    if (const std::size_t unproven = client_.unproven_at_close(); unproven > 0) {
      config_.logger->info(
          "Of those, {} written but not proven read by the receiver: it may see them twice",
          events_text(unproven));
    }
  }

  Config& config_;
  std::size_t handed_ = 0;  // events given to the client
  std::size_t dropped_seen_ = 0;
  std::size_t resent_seen_ = 0;
  std::size_t sent_seen_ = 0;
  Clock::time_point own_stop_ = Clock::time_point::max();
  bool closing_ = false;
  CorvaneClient client_;
};

// The member `name` of the object `record`, or null.
Value* find_member(Value& record, std::string_view name) {
  auto& members = record.get_ref<Value::object_t&>();
  const auto it = std::find_if(members.begin(), members.end(),
                               [name](const auto& member) { return member.first == name; });
  return it == members.end() ? nullptr : &it->second;
}

}  // namespace

CorvaneClientOptions alert_client_options(const Value& alerting) {
  CorvaneClientOptions options;
  options.host = alerting.at("host").get<std::string>();
  options.port = kCorvanePort;
  options.cert = alerting.at("ssl_cert").get<std::string>();
  options.key = alerting.at("ssl_key").get<std::string>();
  if (const auto it = alerting.find("spool_max"); it != alerting.end() && it->is_number()) {
    options.spool_max = static_cast<std::size_t>(std::max(0.0, it->get<double>()));
  }
  return options;
}

std::optional<CorvaneEvent> alert_event(Config& config, ResultPair& pair) {
  Value& record = pair.result;
  // Through the member and its array themselves, not a json iterator: the value is
  // replaced by its own first element, which must be moved out before.
  if (Value* rc_text = record.is_object() ? find_member(record, "rc_text") : nullptr;
      rc_text != nullptr && rc_text->is_array()) {
    config.logger->info("Fixing-up  rc_text (tuple)");
    auto& items = rc_text->get_ref<Value::array_t&>();
    if (!items.empty()) {
      Value first = std::move(items.front());
      *rc_text = std::move(first);
    }
  }
  const Value rc_value = record.value("rc", Value());
  const auto rc = whole_number(rc_value);
  if (!rc) {
    config.logger->error("Alert for rule {} dropped: rc {} is not a whole number", pair.item.name,
                         to_json_text(rc_value));
    return std::nullopt;
  }
  CorvaneEventOptions event;
  event.flags = 1;
  event.rc = *rc;
  event.hostname = text_field(record, "alert_hostname");
  event.object = text_field(record, "alert_object");
  event.data = text_field(record, "rc_text");
  return CorvaneEvent(event);
}

bool send_alert(Config& config, CorvaneClient& client, ResultPair& pair) {
  config.metrics.alert_taken(wall_seconds());
  const std::optional<CorvaneEvent> event = alert_event(config, pair);
  if (!event) {
    config.metrics.alerts_dropped.inc();
    return false;
  }
  const Value& record = pair.result;
  config.logger->info("Sending alert: {} rc={} hostname={} object={} ({})", pair.item.name,
                      event->rc(), text_field(record, "alert_hostname"),
                      text_field(record, "alert_object"), text_field(record, "rc_text"));
  if (config.alertmanager_enabled()) {
    std::optional<std::string> link;
    if (config.links.enabled()) {
      // An alert of the expiry has no run behind it: the window its rule searches now.
      link = pair.item.window
                 ? config.links.link(pair.item.name, pair.item.config(), record, *pair.item.window,
                                     config.logger)
                 : config.links.link_at(pair.item.name, pair.item.config(), record,
                                        std::chrono::system_clock::now(), config.logger);
    }
    config.alertmanager_queue.put(alertmanager_alerts(
        pair, event->rc(), std::chrono::system_clock::from_time_t(event->timestamp()),
        std::chrono::system_clock::now(), link));
  }
  client.send_event(*event, pair.item.name);
  return true;
}

void alert_thread(Config& config) {
  guarded_thread(config, "Alert thread", [&] {
    config.logger->info("[tid={}] Alert thread started", current_thread_id());
    AlertLoop(config).run();
  });
  config.set_alerts_done();
}

}  // namespace rookwatchd
