#include "daemon/scheduler.h"

#include "common/errors.h"

namespace zelkor {

double cycle_sleep(double pass_seconds, bool* overrun) {
  double sleep = CHECK_INTERVAL_DEFAULT - pass_seconds;
  bool over = sleep < 1.0;
  if (overrun != nullptr) *overrun = over;
  return over ? 1.0 : sleep;
}

bool endpoint_enabled(const Value& record) {
  auto it = record.find("enabled");
  return it == record.end() || equals_true(*it);
}

Scheduler::Scheduler(Config& config, Store& check_store, std::function<bool()> interrupted,
                     PassPlanner plan_pass)
    : config_(config),
      store_(check_store),
      interrupted_(std::move(interrupted)),
      plan_pass_(std::move(plan_pass)) {}

namespace {
std::string profile_label(const std::optional<Value>& record) {
  if (record && record->is_object()) {
    auto it = record->find("profile_name");
    if (it != record->end()) return text_of(*it);
  }
  return "(no profile_name)";
}
}  // namespace

void Scheduler::load_profiles() {
  for (const auto& name : store_.keys("profile")) {
    if (stop_requested()) return;
    auto record = store_.get(name);
    config_.logger->info("Adding profile {}", profile_label(record));
    config_.add_or_update_check_profile(record.value_or(Value()));
  }
}

bool Scheduler::read_record(const std::string& name, const char* kind, std::optional<Value>& record) {
  try {
    record = store_.get(name);
    return true;
  } catch (const RedisConnectionError&) {
    throw;  // the store is away: the rest of the cycle would fail the same way
  } catch (const std::exception& e) {
    // One bad record (not JSON, a wrong-type key) must not hide the others.
    config_.logger->warn("Skipping {} record {}: {}", kind, name, e.what());
    return false;
  }
}

void Scheduler::refresh_profiles() {
  for (const auto& name : store_.keys("profile")) {
    if (stop_requested()) return;
    std::optional<Value> record;
    if (!read_record(name, "profile", record)) continue;
    config_.add_or_update_check_profile(record.value_or(Value()));
  }
}

void Scheduler::endpoint_pass(CycleOutcome& out) {
  const NameFilter own = plan_pass_ ? plan_pass_() : NameFilter();
  for (const auto& name : store_.keys("endpoint")) {
    if (own && !own(name)) continue;
    if (stop_requested()) {
      out.interrupted = true;
      return;
    }
    std::optional<Value> record;
    if (!read_record(name, "endpoint", record)) continue;
    if (!record) {
      config_.logger->warn("Skipping endpoint record {}: it is gone or empty", name);
      continue;
    }
    if (!record->is_object()) {
      config_.logger->warn("Skipping endpoint record {}: not a JSON object", name);
      continue;
    }
    if (!endpoint_enabled(*record)) {
      config_.logger->debug("Skipping check for disabled endpoint {}",
                            text_of(record->value("endpoint", Value())));
      continue;
    }
    auto config = std::make_shared<const Value>(std::move(*record));
    config_.work_queue.put(std::make_shared<const WorkItem>(WorkItem{name, std::move(config)}));
    ++out.queued;
  }
}

CycleOutcome Scheduler::run_cycle() {
  CycleOutcome out;
  const double t0_fallback = config_.clock->wall();
  double t0 = t0_fallback;
  try {
    refresh_profiles();
    if (stop_requested()) {
      out.interrupted = true;
      return out;
    }
    t0 = config_.clock->wall();
    endpoint_pass(out);
  } catch (const std::exception& e) {
    // The check store is unreachable or broke off: this cycle ends here, the loop goes on.
    config_.logger->warn("Check store read failed, cycle cut short: {}", e.what());
  }
  if (out.interrupted) return out;
  const double t1 = config_.clock->wall();
  out.pass_seconds = t1 - t0;
  out.sleep_seconds = cycle_sleep(out.pass_seconds, &out.overrun);
  if (out.overrun) {
    config_.logger->warn("Endpoint pass took {:.3f} seconds, more than the check interval allows",
                         out.pass_seconds);
  }
  return out;
}

}  // namespace zelkor
