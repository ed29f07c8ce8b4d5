#pragma once
// StateTracker: one state record per object id in a store (by default its own DictionaryStore),
// telling its caller whether an observation is a change of state. Record fields, in order:
// id (byte string), track_start, last_change, last_touched (wall seconds), state, data.
// Each operation is a short sequence of store calls, not atomic against other trackers on the
// same key space, except that observe creates a record only where none is. Misuse raises
// InvalidArgument; store failures pass through, and a write the store did not take raises
// RedisError. One thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/value.h"
#include "store/confirm_step.h"
#include "store/store.h"

namespace zelkor {

// What one observation of an object turned out to be.
enum class Observation { first_sight, changed, unchanged };

// How observe_confirmed takes a new state.
struct Confirmation {
  int confirm = 1;                   // consecutive observations that take a new state
  std::chrono::milliseconds keep{};  // the life of a pending count from its latest observation
};

// What observe_confirmed found: the observation as observe would call it (a state not yet taken
// is `unchanged`), the stored state afterwards, and the count of a state not yet taken.
struct ConfirmedObservation {
  Observation seen = Observation::unchanged;
  Value state;
  std::optional<PendingState> pending;
};

struct StateTrackerOptions {
  std::shared_ptr<Store> state_backend;  // null: a new DictionaryStore of its own
  std::shared_ptr<Clock> clock;          // null: the system clock
};

class StateTracker {
 public:
  explicit StateTracker(StateTrackerOptions opts = {});

  // The back end's answer, unchanged: non-zero when the id is tracked.
  std::int64_t exists(std::string_view objid);
  // A new record; "That object id is already being tracked" when there is one.
  // Without data its field is null. (Overloads rather than an optional, which would copy a
  // whole check result on every call.)
  void add(std::string_view objid, const Value& state = nullptr) { _add(objid, state, nullptr); }
  void add(std::string_view objid, const Value& state, const Value& data) {
    _add(objid, state, &data);
  }
  // Touches the record; on a different state moves last_change and state, and data when given.
  // True when the state changed.
  bool update(std::string_view objid, const Value& state = nullptr) {
    return _update(objid, state, nullptr);
  }
  bool update(std::string_view objid, const Value& state, const Value& data) {
    return _update(objid, state, &data);
  }
  // One observation in two store calls (get_but, then set_new or set_with), for callers that see
  // each object again and again: a new record as `add` writes it, created only where none is (so of
  // two trackers racing on a new id, one gets "That object id is already being tracked"), or
  // the stored one updated as `update` with data does. A malformed record raises "That object
  // id is not being tracked", as `update` does. `last_change`, when given, receives the
  // record's last_change after the observation.
  Observation observe(std::string_view objid, const Value& state, const Value& data,
                      double* last_change = nullptr);
  // The same, with the data made only when the record takes it (a new record or a change of
  // state), for callers whose data is costly to build.
  // `before_change`, when given, is called once the observation is known to be a first sight
  // or a change and before the record that tells of it is written: what announces the change
  // elsewhere is then never later than the record. Whatever it raises ends the observation
  // with nothing written.
  Observation observe(std::string_view objid, const Value& state,
                      const std::function<Value()>& data, double* last_change = nullptr,
                      const std::function<void()>& before_change = {});
  // observe, but a state other than the stored one is taken only once `rule.confirm`
  // consecutive observations give it (confirm_step); until then the record is touched with the
  // stored state and the count is kept in the record pending_name(objid), expiring `rule.keep`
  // after it was last written, and removed once the stored state is observed or the new one
  // taken. A first sight is taken at once. A pending record that cannot be read counts as none.
  // Three or four store calls where a count is pending, or was; otherwise one more than observe.
  // Once a new state is taken, a failure to remove its count is not raised: the change is
  // stored, and the next observation clears the count anyway. `before_change` as for observe.
  ConfirmedObservation observe_confirmed(std::string_view objid, const Value& state,
                                         const std::function<Value()>& data,
                                         const Confirmation& rule, double* last_change = nullptr,
                                         const std::function<void()>& before_change = {});
  // The state the record held before the last observe (null after a first sight): the status
  // that was announced last, for whoever holds back the announcement of this change.
  const Value& previous_state() const { return previous_; }
  Value current_state(std::string_view objid);
  // Time since last_change / last_touched.
  Seconds current_duration(std::string_view objid);
  Seconds last_touched_duration(std::string_view objid);
  // Replaces data; the times stay.
  void set_data(std::string_view objid, const Value& data);
  Value get_data(std::string_view objid);
  void remove(std::string_view objid);

  Store& impl() { return *impl_; }

 private:
  void _add(std::string_view objid, const Value& state, const Value* data);
  // The first sight of observe: the record created only where none is, `before_change` called
  // just before.
  void _create(std::string_view objid, const Value& state, const std::function<Value()>& data,
               double* last_change, const std::function<void()>& before_change = {});
  bool _update(std::string_view objid, const Value& state, const Value* data);
  // What both observes do first: the stored record without its data (which is only carried
  // through or replaced, so it stays in its stored bytes), checked; none where there is none.
  // Forgets the previous state.
  std::optional<PartlyDecoded> _load_observed(std::string_view objid);
  // And last: the record touched with `state` and written, `before_change` called just before
  // the write of a change. True when the state changed.
  bool _take(std::string_view objid, PartlyDecoded& rec, const Value& state,
             const std::function<Value()>& data, double* last_change,
             const std::function<void()>& before_change);
  void _require_tracked(std::string_view objid);
  // The stored record, checked for its fields; a vanished or malformed one counts as untracked.
  Value _load(std::string_view objid);
  static Value _checked(std::optional<Value> rec);
  Value _new_record(std::string_view objid, const Value& state, const Value* data) const;
  // Moves last_touched; on a different state also last_change, state and data (when given).
  // True when the state changed.
  bool _touch(Value& rec, const Value& state, const Value* data) const;
  // Moves last_touched; on a different state also last_change, state and, when `data` is
  // given, the data it makes then.
  bool _touch(Value& rec, const Value& state, const std::function<Value()>& data) const;
  // Writes the record; a write the store did not take raises RedisError.
  void _store(std::string_view objid, const Value& rec);
  void _store(std::string_view objid, const PartlyDecoded& rec);  // its kept data as it came

  std::shared_ptr<Store> impl_;
  std::shared_ptr<Clock> clock_;
  Value previous_;
};

}  // namespace zelkor
