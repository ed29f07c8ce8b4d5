/*
 * Passes handler, profile and dispatch calls on to the registry in `checks`. What it adds is
 * small: it fills in defaults once, and it turns a skip returned by the registry into a warning
 * line and a telemetry count.
 */
#include "daemon/config.h"

#include "common/telemetry.h"

namespace zelkor {

// Only an absent thread count becomes 2; a given number, 0 included, is kept.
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
  // The logger and clock are lent as raw pointers, which the shared_ptrs held here keep valid
  // during the call.
  auto out = checks.dispatch(
      request,
      {.stop_requested = [this] { return exiting(); }, .log = logger.get(), .clock = clock.get()});
  if (auto* result = std::get_if<std::shared_ptr<const Value>>(&out)) return std::move(*result);
  // A skip still ends as null, so the caller cannot tell it from a missing result.
  if (const auto* skip = std::get_if<CheckSkip>(&out)) skipped(*skip);
  return nullptr;
}

void Config::new_warning_cycle() { checks.new_warning_cycle(); }

}  // namespace zelkor
