#include "checks/check_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "checks/check_timing.h"
#include "checks/descriptors.h"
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
  if (handlers_.contains(handler->_type())) throw InvalidArgument("Duplicate handler provided");
  handlers_.emplace(handler->_type(), std::move(handler));
}

void CheckRegistry::add_check_handlers(
    const std::vector<std::shared_ptr<const CheckHandler>>& handlers) {
  for (const auto& h : handlers) add_check_handler(h);
}

std::vector<std::string> CheckRegistry::check_types() const {
  std::vector<std::string> out;
  for (const auto& [type, handler] : handlers_) out.push_back(type);
  return out;
}

std::shared_ptr<const CheckHandler> CheckRegistry::find_handler(const std::string& type) const {
  auto it = handlers_.find(type);
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<std::string> CheckRegistry::known_keys() const {
  std::vector<std::string> out(std::begin(COMMON_KEYS), std::end(COMMON_KEYS));
  for (const auto& [type, handler] : handlers_) {
    for (const char* key : handler->known_keys()) {
      if (std::find(out.begin(), out.end(), key) == out.end()) out.emplace_back(key);
    }
  }
  return out;
}

std::vector<std::string> CheckRegistry::profile_names() const {
  std::lock_guard lock(profiles_lock_);
  std::vector<std::string> out;
  for (const auto& [name, profile] : profiles_) out.push_back(name);
  return out;
}

void CheckRegistry::add_check_profile(const Value& profile) {
  if (!usable_profile(profile)) throw InvalidArgument("Improper profile provided");
  if (!handlers_.contains(profile["_type"].get<std::string>())) {
    throw InvalidArgument("No handler exists for profile provided");
  }
  auto name = profile["profile_name"].get<std::string>();
  std::lock_guard lock(profiles_lock_);
  if (profiles_.contains(name)) throw InvalidArgument("The profile provided already exists");
  profiles_.emplace(std::move(name), std::make_shared<const Value>(profile));
}

std::optional<CheckSkip> CheckRegistry::add_or_update_check_profile(const Value& profile) {
  if (!usable_profile(profile)) {
    return CheckSkip{SkipReason::bad_profile, "Missing or invalid check profile object, skipping"};
  }
  if (!handlers_.contains(profile["_type"].get<std::string>())) {
    return CheckSkip{SkipReason::unknown_check_type,
                     "Check profile references invalid handler, skipping"};
  }
  auto stored = std::make_shared<const Value>(profile);
  std::lock_guard lock(profiles_lock_);
  profiles_.insert_or_assign(profile["profile_name"].get<std::string>(), std::move(stored));
  return std::nullopt;
}

std::shared_ptr<const Value> CheckRegistry::find_profile(const std::string& name) const {
  std::lock_guard lock(profiles_lock_);
  auto it = profiles_.find(name);
  return it == profiles_.end() ? nullptr : it->second;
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
  return CheckRoute{profile, handlers_.at((*profile)["_type"].get<std::string>())};
}

Dispatched CheckRegistry::dispatch(const Value& request, const DispatchHooks& hooks) const {
  auto routed = route(request);
  if (auto* skip = std::get_if<CheckSkip>(&routed)) return *skip;
  const auto& profile = std::get<CheckRoute>(routed).profile;
  const auto& handler = std::get<CheckRoute>(routed).handler;
  const Value& retries_v = need(*profile, "retries");
  if (!retries_v.is_number()) throw InvalidArgument("Profile retries is not a number");
  double retries = retries_v.get<double>();
  const std::string& profile_name = (*profile)["profile_name"].get_ref<const std::string&>();
  static constexpr RequestLimit RETRIES{"retries", nullptr, RETRIES_BOUND};
  if (retries > RETRIES_BOUND) {
    warn_above_bound(profile_name, {RETRIES, retries_v, false}, hooks.log);
    retries = RETRIES_BOUND;
  }
  // A request with a limit above its bound is checked as one with the bound in its place; the
  // copy is made only then, so the common case costs nothing.
  const auto above = limits_above_bounds(*profile, request, handler->limits());
  for (const auto& a : above) warn_above_bound(profile_name, a, hooks.log);
  const Value bounded = above.empty() ? Value() : with_limits_at_bounds(*profile, request, above);
  const Value& checked = above.empty() ? request : bounded;
  auto stopping = [&] { return hooks.stop.stop_requested(); };

  // One check counted with its retries, by its final status.
  Telemetry* const counting = telemetry();
  const Clock& clock = hooks.clock ? *hooks.clock : *system_clock();
  const SteadyTime started = counting ? clock.steady() : SteadyTime{};
  auto counted = [&](std::shared_ptr<const CheckResult> result) -> Dispatched {
    if (!result) return NoResult::retries_below_zero;
    if (counting) {
      const int code = result->rc;
      counting->check_done(handler->_type(), code >= 0 && code <= 2 ? code : -1,
                           clock.steady() - started);
    }
    return result;
  };
  std::shared_ptr<const CheckResult> result;
  for (long long n = 0; static_cast<double>(n) <= retries;) {
    CheckOutcome attempt;
    (void)take_noted_descriptor_shortage();
    try {
      attempt = handler->perform_single_check(checked, *profile, hooks.stop);
    } catch (const DescriptorShortage& e) {
      attempt = OutOfDescriptors{e.what()};
    }
    if (auto noted = take_noted_descriptor_shortage();
        noted && !std::holds_alternative<CutShort>(attempt)) {
      attempt = OutOfDescriptors{std::move(*noted)};
    }
    // An attempt cut short by the stop says nothing about the target: stored and alerted it
    // would page a failure at every restart. It is dropped, as work not yet started is.
    if (std::holds_alternative<CutShort>(attempt)) return NoResult::cut_short_by_stop;
    // Nor does one that found the daemon out of descriptors; the earlier attempts are not
    // trusted either, since the shortage may have failed them in ways no type can tell.
    if (auto* none = std::get_if<OutOfDescriptors>(&attempt)) return std::move(*none);
    result = std::make_shared<const CheckResult>(std::move(std::get<CheckResult>(attempt)));
    if (result->rc == 0) return counted(std::move(result));
    // A failure inside a library (a resolver's socket, a CA file libcurl could not open) shows
    // only as a failed attempt: while the process cannot open a descriptor, it is not the
    // target's.
    if (auto why = descriptor_shortage_now()) return OutOfDescriptors{std::move(*why)};
    ++n;
    if (hooks.log) hooks.log->debug("Retry check {} on {}", n, shown_endpoint(request));
    // The stop waits for no further attempt; the last one's result is handled as any other.
    if (stopping()) break;
    // Nor does the endpoint's next check: this one fits in its interval.
    if (hooks.due && static_cast<double>(n) <= retries && clock.wall() >= *hooks.due) {
      if (hooks.log) {
        hooks.log->debug("No further attempt on {}: its next check is due",
                         shown_endpoint(request));
      }
      break;
    }
    if (static_cast<double>(n) <= retries &&
        !wait_before_attempt(*profile, request, hooks, clock)) {
      break;
    }
  }
  return counted(std::move(result));
}

bool CheckRegistry::wait_before_attempt(const Value& profile, const Value& request,
                                        const DispatchHooks& hooks, const Clock& clock) const {
  const RetryDelayKey key = read_retry_delay(profile, request);
  if (key.state == RetryDelayKey::State::absent) return true;
  const std::string& profile_name = profile["profile_name"].get_ref<const std::string&>();
  if (key.state == RetryDelayKey::State::invalid) {
    if (hooks.log &&
        first_warning(fmt::format("{}\nretry_delay\n{}", profile_name, key.from_endpoint))) {
      hooks.log->warn(
          "Check profile {}: {}retry_delay {} is not a number of seconds from 0 to {}; the "
          "attempts follow at once",
          profile_name, key.from_endpoint ? "an endpoint record's " : "", key.value->dump(),
          RETRY_DELAY_MAX);
    }
    return true;
  }
  if (key.above_bound) {
    static constexpr RequestLimit RETRY_DELAY{"retry_delay", nullptr, RETRY_DELAY_MAX};
    warn_above_bound(profile_name, {RETRY_DELAY, *key.value, key.from_endpoint}, hooks.log);
  }
  if (key.delay <= Seconds::zero()) return true;
  // An attempt that would start once the next check is due is not waited for.
  if (hooks.due && clock.wall() + key.delay >= *hooks.due) {
    if (hooks.log) {
      hooks.log->debug(
          "No further attempt on {}: its next check is due before the retry delay "
          "ends",
          shown_endpoint(request));
    }
    return false;
  }
  // Slices, so that the stop (a flag asked, not a wake-up) ends the wait within one.
  const SteadyTime until = steady_after(clock.steady(), key.delay);
  for (;;) {
    if (hooks.stop.stop_requested()) return false;
    if (hooks.due && clock.wall() >= *hooks.due) return false;  // the time of day jumped
    const SteadyTime now = clock.steady();
    if (now >= until) return true;
    const Seconds slice = std::min<Seconds>(until - now, RETRY_WAIT_SLICE);
    if (hooks.pause) {
      hooks.pause(slice);
    } else {
      std::this_thread::sleep_for(slice);
    }
  }
}

bool CheckRegistry::first_warning(std::string what) const {
  std::lock_guard lock(warned_lock_);
  return warned_.insert(std::move(what)).second;
}

void CheckRegistry::new_warning_cycle() {
  std::lock_guard lock(warned_lock_);
  warned_.clear();
}

void CheckRegistry::warn_above_bound(const std::string& profile_name, const LimitAboveBound& above,
                                     spdlog::logger* log) const {
  const std::string path = limit_path(above.limit);
  if (!first_warning(fmt::format("{}\n{}\n{}", profile_name, path, above.from_endpoint))) return;
  if (!log) return;
  const Value bound = bound_value(above.limit.bound);
  log->warn("Check profile {}: {}{} {} is above the bound of {}; {} is used", profile_name,
            above.from_endpoint ? "an endpoint record's " : "", path, above.value.dump(),
            bound.dump(), bound.dump());
}

}  // namespace zelkor
