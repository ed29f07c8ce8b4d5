// zelkorctl check: one check of one endpoint record, now, with the daemon's handlers and dispatch
// (profile lookup, retries). The result goes to standard output; nothing is written to the state
// store, no alert is sent and no metric is written.

#include <fmt/format.h>

#include <iostream>

#include "checks/check_registry.h"
#include "checks/check_types.h"
#include "checks/records.h"
#include "common/errors.h"
#include "common/logging.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

// Profiles as the daemon loads them, except that a record that cannot be decoded is warned about
// and skipped (the daemon refuses to start on it), so that the other endpoints can still be run.
void load_profiles(CheckRegistry& checks, RedisStore& store, const Logger& logger) {
  for (const auto& name : store.keys("profile")) {
    std::optional<Value> rec;
    try {
      rec = store.get(name);
    } catch (const RedisError&) {
      throw;
    } catch (const std::exception& e) {
      logger->warn("Cannot decode {}, skipping: {}", name, e.what());
      continue;
    }
    if (auto skip = checks.add_or_update_check_profile(rec ? *rec : Value())) {
      logger->warn(skip->text);
    }
  }
}

// Why the dispatch gave no result, in the operator's words.
std::string skip_reason(const CheckSkip& skip, const Value& rec) {
  if (skip.reason == SkipReason::unknown_profile) {
    return fmt::format("no usable profile named {}", json_text(rec["check_profile"]));
  }
  if (!rec.is_object() || rec.empty()) return "the record is not a JSON object with keys";
  return "the record has no check_profile";
}

std::string no_result_reason(NoResult why) {
  switch (why) {
    case NoResult::retries_below_zero:
      return "the profile's retries is below 0, so no attempt is made";
    case NoResult::cut_short_by_stop:
      break;
  }
  return "the stop cut the check short";
}

}  // namespace

int run_check(const CheckOptions& opts) {
  const DaemonSettings settings = load_settings(opts.config);
  const std::string name = endpoint_name(opts.name);
  const std::string shown = escape_text(name);

  // The daemon's per-check lines are DEBUG, its skipped records WARNING: an operator running one
  // check wants only the latter unless asked for more.
  const Logger logger = make_logger(level_from_env(spdlog::level::warn));
  CheckRegistry checks;
  checks.add_check_handlers(builtin_check_types({.phase_timings = settings.metrics.phase_timings}));

  const auto& cs = settings.check_store;
  RedisStore store({.host = cs.host,
                    .port = cs.port,
                    .prefix = cs.prefix,
                    .serializer = json_serializer(),
                    .reach_masters = true});
  std::optional<Value> rec;
  try {
    load_profiles(checks, store, logger);
    rec = store.get(name);
  } catch (const RedisError& e) {
    throw Failure(fmt::format("cannot read the check store: {}", e.what()));
  } catch (const SerializerError& e) {
    throw Failure(fmt::format("{} cannot be decoded: {}", shown, e.what()));
  }
  if (!rec) {
    std::cerr << fmt::format("zelkorctl: no endpoint record {} in the check store (prefix \"{}\")",
                             shown, escape_text(cs.prefix))
              << std::endl;
    return 1;
  }
  if (rec->is_object() && !endpoint_enabled(*rec)) {
    std::cerr << fmt::format("zelkorctl: note: {} is disabled; the daemon does not check it", shown)
              << std::endl;
  }

  Dispatched out;
  try {
    out = checks.dispatch(*rec, {.log = logger.get()});
  } catch (const std::exception& e) {
    std::cerr << fmt::format("zelkorctl: the check of {} raised an error: {}", shown, e.what())
              << std::endl;
    return 1;
  }
  std::string not_checked;
  if (const auto* skip = std::get_if<CheckSkip>(&out)) {
    logger->warn(skip->text);
    not_checked = skip_reason(*skip, *rec);
  } else if (const auto* why = std::get_if<NoResult>(&out)) {
    not_checked = no_result_reason(*why);
  } else if (const auto* none = std::get_if<OutOfDescriptors>(&out)) {
    not_checked = fmt::format("this process is out of file descriptors ({})", none->reason);
  }
  if (!not_checked.empty()) {
    std::cerr << fmt::format("zelkorctl: {} was not checked: {}", shown, not_checked) << std::endl;
    return 1;
  }
  const CheckResult& result = *std::get<std::shared_ptr<const CheckResult>>(out);

  std::cout << json_text(displayable(result.to_value()), 2) << std::endl;
  std::cerr << fmt::format("{}: {}", status_name(result.rc), escape_text(result.rc_text))
            << std::endl;
  return 0;
}

}  // namespace zelkor::ctl
