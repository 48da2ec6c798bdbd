// The alert loop: turns each pair on alert_queue into one event (flags 1) for the alert
// client, which spools what it cannot deliver yet. Runs on the alert thread only.
//
// The loop outlives the exit bit: workers still finishing keep queuing alerts. Once the
// drain bit is set it delivers everything queued and spooled, until the stop deadline
// less kShutdownReserve; what is still undelivered then goes to the outbox in the state
// store (outbox.h), which the next start sends before anything else; then the TLS
// connection is closed so that every written record reaches the receiver. A Config whose
// exit bit comes without a stop deadline (nobody runs the orderly stop) drains on its
// own, within kShutdownGraceSecs of the exit bit.
#pragma once

#include <chrono>
#include <optional>

#include "corvane/corvane_client.h"
#include "runtime/context.h"

namespace rookwatchd {

// Time the stop keeps for what follows the delivery (outbox, close, the other threads).
inline constexpr std::chrono::seconds kShutdownReserve{2};

// The event for a pair: the rc_text fix-up, then host, object and message that are not
// text go out as the text a template gives them with no format. A record whose rc is
// not a whole number makes no event: an error line names the rule key.
std::optional<CorvaneEvent> alert_event(Config& config, ResultPair& pair);

// alert_event, the "Sending alert" line and the event handed to the client; false when
// the pair made no event (counted as dropped).
bool send_alert(Config& config, CorvaneClient& client, ResultPair& pair);

// The client options the daemon's alerting section gives (port 5011, no CA file,
// spool_max or kCorvaneSpoolMaxDefault).
CorvaneClientOptions alert_client_options(const Value& alerting);

// A service thread's body (runtime/loop.h gives the loop convention); lets no
// exception escape.
// Sends the results on alert_queue to the alert receiver.
void alert_thread(Config& config);

}  // namespace rookwatchd
