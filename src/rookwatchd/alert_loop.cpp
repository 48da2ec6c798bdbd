/*
 * Sends the alerts that wait on the alert queue. alert_thread builds one client from the alerting
 * section and keeps it for the life of the loop, which hands each pair to send_alert. That
 * function first repairs rc_text in the pair itself, then drops a record without a usable rc, and
 * only then builds the event.
 */
#include "rookwatchd/alert_loop.h"

#include <cmath>
#include <optional>
#include <string>

#include "common/json_text.h"
#include "common/numbers.h"
#include "common/logging.h"
#include "rookwatchd/format_template.h"
#include "rookwatchd/loop.h"
#include "rookwatchd/thread_entry.h"
#include "rookwatchd/threads.h"

namespace rookwatchd {
namespace {

// A missing member gives the same text as a null one, so an incomplete record still fills the
// event's fields.
std::string text_field(const Value& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end()) return render_default(Value());
  return it->is_string() ? it->get<std::string>() : render_default(*it);
}

}  // namespace

// at throws on a missing member, so the section must have passed validate_config, which requires
// these three as text.
CorvaneClientOptions alert_client_options(const Value& alerting) {
  CorvaneClientOptions options;
  options.host = alerting.at("host").get<std::string>();
  options.port = CORVANE_PORT;
  options.cert = alerting.at("ssl_cert").get<std::string>();
  options.key = alerting.at("ssl_key").get<std::string>();
  return options;
}

void send_alert(Config& config, CorvaneClient& client, ResultPair& pair) {
  Value& record = pair.result;
  if (const auto it = record.find("rc_text"); it != record.end() && it->is_array()) {
    config.logger->info("Fixing-up  rc_text (tuple)");
    if (!it->empty()) {
      // ["a","b"] becomes "a"; an empty array stays as it is and goes out as render_default writes
      // it.
      Value first = it->front();
      *it = std::move(first);
    }
  }
  const Value rc_value = record.value("rc", Value());
  const auto rc = whole_number(rc_value);
  if (!rc) {
    config.logger->error("Alert for rule {} dropped: rc {} is not a whole number", pair.item.name,
                         to_json_text(rc_value));
    return;
  }
  const std::string hostname = text_field(record, "alert_hostname");
  const std::string object = text_field(record, "alert_object");
  const std::string message = text_field(record, "rc_text");
  config.logger->info("Sending alert: {} rc={} hostname={} object={} ({})", pair.item.name, *rc,
                      hostname, object, message);
  CorvaneEventOptions event;
  event.flags = 1;
  event.rc = *rc;
  event.hostname = hostname;
  event.object = object;
  event.data = message;
  client.send_event(CorvaneEvent(event));
}

void alert_thread(Config& config) {
  guarded_thread(config, "Alert thread", [&] {
    config.logger->info("[tid={}] Alert thread started", current_thread_id());
    // Built inside the guarded body, so an exception from the set-up reaches guarded_thread too.
    CorvaneClient client(alert_client_options(config.daemon_config.at("alerting")));
    run_queue_loop(
        config, config.alert_queue, false,
        [&](ResultPair& pair) { send_alert(config, client, pair); }, [] {});
  });
}

}  // namespace rookwatchd
