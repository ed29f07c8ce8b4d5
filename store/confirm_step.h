#pragma once
// Confirmed changes of state: a state other than the stored one is taken only once `confirm`
// consecutive observations give it. The count between observations is a pending record of its
// own in the state store, "pending:{rest}" beside the state record "{kind}:{rest}", so that a
// restarted tracker, or another member of a group, goes on counting. confirm_step is the pure
// decision of one observation; the tracker (StateTracker::observe_confirmed) reads and writes
// the records around it. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace zelkor {

// A state seen but not yet taken: by how many consecutive observations, of how many needed.
struct PendingState {
  Value state;
  int seen = 0;
  int of = 0;

  bool operator==(const PendingState&) const = default;
};

// What one observation does.
struct ConfirmStep {
  bool take = false;                    // the observed state becomes the stored one
  std::optional<PendingState> pending;  // the pending record afterwards; none: removed
};

// One observation of `observed` against the `stored` state (null: no record yet, a first sight,
// taken at once), with the pending record read before it, needing `confirm` consecutive
// observations of a new state (1 or less: every change at once). The stored state clears the
// count; another new state than the pending one starts it again at 1.
ConfirmStep confirm_step(const Value* stored, const Value& observed,
                         const std::optional<PendingState>& pending, int confirm);

// The name of the pending record of a state record: "endpoint:web" -> "pending:web" (a name
// without ":" keeps it whole: "pending:web").
std::string pending_name(std::string_view objid);

// The pending record as stored ({"state", "seen", "of"}), and read back: nothing for a value
// that is no such record (a stored count the tracker cannot use counts as none).
Value pending_record(const PendingState& pending);
std::optional<PendingState> read_pending(const Value& record);

}  // namespace zelkor
