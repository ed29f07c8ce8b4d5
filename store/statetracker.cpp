/*
 * Runs each operation as a read of the record, a check of its shape, a change in memory and a
 * write of the whole record. Both observe forms start in _load_observed, branch to _create when
 * nothing is stored and otherwise finish in _take; update and set_data use _load and _store
 * instead. On the observe path the data member may travel as undecoded bytes, which have to be
 * dropped once new data is set. previous_ carries over from one observe to the next, so a caller
 * reads it before observing another object.
 */
#include "store/statetracker.h"

#include <optional>

#include "common/errors.h"
#include "store/store_dictionary.h"

namespace zelkor {

namespace {
constexpr const char* NOT_TRACKED = "That object id is not being tracked";
constexpr const char* ALREADY_TRACKED = "That object id is already being tracked";
constexpr const char* NOT_STORED = "The record of that object id was not stored";
// get_but and set_with must be given the same member name, and it has to match the "data" key that
// _new_record and _touch write.
constexpr const char* DATA = "data";
}  // namespace

StateTracker::StateTracker(StateTrackerOptions opts)
    : impl_(opts.state_backend ? std::move(opts.state_backend)
                               : std::make_shared<DictionaryStore>()),
      clock_(opts.clock ? std::move(opts.clock) : system_clock()) {}

std::int64_t StateTracker::exists(std::string_view objid) { return impl_->exists(objid); }

void StateTracker::_require_tracked(std::string_view objid) {
  if (!impl_->exists(objid)) throw InvalidArgument(NOT_TRACKED);
}

// Stores report absence in two ways: MissingEntry is caught here, while an empty optional is
// turned into the same error by _checked.
Value StateTracker::_load(std::string_view objid) {
  std::optional<Value> rec;
  try {
    rec = impl_->get(objid);
  } catch (const MissingEntry&) {
    // Removed by someone else since exists() answered.
    throw InvalidArgument(NOT_TRACKED);
  }
  return _checked(std::move(rec));
}

// The three times must be numbers because later code reads them with get<double>(). The other
// fields need only be present: state may be null, and data is null whenever its bytes were kept
// apart by get_but.
Value StateTracker::_checked(std::optional<Value> rec) {
  if (!rec || !rec->is_object()) throw InvalidArgument(NOT_TRACKED);
  for (const char* field : {"track_start", "last_change", "last_touched"}) {
    auto it = rec->find(field);
    if (it == rec->end() || !it->is_number()) throw InvalidArgument(NOT_TRACKED);
  }
  for (const char* field : {"id", "state", "data"}) {
    if (!rec->contains(field)) throw InvalidArgument(NOT_TRACKED);
  }
  return std::move(*rec);
}

Value StateTracker::_new_record(std::string_view objid, const Value& state,
                                const Value* data) const {
  // One clock reading serves all three times, so they are exactly equal in a new record.
  const double now = epoch_seconds(clock_->wall());
  Value rec = object_with_room(6);
  rec["id"] = bytes_value(objid);
  rec["track_start"] = now;
  rec["last_change"] = now;
  rec["last_touched"] = now;
  rec["state"] = state;
  rec["data"] = data != nullptr ? *data : Value(nullptr);
  return rec;
}

bool StateTracker::_touch(Value& rec, const Value& state, const Value* data) const {
  // The empty function has to be spelled out: a bare nullptr would pick this same pointer overload
  // again and recurse without end.
  if (data == nullptr) return _touch(rec, state, std::function<Value()>());
  // Captures just the pointer, so the data is copied only if the state turns out to differ.
  return _touch(rec, state, [data] { return *data; });
}

void StateTracker::_store(std::string_view objid, const PartlyDecoded& rec) {
  // A write the store did not take must not pass for done: the caller would announce a state
  // that the next observation cannot find.
  if (!impl_->set_with(objid, rec, DATA)) throw RedisError(NOT_STORED);
}

void StateTracker::_store(std::string_view objid, const Value& rec) {
  if (!impl_->set(objid, rec)) throw RedisError(NOT_STORED);
}

void StateTracker::_add(std::string_view objid, const Value& state, const Value* data) {
  if (impl_->exists(objid)) throw InvalidArgument(ALREADY_TRACKED);
  _store(objid, _new_record(objid, state, data));
}

bool StateTracker::_update(std::string_view objid, const Value& state, const Value* data) {
  _require_tracked(objid);
  Value rec = _load(objid);
  const bool changed = _touch(rec, state, data);
  // Written even when the state is the same, because last_touched has moved.
  _store(objid, rec);
  return changed;
}

Observation StateTracker::observe(std::string_view objid, const Value& state, const Value& data,
                                  double* last_change) {
  return observe(
      objid, state, [&data] { return data; }, last_change);
}

bool StateTracker::_touch(Value& rec, const Value& state,
                          const std::function<Value()>& data) const {
  const double now = epoch_seconds(clock_->wall());
  rec["last_touched"] = now;
  // Compared before the state is replaced. With "up" stored since 100, seeing "up" at 160 moves
  // only last_touched to 160; seeing "down" at 220 sets both times to 220 and returns true.
  const bool changed = rec["state"] != state;
  if (changed) {
    rec["last_change"] = now;
    rec["state"] = state;
    if (data) rec["data"] = data();
  }
  return changed;
}

void StateTracker::_create(std::string_view objid, const Value& state,
                           const std::function<Value()>& data, double* last_change,
                           const std::function<void()>& before_change) {
  Value rec = _new_record(objid, state, nullptr);
  // Called without a test, so data must hold a function. It runs before the callback and the
  // write, so if it throws, nothing has been announced or stored.
  rec["data"] = data();
  // Filled before the callback and the write, so it holds a value even when this method then
  // throws.
  if (last_change) *last_change = rec["last_change"].get<double>();
  if (before_change) before_change();
  if (impl_->set_new(objid, rec)) return;
  // Not created. A record that another tracker created since the read is the race that add
  // reports; a key holding an empty value is a broken record, as for update; with nothing
  // there at all the store did not take the write.
  std::optional<Value> there;
  try {
    there = impl_->get(objid);
  } catch (const MissingEntry&) {
  }
  if (there) throw InvalidArgument(ALREADY_TRACKED);
  if (impl_->exists(objid)) throw InvalidArgument(NOT_TRACKED);
  throw RedisError(NOT_STORED);
}

std::optional<PartlyDecoded> StateTracker::_load_observed(std::string_view objid) {
  // Cleared before the read, so that a first sight or a failed read does not leave another
  // object's state behind.
  previous_ = nullptr;
  std::optional<PartlyDecoded> stored;
  try {
    stored = impl_->get_but(objid, DATA);
  } catch (const MissingEntry&) {
    // The in-memory store's way of saying there is none.
  }
  if (!stored) return std::nullopt;
  return PartlyDecoded{_checked(std::move(stored->value)), std::move(stored->kept)};
}

bool StateTracker::_take(std::string_view objid, PartlyDecoded& rec, const Value& state,
                         const std::function<Value()>& data, double* last_change,
                         const std::function<void()>& before_change) {
  const bool changed = _touch(rec.value, state, data);
  // set_with puts kept bytes in place of the member's value, so leaving them here would store the
  // old data beside the new state.
  if (changed) rec.kept.reset();  // the new data replaces the stored one
  if (changed && before_change) before_change();
  _store(objid, rec);
  // Set only after the store took the record; a failed write leaves the caller's variable as it
  // was. For an unchanged state this is the older, stored time.
  if (last_change) *last_change = rec.value["last_change"].get<double>();
  return changed;
}

ConfirmedObservation StateTracker::observe_confirmed(std::string_view objid, const Value& state,
                                                     const std::function<Value()>& data,
                                                     const Confirmation& rule, double* last_change,
                                                     const std::function<void()>& before_change) {
  std::optional<PartlyDecoded> rec = _load_observed(objid);
  if (!rec) {
    // A first sight is never held back.
    _create(objid, state, data, last_change, before_change);
    return {.seen = Observation::first_sight, .state = state};
  }
  const std::string pending = pending_name(objid);
  bool counted = false;  // a pending record is there, usable or not
  std::optional<PendingState> before;
  try {
    if (auto v = impl_->get(pending)) {
      // Set before the record is parsed, so that one read_pending rejects is still replaced or
      // removed below.
      counted = true;
      before = read_pending(*v);
    }
  } catch (const MissingEntry&) {
  } catch (const RedisError&) {
    // Has to stand before the general handler, which would take a failing store for an unreadable
    // count and carry on.
    throw;
  } catch (const std::exception&) {
    counted = true;  // undecodable: replaced or removed below
  }
  // A copy, because _take changes the record in place while the old state is still needed for the
  // step and for previous_.
  const Value stored_state = rec->value["state"];
  previous_ = stored_state;
  ConfirmStep step = confirm_step(&stored_state, state, before, rule.confirm);
  // A state held back is passed on as the stored one, so _touch sees no difference. With confirm
  // at 3 and "up" stored, the first two "down" observations touch the record as "up" and return
  // unchanged; the third stores "down".
  const bool changed =
      _take(objid, *rec, step.take ? state : stored_state, data, last_change, before_change);
  if (step.pending) {
    // Each write restarts the expiry, so a count survives only while observations come within
    // rule.keep of each other.
    if (!impl_->set_expiring(pending, pending_record(*step.pending), rule.keep)) {
      throw RedisError(NOT_STORED);
    }
  } else if (counted) {
    try {
      impl_->del(pending);
    } catch (const MissingEntry&) {
    } catch (const RedisError&) {
      // With no change taken, a leftover count would break the rule of consecutive observations:
      // two "down", one "up" whose removal failed, then one "down" could pass for three in a row.
      if (!changed) throw;
    }
  }
  return {.seen = changed ? Observation::changed : Observation::unchanged,
          .state = rec->value["state"],
          .pending = std::move(step.pending)};
}

Observation StateTracker::observe(std::string_view objid, const Value& state,
                                  const std::function<Value()>& data, double* last_change,
                                  const std::function<void()>& before_change) {
  std::optional<PartlyDecoded> rec = _load_observed(objid);
  if (!rec) {
    _create(objid, state, data, last_change, before_change);
    return Observation::first_sight;
  }
  // Taken before _take, which overwrites the record's state on a change.
  previous_ = rec->value["state"];
  return _take(objid, *rec, state, data, last_change, before_change) ? Observation::changed
                                                                     : Observation::unchanged;
}

Value StateTracker::current_state(std::string_view objid) {
  _require_tracked(objid);
  return _load(objid)["state"];
}

Seconds StateTracker::current_duration(std::string_view objid) {
  _require_tracked(objid);
  // Repeated sightings of one state do not reset this. After a change at 100 and a touch at 160,
  // asking at 190 gives 90 seconds here and 30 from last_touched_duration.
  return clock_->wall() - wall_at(_load(objid)["last_change"].get<double>());
}

Seconds StateTracker::last_touched_duration(std::string_view objid) {
  _require_tracked(objid);
  return clock_->wall() - wall_at(_load(objid)["last_touched"].get<double>());
}

void StateTracker::set_data(std::string_view objid, const Value& data) {
  _require_tracked(objid);
  Value rec = _load(objid);
  rec["data"] = data;
  // Goes through the plain set, since _load decoded the record whole and there are no kept bytes
  // to carry.
  _store(objid, rec);
}

Value StateTracker::get_data(std::string_view objid) {
  _require_tracked(objid);
  return _load(objid)["data"];
}

void StateTracker::remove(std::string_view objid) {
  _require_tracked(objid);
  try {
    // The check above reports an unknown id even where del merely returns 0 for it; the handler
    // covers a name that vanished in between.
    impl_->del(objid);
  } catch (const MissingEntry&) {
    throw InvalidArgument(NOT_TRACKED);
  }
}

}  // namespace zelkor
