#pragma once
// The alert dispatcher: takes each (work item, check result) pair from alert_queue, logs it and
// sends it as one BrelvanEvent through the one BrelvanClient that this thread owns, in queue
// order. A failed delivery is the client's to report; without an outbox (alerting/outbox) the
// event is then lost, with one it is kept (AlertOutbox, in the state store) and sent again
// before any newer event. An entry that cannot become an event is logged at WARNING and
// dropped, and the thread goes on. Ends at its next take after the exit
// flag is set (an entry taken then is not sent). Runs on its own thread; touches no shared state
// but the queue, the flags and the logger.

#include "daemon/config.h"
#include "report/brelvan.h"
#include "settings/settings.h"

namespace zelkor {

// The client options the daemon gives: host, port, certificate, key and the optional CA file.
BrelvanClientOptions alert_client_options(const AlertSettings& settings);

// Builds the TLS context once to prove the files usable; ConfigError naming the setting
// (alerting/ssl_cert, alerting/ssl_key or alerting/ssl_cacert) and the file otherwise.
// Called by main before any thread starts; the alert server is not contacted.
void check_alert_settings(const AlertSettings& settings);

// The event for one entry: flags 1, the result's rc, its request's alert_hostname, the endpoint
// record's endpoint (without its password, as redact_url writes it) and the result's rc_text.
// MissingEntry or InvalidArgument when one is absent or of the wrong kind.
BrelvanEvent build_alert_event(const ResultEntry& entry, std::shared_ptr<Clock> clock = nullptr);

// The thread body; returns when it notices the exit flag.
void alert_thread(Config& config);

}  // namespace zelkor
