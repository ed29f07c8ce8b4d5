#include "daemon/config.h"

#include "checks/url.h"
#include "common/errors.h"
#include "common/telemetry.h"

namespace zelkor {

Config::Config(ConfigOptions opts)
    : work_threads(opts.work_threads.value_or(2)),
      logger(opts.logger ? opts.logger : make_logger(spdlog::level::info)),
      check_store(std::move(opts.check_store)),
      state_store(std::move(opts.state_store)),
      daemon_config(std::move(opts.daemon_config)),
      alerting(std::move(opts.alerting)),
      metrics(std::move(opts.metrics)),
      clock(opts.clock ? opts.clock : system_clock()),
      queue_wait(opts.queue_wait) {}

void Config::add_check_handler(std::shared_ptr<const CheckHandler> handler) {
  if (!handler || handler->_type().empty()) throw InvalidArgument("Improper handler provided");
  if (handler_map.contains(handler->_type())) throw InvalidArgument("Duplicate handler provided");
  handler_map.emplace(handler->_type(), std::move(handler));
}

namespace {
bool usable_profile(const Value& profile) {
  return profile.is_object() && !profile.empty() && has_nonempty_text(profile, "_type") &&
         has_nonempty_text(profile, "profile_name");
}
}  // namespace

void Config::add_check_profile(const Value& profile) {
  if (!usable_profile(profile)) throw InvalidArgument("Improper profile provided");
  if (!handler_map.contains(profile["_type"].get<std::string>())) {
    throw InvalidArgument("No handler exists for profile provided");
  }
  auto name = profile["profile_name"].get<std::string>();
  std::lock_guard lock(profile_lock);
  if (profile_map.contains(name)) throw InvalidArgument("The profile provided already exists");
  profile_map.emplace(std::move(name), std::make_shared<const Value>(profile));
}

void Config::add_or_update_check_profile(const Value& profile) {
  if (!usable_profile(profile)) {
    logger->warn("Missing or invalid check profile object, skipping");
    if (auto* t = telemetry()) t->record_skipped(SkipReason::bad_profile);
    return;
  }
  if (!handler_map.contains(profile["_type"].get<std::string>())) {
    logger->warn("Check profile references invalid handler, skipping");
    if (auto* t = telemetry()) t->record_skipped(SkipReason::unknown_check_type);
    return;
  }
  auto stored = std::make_shared<const Value>(profile);
  std::lock_guard lock(profile_lock);
  profile_map.insert_or_assign(profile["profile_name"].get<std::string>(), std::move(stored));
}

std::shared_ptr<const Value> Config::find_profile(const std::string& name) const {
  std::lock_guard lock(profile_lock);
  auto it = profile_map.find(name);
  return it == profile_map.end() ? nullptr : it->second;
}

std::shared_ptr<const Value> Config::handle_check(const Value& request) const {
  if (!request.is_object() || request.empty() || !request.contains("check_profile")) {
    logger->warn("Missing or invalid check request object, skipping");
    if (auto* t = telemetry()) t->record_skipped(SkipReason::bad_request);
    return nullptr;
  }
  // A check_profile that is not text names no registered profile.
  const auto& wanted = request["check_profile"];
  std::shared_ptr<const Value> profile =
      wanted.is_string() ? find_profile(wanted.get<std::string>()) : nullptr;
  if (!profile) {
    logger->warn("Check request references invalid profile, skipping");
    if (auto* t = telemetry()) t->record_skipped(SkipReason::unknown_profile);
    return nullptr;
  }
  // The handler is always registered: a profile is only stored when its handler is.
  const auto& handler = handler_map.at((*profile)["_type"].get<std::string>());
  const Value& retries_v = need(*profile, "retries");
  if (!retries_v.is_number()) throw InvalidArgument("Profile retries is not a number");
  const double retries = retries_v.get<double>();

  // One check counted with its retries, by its final status.
  Telemetry* const counting = telemetry();
  const double started = counting ? clock->steady() : 0.0;
  auto counted = [&](std::shared_ptr<const Value> result) {
    if (counting && result) {
      const Value& rc = (*result)["rc"];
      const double code = rc.is_number() ? rc.get<double>() : -1;
      counting->check_done(handler->_type(), code >= 0 && code <= 2 ? static_cast<int>(code) : -1,
                           clock->steady() - started);
    }
    return result;
  };
  std::shared_ptr<const Value> result;
  for (long long n = 0; static_cast<double>(n) <= retries;) {
    // The password of an endpoint URL serves the request alone; everything the result reaches
    // (state record, zelkorctl) sees the URL without it.
    Value attempt = handler->perform_single_check(request, *profile);
    redact_check_result(attempt);
    result = std::make_shared<const Value>(std::move(attempt));
    const Value& rc = need(*result, "rc");
    if (rc.is_number() && rc.get<double>() == 0) return counted(std::move(result));
    ++n;
    logger->debug("Retry check {} on {}",
                  n, text_of(redact_url_value(request.value("endpoint", Value()))));
  }
  return counted(std::move(result));
}

}  // namespace zelkor
