// The alert loop's work on one pair: the rc_text fix-up, the "Sending alert" line and
// one event (flags 1) handed to the client. Runs on the alert thread only.
#pragma once

#include "corvane/corvane_client.h"
#include "rookwatchd/context.h"

namespace rookwatchd {

// Host, object and message that are not text go out as the text a template gives them
// with no format. A record whose rc is not a whole number is not sent: an error line
// names the rule key.
void send_alert(Config& config, CorvaneClient& client, ResultPair& pair);

// The client options the daemon's alerting section gives (port 5011, no CA file).
CorvaneClientOptions alert_client_options(const Value& alerting);

}  // namespace rookwatchd
