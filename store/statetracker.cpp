#include "store/statetracker.h"

#include <optional>

#include "common/errors.h"
#include "store/store_dictionary.h"

namespace zelkor {

namespace {
constexpr const char* NOT_TRACKED = "That object id is not being tracked";
constexpr const char* ALREADY_TRACKED = "That object id is already being tracked";
}  // namespace

StateTracker::StateTracker(StateTrackerOptions opts)
    : impl_(opts.state_backend ? std::move(opts.state_backend)
                               : std::make_shared<DictionaryStore>()),
      clock_(opts.clock ? std::move(opts.clock) : system_clock()) {}

std::int64_t StateTracker::exists(std::string_view objid) { return impl_->exists(objid); }

void StateTracker::_require_tracked(std::string_view objid) {
  if (!impl_->exists(objid)) throw InvalidArgument(NOT_TRACKED);
}

Value StateTracker::_load(std::string_view objid) {
  std::optional<Value> rec;
  try {
    rec = impl_->get(objid);
  } catch (const MissingEntry&) {
    // Removed by someone else since exists() answered.
    throw InvalidArgument(NOT_TRACKED);
  }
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

void StateTracker::_add(std::string_view objid, const Value& state, const Value* data) {
  if (impl_->exists(objid)) throw InvalidArgument(ALREADY_TRACKED);
  const double now = clock_->wall();
  Value rec = object_with_room(6);
  rec["id"] = bytes_value(objid);
  rec["track_start"] = now;
  rec["last_change"] = now;
  rec["last_touched"] = now;
  rec["state"] = state;
  rec["data"] = data != nullptr ? *data : Value(nullptr);
  impl_->set(objid, rec);
}

bool StateTracker::_update(std::string_view objid, const Value& state, const Value* data) {
  _require_tracked(objid);
  Value rec = _load(objid);
  const double now = clock_->wall();
  rec["last_touched"] = now;
  const bool changed = rec["state"] != state;
  if (changed) {
    rec["last_change"] = now;
    rec["state"] = state;
    if (data) rec["data"] = *data;
  }
  impl_->set(objid, rec);
  return changed;
}

Value StateTracker::current_state(std::string_view objid) {
  _require_tracked(objid);
  return _load(objid)["state"];
}

double StateTracker::current_duration(std::string_view objid) {
  _require_tracked(objid);
  return clock_->wall() - _load(objid)["last_change"].get<double>();
}

double StateTracker::last_touched_duration(std::string_view objid) {
  _require_tracked(objid);
  return clock_->wall() - _load(objid)["last_touched"].get<double>();
}

void StateTracker::set_data(std::string_view objid, const Value& data) {
  _require_tracked(objid);
  Value rec = _load(objid);
  rec["data"] = data;
  impl_->set(objid, rec);
}

Value StateTracker::get_data(std::string_view objid) {
  _require_tracked(objid);
  return _load(objid)["data"];
}

void StateTracker::remove(std::string_view objid) {
  _require_tracked(objid);
  try {
    impl_->del(objid);
  } catch (const MissingEntry&) {
    throw InvalidArgument(NOT_TRACKED);
  }
}

}  // namespace zelkor
