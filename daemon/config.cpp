#include "daemon/config.h"

#include <fmt/format.h>

#include "checks/check_http.h"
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
  checks.add_check_handler(std::move(handler));
}

void Config::add_check_profile(const Value& profile) { checks.add_check_profile(profile); }

void Config::add_or_update_check_profile(const Value& profile) {
  if (auto skip = checks.add_or_update_check_profile(profile)) skipped(*skip);
}

std::shared_ptr<const Value> Config::find_profile(const std::string& name) const {
  return checks.find_profile(name);
}

void Config::skipped(const CheckSkip& skip) const {
  logger->warn(skip.text);
  if (auto* t = telemetry()) t->record_skipped(skip.reason);
}

std::shared_ptr<const Value> Config::handle_check(const Value& request) const {
  auto routed = checks.route(request);
  if (const auto* skip = std::get_if<CheckSkip>(&routed)) {
    skipped(*skip);
    return nullptr;
  }
  const auto& profile = std::get<CheckRoute>(routed).profile;
  const auto& handler = std::get<CheckRoute>(routed).handler;
  const Value& retries_v = need(*profile, "retries");
  if (!retries_v.is_number()) throw InvalidArgument("Profile retries is not a number");
  double retries = retries_v.get<double>();
  const std::string& profile_name = (*profile)["profile_name"].get_ref<const std::string&>();
  static constexpr RequestLimit RETRIES{"retries", nullptr, RETRIES_BOUND};
  if (retries > RETRIES_BOUND) {
    warn_above_bound(profile_name, {RETRIES, retries_v, false});
    retries = RETRIES_BOUND;
  }
  // A request with a limit above its bound is checked as one with the bound in its place; the
  // copy is made only then, so the common case costs nothing.
  const auto above = limits_above_bounds(*profile, request, handler->limits());
  for (const auto& a : above) warn_above_bound(profile_name, a);
  const Value bounded = above.empty() ? Value() : with_limits_at_bounds(*profile, request, above);
  const Value& checked = above.empty() ? request : bounded;

  // One check counted with its retries, by its final status.
  Telemetry* const counting = telemetry();
  const SteadyTime started = counting ? clock->steady() : SteadyTime{};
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
    Value attempt = handler->perform_single_check(checked, *profile);
    // A chain cut short by the stop says nothing about the target: stored and alerted it would
    // page a failure at every restart. It is dropped, as work not yet started is.
    if (exiting() && http::cut_short_by_stop(attempt)) return nullptr;
    redact_check_result(attempt);
    result = std::make_shared<const Value>(std::move(attempt));
    const Value& rc = need(*result, "rc");
    if (rc.is_number() && rc.get<double>() == 0) return counted(std::move(result));
    ++n;
    logger->debug("Retry check {} on {}", n,
                  text_of(redact_url_value(request.value("endpoint", Value()))));
    // The stop waits for no further attempt; the last one's result is handled as any other.
    if (exiting()) break;
  }
  return counted(std::move(result));
}

void Config::new_warning_cycle() {
  std::lock_guard lock(warned_lock_);
  warned_.clear();
}

void Config::warn_above_bound(const std::string& profile_name, const LimitAboveBound& above) const {
  const std::string path = limit_path(above.limit);
  {
    std::lock_guard lock(warned_lock_);
    std::string key = fmt::format("{}\n{}\n{}", profile_name, path, above.from_endpoint);
    if (!warned_.insert(std::move(key)).second) return;
  }
  const Value bound = bound_value(above.limit.bound);
  logger->warn("Check profile {}: {}{} {} is above the bound of {}; {} is used", profile_name,
               above.from_endpoint ? "an endpoint record's " : "", path, above.value.dump(),
               bound.dump(), bound.dump());
}

}  // namespace zelkor
