#pragma once
// The alert dispatcher: takes each (work item, check result) pair from alert_queue, logs it and
// sends it as one BrelvanEvent through the one BrelvanClient that this thread owns, in queue
// order. A failed delivery is the client's to report; without an outbox (alerting/outbox) the
// event is then lost, with one it is kept (AlertOutbox, in the state store) and sent again
// before any newer event. An entry that cannot become an event is logged at WARNING and
// dropped, and the thread goes on. Once the exit flag is set it still handles what is queued
// (the entry taken with the flag too) and, given the workers' items, what the checks still
// running queue, for at most its stop limit; what is left then is kept in the outbox, or
// counted as lost in one WARNING without one. Runs on its own thread; touches no shared state
// but its queue, the items in progress, the exit flag and the logger.

#include <chrono>
#include <functional>
#include <optional>

#include "common/clock.h"
#include "daemon/run_state.h"
#include "report/brelvan.h"
#include "settings/settings.h"

namespace zelkor {

// How long the orderly stop may spend on the alerts still to send, in real time (the client's
// own limits are real time too): each delivery within its own limits, all of them within this.
inline constexpr Seconds ALERT_STOP_LIMIT{10};
// The take of the stop while checks still run: short, so the stop ends soon after they do.
inline constexpr std::chrono::milliseconds ALERT_STOP_TAKE{100};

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
  // The items the check workers run: at the stop the alerts of those still running are waited
  // for (within the stop limit). Null: the stop handles what is queued when it begins.
  const ItemsInProgress* in_progress = nullptr;
  Seconds stop_limit = ALERT_STOP_LIMIT;  // tests shorten it
  // Called once the outbox has taken what an earlier run announced and did not deliver (moved
  // to its list before any worker announces anew); null: nobody waits.
  std::function<void()> outbox_ready;
};

// The thread body; returns once, after the exit flag, the stop has handled what it could.
void alert_thread(const AlertThread& a);

}  // namespace zelkor
