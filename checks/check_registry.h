#pragma once
// The check handlers and profiles of a run, and the routing of an endpoint record to them: the
// profile it names and that profile's handler, or why the record is skipped, in the words the
// daemon logs. handler_map is filled before any check runs and only read afterwards; profile_map
// is guarded by profile_lock, since profiles are replaced every cycle while checks read them.
// Everything else here may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "checks/check_handler.h"
#include "common/telemetry.h"
#include "common/value.h"

namespace zelkor {

// Why a profile or an endpoint record is not used; `text` is the warning line the daemon writes.
struct CheckSkip {
  SkipReason reason;
  const char* text;
};

// What checks an endpoint record: its profile and that profile's handler.
struct CheckRoute {
  std::shared_ptr<const Value> profile;
  std::shared_ptr<const CheckHandler> handler;
};

class CheckRegistry {
 public:
  std::map<std::string, std::shared_ptr<const CheckHandler>> handler_map;
  std::map<std::string, std::shared_ptr<const Value>> profile_map;  // guarded by profile_lock
  mutable std::mutex profile_lock;

  // Registers a handler under its _type: "Improper handler provided" for none or an empty type,
  // "Duplicate handler provided" for a type already registered.
  void add_check_handler(std::shared_ptr<const CheckHandler> handler);

  // Strict registration; every failure raised as InvalidArgument.
  void add_check_profile(const Value& profile);

  // Lenient registration: stores the profile under its profile_name, replacing any earlier one,
  // or gives the reason it is skipped.
  std::optional<CheckSkip> add_or_update_check_profile(const Value& profile);

  // The profile registered under the name, or null.
  std::shared_ptr<const Value> find_profile(const std::string& name) const;

  // The profile and handler that check an endpoint record, or the reason it is skipped.
  std::variant<CheckRoute, CheckSkip> route(const Value& request) const;
};

}  // namespace zelkor
