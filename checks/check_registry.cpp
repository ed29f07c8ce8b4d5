#include "checks/check_registry.h"

#include "checks/records.h"
#include "common/errors.h"

namespace zelkor {

namespace {

bool usable_profile(const Value& profile) {
  return profile.is_object() && !profile.empty() && has_nonempty_text(profile, "_type") &&
         has_nonempty_text(profile, "profile_name");
}

}  // namespace

void CheckRegistry::add_check_handler(std::shared_ptr<const CheckHandler> handler) {
  if (!handler || handler->_type().empty()) throw InvalidArgument("Improper handler provided");
  if (handler_map.contains(handler->_type())) throw InvalidArgument("Duplicate handler provided");
  handler_map.emplace(handler->_type(), std::move(handler));
}

void CheckRegistry::add_check_profile(const Value& profile) {
  if (!usable_profile(profile)) throw InvalidArgument("Improper profile provided");
  if (!handler_map.contains(profile["_type"].get<std::string>())) {
    throw InvalidArgument("No handler exists for profile provided");
  }
  auto name = profile["profile_name"].get<std::string>();
  std::lock_guard lock(profile_lock);
  if (profile_map.contains(name)) throw InvalidArgument("The profile provided already exists");
  profile_map.emplace(std::move(name), std::make_shared<const Value>(profile));
}

std::optional<CheckSkip> CheckRegistry::add_or_update_check_profile(const Value& profile) {
  if (!usable_profile(profile)) {
    return CheckSkip{SkipReason::bad_profile, "Missing or invalid check profile object, skipping"};
  }
  if (!handler_map.contains(profile["_type"].get<std::string>())) {
    return CheckSkip{SkipReason::unknown_check_type,
                     "Check profile references invalid handler, skipping"};
  }
  auto stored = std::make_shared<const Value>(profile);
  std::lock_guard lock(profile_lock);
  profile_map.insert_or_assign(profile["profile_name"].get<std::string>(), std::move(stored));
  return std::nullopt;
}

std::shared_ptr<const Value> CheckRegistry::find_profile(const std::string& name) const {
  std::lock_guard lock(profile_lock);
  auto it = profile_map.find(name);
  return it == profile_map.end() ? nullptr : it->second;
}

std::variant<CheckRoute, CheckSkip> CheckRegistry::route(const Value& request) const {
  if (!request.is_object() || request.empty() || !request.contains("check_profile")) {
    return CheckSkip{SkipReason::bad_request, "Missing or invalid check request object, skipping"};
  }
  // A check_profile that is not text names no registered profile.
  const auto& wanted = request["check_profile"];
  std::shared_ptr<const Value> profile =
      wanted.is_string() ? find_profile(wanted.get<std::string>()) : nullptr;
  if (!profile) {
    return CheckSkip{SkipReason::unknown_profile,
                     "Check request references invalid profile, skipping"};
  }
  // The handler is always registered: a profile is only stored when its handler is.
  return CheckRoute{profile, handler_map.at((*profile)["_type"].get<std::string>())};
}

}  // namespace zelkor
