#include "daemon/scheduler.h"

#include <algorithm>
#include <deque>
#include <future>
#include <string_view>
#include <unordered_set>

#include "common/errors.h"
#include "common/telemetry.h"

namespace zelkor {

Seconds cycle_sleep(Seconds pass_time, bool* overrun) {
  const Seconds sleep = Seconds(CHECK_INTERVAL_DEFAULT) - pass_time;
  const bool over = sleep < std::chrono::seconds(1);
  if (overrun != nullptr) *overrun = over;
  return over ? std::chrono::seconds(1) : sleep;
}

SchedulerParts scheduler_of(RunState& state) {
  return {.work_queue = &state.work_queue,
          .in_progress = &state.in_progress,
          .checks = &state.checks,
          .logger = state.logger,
          .clock = state.clock};
}

void register_profile(CheckRegistry& checks, const Value& profile, const Logger& logger) {
  if (auto skip = checks.add_or_update_check_profile(profile)) report_skip(logger, *skip);
}

Scheduler::Scheduler(SchedulerParts parts, Store& check_store, std::function<bool()> interrupted,
                     PassPlanner plan_pass, std::size_t read_window)
    : parts_(std::move(parts)),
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

bool Scheduler::read_records(std::vector<std::string> names, const NameFilter& own,
                             const RecordSink& sink) {
  // The listing is split into windows before the first read and each window is freed once its
  // records are handed on, so the listing's memory goes back to the heap as the work items fill
  // it, instead of lasting, empty names and all, to the end of the pass. Names are moved, never
  // copied: a name taken into a work item is the only copy left.
  std::vector<std::vector<std::string>> windows;
  for (auto& name : names) {
    if (own && !own(name)) continue;
    if (windows.empty() || windows.back().size() == read_window_) {
      windows.emplace_back().reserve(std::min(read_window_, names.size()));
    }
    windows.back().push_back(std::move(name));
  }
  std::vector<std::string>().swap(names);
  // While the records of one window are handed on, the next window is read (and decoded) on a
  // thread of its own, so its round trip overlaps the queueing instead of adding to it. Only one
  // thread uses the store at a time: the next read starts once the last one has returned. A
  // read still running when the pass ends early is waited for by the future's destructor.
  std::future<std::vector<StoreRead>> next;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (stop_requested()) return false;
    auto reads = w == 0 ? store_.get_many(windows[0]) : next.get();
    if (w + 1 < windows.size()) {
      next = std::async(std::launch::async,
                        [this, &ahead = windows[w + 1]] { return store_.get_many(ahead); });
    }
    auto& window = windows[w];
    for (std::size_t i = 0; i < window.size(); ++i) {
      if (stop_requested()) return false;
      sink(window[i], reads[i]);
    }
    std::vector<std::string>().swap(window);
  }
  return true;
}

bool Scheduler::record_readable(const std::string& name, const char* kind, const StoreRead& read) {
  if (!read.error) return true;
  try {
    std::rethrow_exception(read.error);
  } catch (const RedisConnectionError&) {
    throw;  // the store is away: the rest of the cycle would fail the same way
  } catch (const std::exception& e) {
    // One bad record (not JSON, a wrong-type key) must not hide the others.
    parts_.logger->warn("Skipping {} record {}: {}", kind, name, e.what());
    if (auto* t = telemetry()) t->record_skipped(SkipReason::unreadable);
  }
  return false;
}

void Scheduler::load_profiles() {
  read_records(store_.keys("profile"), {}, [&](std::string&, StoreRead& read) {
    if (read.error) std::rethrow_exception(read.error);
    parts_.logger->info("Adding profile {}", profile_label(read.value));
    register_profile(*parts_.checks, read.value.value_or(Value()), parts_.logger);
  });
}

void Scheduler::refresh_profiles() {
  read_records(store_.keys("profile"), {}, [&](std::string& name, StoreRead& read) {
    if (!record_readable(name, "profile", read)) return;
    register_profile(*parts_.checks, read.value.value_or(Value()), parts_.logger);
  });
}

namespace {
// The names of the items still queued or running, with the items that hold those names. Empty,
// and free, when the workers have caught up, as they normally have by the next pass.
struct Backlog {
  std::deque<std::shared_ptr<const QueuedCheck>> queued;
  std::vector<std::shared_ptr<const WorkItem>> running;
  std::unordered_set<std::string_view> names;

  explicit Backlog(const SchedulerParts& parts)
      : queued(parts.work_queue->snapshot()), running(parts.in_progress->snapshot()) {
    names.reserve(queued.size() + running.size());
    for (const auto& i : queued) names.insert(i->name);
    for (const auto& i : running) names.insert(i->name);
  }
};
}  // namespace

void Scheduler::endpoint_pass(CycleOutcome& out) {
  const NameFilter mine = plan_pass_ ? plan_pass_() : NameFilter();
  // Slow targets must not make the queue grow without end, nor an endpoint be checked twice in
  // a row: one whose last item is still waiting or running is left to that item.
  const Backlog backlog(parts_);
  NameFilter own = mine;
  if (!backlog.names.empty()) {
    own = [&](std::string_view name) {
      if (mine && !mine(name)) return false;
      if (!backlog.names.contains(name)) return true;
      ++out.held_back;
      return false;
    };
  }
  const bool complete =
      read_records(store_.keys("endpoint"), own, [&](std::string& name, StoreRead& read) {
        if (!record_readable(name, "endpoint", read)) return;
        auto& record = read.value;
        if (!record) {
          parts_.logger->warn("Skipping endpoint record {}: it is gone or empty", name);
          if (auto* t = telemetry()) t->record_skipped(SkipReason::missing);
          return;
        }
        if (!record->is_object()) {
          parts_.logger->warn("Skipping endpoint record {}: not a JSON object", name);
          if (auto* t = telemetry()) t->record_skipped(SkipReason::not_object);
          return;
        }
        if (!endpoint_enabled(*record)) {
          parts_.logger->debug("Skipping check for disabled endpoint {}", shown_endpoint(*record));
          if (auto* t = telemetry()) t->record_skipped(SkipReason::disabled);
          return;
        }
        parts_.work_queue->put(pack_work_item(std::move(name), *record));
        ++out.queued;
      });
  if (!complete) out.interrupted = true;
  if (out.held_back > 0) {
    parts_.logger->warn("{} endpoints still waiting from the last cycle were not queued again",
                        out.held_back);
  }
}

CycleOutcome Scheduler::run_cycle() {
  CycleOutcome out;
  parts_.checks->new_warning_cycle();
  const WallTime t0_fallback = parts_.clock->wall();
  WallTime t0 = t0_fallback;
  try {
    refresh_profiles();
    if (stop_requested()) {
      out.interrupted = true;
      return out;
    }
    t0 = parts_.clock->wall();
    endpoint_pass(out);
  } catch (const std::exception& e) {
    // The check store is unreachable or broke off: this cycle ends here, the loop goes on.
    parts_.logger->warn("Check store read failed, cycle cut short: {}", e.what());
    out.store_failed = true;
    if (auto* t = telemetry()) t->store_error(StoreKind::check);
  }
  if (out.interrupted) return out;
  const WallTime t1 = parts_.clock->wall();
  out.pass_time = t1 - t0;
  out.sleep_time = cycle_sleep(out.pass_time, &out.overrun);
  if (auto* t = telemetry()) t->pass_finished(out.pass_time, out.overrun);
  if (out.overrun) {
    parts_.logger->warn("Endpoint pass took {:.3f} seconds, more than the check interval allows",
                        out.pass_time.count());
  }
  return out;
}

}  // namespace zelkor
