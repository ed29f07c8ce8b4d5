#pragma once
// What the alert path knows of an endpoint beside its latest result, for the admin server's page
// and API and for zelkorctl status: why its alerts are held, and a change of status still waiting
// to be confirmed. Plain values; whoever keeps them answers for its own locking.

#include <optional>
#include <string>

namespace zelkor {

struct AlertHold {
  std::string by;               // "silence", "maintenance" or "dependency"
  std::string reason;           // the silence's id and reason, the window, or the parent's name
  std::optional<double> until;  // wall seconds, when the end is known
};

struct PendingChange {
  int rc = 0;    // the status seen but not yet confirmed
  int seen = 0;  // consecutive results that gave it
  int of = 0;    // results needed to confirm it
};

struct EndpointNotes {
  std::optional<AlertHold> held;
  std::optional<PendingChange> pending;
};

}  // namespace zelkor
