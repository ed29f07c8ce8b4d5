// zelkorctl check: one check of one endpoint record, now, with the daemon's handlers and dispatch
// (profile lookup, retries). The result goes to standard output; nothing is written to the state
// store, no alert is sent and no metric is written.

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "checks/check_http.h"
#include "checks/check_tcp.h"
#include "checks/records.h"
#include "common/errors.h"
#include "common/logging.h"
#include "daemon/config.h"
#include "daemon/scheduler.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "zelkorctl.h"

namespace zelkor::ctl {
namespace {

// The daemon's per-check lines are DEBUG, its skipped records WARNING: an operator running one
// check wants only the latter unless asked for more.
spdlog::level::level_enum tool_level() {
  const char* v = std::getenv("DEBUG");
  return (v != nullptr && *v != '\0') ? spdlog::level::debug : spdlog::level::warn;
}

// Profiles as the daemon loads them, except that a record that cannot be decoded is warned about
// and skipped (the daemon refuses to start on it), so that the other endpoints can still be run.
void load_profiles(Config& config, RedisStore& store) {
  for (const auto& name : store.keys("profile")) {
    std::optional<Value> rec;
    try {
      rec = store.get(name);
    } catch (const RedisError&) {
      throw;
    } catch (const std::exception& e) {
      config.logger->warn("Cannot decode {}, skipping: {}", name, e.what());
      continue;
    }
    config.add_or_update_check_profile(rec ? *rec : Value());
  }
}

// Why dispatch returned nothing, in the operator's words.
std::string skip_reason(const Config& config, const Value& rec) {
  if (!rec.is_object() || rec.empty()) return "the record is not a JSON object with keys";
  if (!rec.contains("check_profile")) return "the record has no check_profile";
  const Value& wanted = rec["check_profile"];
  if (!wanted.is_string() || !config.find_profile(wanted.get<std::string>())) {
    return fmt::format("no usable profile named {} is in the check store", json_text(wanted));
  }
  return "the profile's retries is below 0, so no attempt is made";
}

}  // namespace

int run_check(const CheckOptions& opts) {
  const DaemonSettings settings = load_settings(opts.config);
  const std::string name = endpoint_name(opts.name);
  const std::string shown = escape_text(name);

  Config config({.logger = make_logger(tool_level()),
                 .check_store = settings.check_store,
                 .state_store = settings.state_store,
                 .daemon_config = settings.raw});
  config.add_check_handler(std::make_shared<HttpCheck>(
      HttpCheckOptions{.phase_timings = settings.metrics.phase_timings}));
  config.add_check_handler(std::make_shared<TcpCheck>());

  const auto& cs = settings.check_store;
  RedisStore store(
      {.host = cs.host, .port = cs.port, .prefix = cs.prefix, .serializer = json_serializer()});
  std::optional<Value> rec;
  try {
    load_profiles(config, store);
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

  std::shared_ptr<const Value> result;
  try {
    result = config.handle_check(*rec);
  } catch (const std::exception& e) {
    std::cerr << fmt::format("zelkorctl: the check of {} raised an error: {}", shown, e.what())
              << std::endl;
    return 1;
  }
  if (!result) {
    std::cerr << fmt::format("zelkorctl: {} was not checked: {}", shown, skip_reason(config, *rec))
              << std::endl;
    return 1;
  }

  std::cout << json_text(displayable(*result), 2) << std::endl;
  const Value& rc = (*result)["rc"];
  const std::string status = rc.is_number_integer() ? status_name(rc.get<int>()) : "UNKNOWN";
  std::cerr << fmt::format("{}: {}", status,
                           escape_text(text_of(result->value("rc_text", Value("")))))
            << std::endl;
  return 0;
}

}  // namespace zelkor::ctl
