/*
 * Fills in the defaults of the daemon's shared state, hands out the basics for its threads and
 * reports skipped records.
 */
#include "daemon/run_state.h"

#include "common/telemetry.h"
#include "daemon/alert_holds.h"

namespace zelkor {

// holds gets the members, as opts may have been moved from.
RunState::RunState(RunStateOptions opts)
    : logger(opts.logger ? std::move(opts.logger) : make_logger(spdlog::level::info)),
      clock(opts.clock ? std::move(opts.clock) : system_clock()),
      queue_wait(opts.queue_wait),
      holds(std::make_shared<AlertHolds>(logger, clock)) {}

ThreadBasics RunState::basics() const {
  // A pointer, so that each copy sees the stop.
  return {.exit = &exit,
          .queue_wait = queue_wait,
          .clock = clock,
          .logger = logger,
          .health = health.get()};
}

void report_skip(const Logger& logger, const CheckSkip& skip) {
  logger->warn(skip.text);
  if (auto* t = telemetry()) t->record_skipped(skip.reason);
}

}  // namespace zelkor
