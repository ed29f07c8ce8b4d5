#pragma once
// The alert dispatcher: takes each (work item, check result) pair from alert_queue, logs it and
// sends it as one BrelvanEvent through the one BrelvanClient that this thread owns, in queue
// order. A failed delivery is the client's to report; without an outbox (alerting/outbox) the
// event is then lost, with one it is kept (AlertOutbox, in the state store) and sent again
// before any newer event. An entry that cannot become an event is logged at WARNING and
// dropped, and the thread goes on. Ends at its next take after the exit
// flag is set (an entry taken then is not sent). Runs on its own thread; touches no shared state
// but its queue, the exit flag and the logger.

#include <optional>

#include "daemon/run_state.h"
#include "report/brelvan.h"
#include "settings/settings.h"

namespace zelkor {

// The client options the daemon gives: host, port, certificate, key and the optional CA file.
BrelvanClientOptions alert_client_options(const AlertSettings& settings);

// Builds the TLS context once to prove the files usable; ConfigError naming the setting
// (alerting/ssl_cert, alerting/ssl_key or alerting/ssl_cacert) and the file otherwise.
// Called by main before any thread starts; the alert server is not contacted.
void check_alert_settings(const AlertSettings& settings);

// The event for one entry: flags 1, the result's rc, its request's alert_hostname, its endpoint
// URL (without its password) and the result's rc_text. MissingEntry when the request has no
// alert_hostname or endpoint, InvalidArgument when one is of the wrong kind.
BrelvanEvent build_alert_event(const ResultEntry& entry, std::shared_ptr<Clock> clock = nullptr);

// What the alert dispatcher uses.
struct AlertThread {
  ThreadBasics basics;
  BlockingQueue<ResultEntry>* alert_queue = nullptr;
  std::optional<AlertSettings> alerting;
  std::optional<StoreSettings> state_store;  // where the outbox keeps its list
};

// The thread body; returns when it notices the exit flag.
void alert_thread(const AlertThread& a);

}  // namespace zelkor
