#include "daemon/scheduler.h"

#include <algorithm>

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
                     PassPlanner plan_pass, std::size_t read_window)
    : config_(config),
      store_(check_store),
      interrupted_(std::move(interrupted)),
      plan_pass_(std::move(plan_pass)),
      read_window_(read_window == 0 ? 1 : read_window) {}

namespace {
std::string profile_label(const std::optional<Value>& record) {
  if (record && record->is_object()) {
    auto it = record->find("profile_name");
    if (it != record->end()) return text_of(*it);
  }
  return "(no profile_name)";
}
}  // namespace

bool Scheduler::read_records(std::vector<std::string>& names, const NameFilter& own,
                             const RecordSink& sink) {
  std::vector<std::string> window;
  window.reserve(std::min(read_window_, names.size()));
  auto drain = [&]() -> bool {
    if (stop_requested()) return false;
    auto reads = store_.get_many(window);
    for (std::size_t i = 0; i < window.size(); ++i) {
      if (stop_requested()) return false;
      sink(window[i], reads[i]);
    }
    window.clear();
    return true;
  };
  for (auto& name : names) {
    if (own && !own(name)) continue;
    // Moved, not copied: a name read into a work item is the only copy left.
    window.push_back(std::move(name));
    if (window.size() == read_window_ && !drain()) return false;
  }
  return window.empty() || drain();
}

bool Scheduler::record_readable(const std::string& name, const char* kind, const StoreRead& read) {
  if (!read.error) return true;
  try {
    std::rethrow_exception(read.error);
  } catch (const RedisConnectionError&) {
    throw;  // the store is away: the rest of the cycle would fail the same way
  } catch (const std::exception& e) {
    // One bad record (not JSON, a wrong-type key) must not hide the others.
    config_.logger->warn("Skipping {} record {}: {}", kind, name, e.what());
  }
  return false;
}

void Scheduler::load_profiles() {
  auto names = store_.keys("profile");
  read_records(names, {}, [&](std::string&, StoreRead& read) {
    if (read.error) std::rethrow_exception(read.error);
    config_.logger->info("Adding profile {}", profile_label(read.value));
    config_.add_or_update_check_profile(read.value.value_or(Value()));
  });
}

void Scheduler::refresh_profiles() {
  auto names = store_.keys("profile");
  read_records(names, {}, [&](std::string& name, StoreRead& read) {
    if (!record_readable(name, "profile", read)) return;
    config_.add_or_update_check_profile(read.value.value_or(Value()));
  });
}

void Scheduler::endpoint_pass(CycleOutcome& out) {
  const NameFilter own = plan_pass_ ? plan_pass_() : NameFilter();
  auto names = store_.keys("endpoint");
  const bool complete = read_records(names, own, [&](std::string& name, StoreRead& read) {
    if (!record_readable(name, "endpoint", read)) return;
    auto& record = read.value;
    if (!record) {
      config_.logger->warn("Skipping endpoint record {}: it is gone or empty", name);
      return;
    }
    if (!record->is_object()) {
      config_.logger->warn("Skipping endpoint record {}: not a JSON object", name);
      return;
    }
    if (!endpoint_enabled(*record)) {
      config_.logger->debug("Skipping check for disabled endpoint {}",
                            text_of(record->value("endpoint", Value())));
      return;
    }
    auto config = std::make_shared<const Value>(std::move(*record));
    config_.work_queue.put(
        std::make_shared<const WorkItem>(WorkItem{std::move(name), std::move(config)}));
    ++out.queued;
  });
  if (!complete) out.interrupted = true;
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
