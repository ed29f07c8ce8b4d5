#include "daemon/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "checks/check_timing.h"
#include "common/errors.h"
#include "common/telemetry.h"
#include "daemon/status_view.h"

namespace zelkor {

Seconds cycle_sleep(Seconds pass_time, bool* overrun) {
  return cycle_sleep(pass_time, Seconds(CHECK_INTERVAL_DEFAULT), overrun);
}

Seconds cycle_sleep(Seconds pass_time, Seconds period, bool* overrun) {
  const Seconds sleep = period - pass_time;
  const bool over = sleep < std::chrono::seconds(1);
  if (overrun != nullptr) *overrun = over;
  return over ? std::chrono::seconds(1) : sleep;
}

SchedulerParts scheduler_of(RunState& state) {
  return {.work_queue = &state.work_queue,
          .in_progress = &state.in_progress,
          .checks = &state.checks,
          .logger = state.logger,
          .clock = state.clock,
          .status_view = state.status_view.get()};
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
      read_window_(read_window == 0 ? 1 : read_window),
      schedule_(parts_.schedule) {}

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
                             const RecordSink& sink, const std::function<void()>& between) {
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
    // After the last window the pass's end comes, and the loop after it takes what is due.
    if (between && w + 1 < windows.size()) between();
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

namespace {
// What one pass found of the check store as a whole, for the lines that sum it up: the endpoint
// records that name a profile the registry does not hold (each such check is skipped with the
// registry's own words, which do not say which record or profile), counted, the first by name
// kept.
class PassSummary {
 public:
  static constexpr std::size_t NAMED = 10;

  explicit PassSummary(const CheckRegistry& checks) : checks_(checks) {}

  void note(const std::string& name, const Value& record) {
    const auto wanted = record.find("check_profile");
    if (wanted == record.end()) return;  // skipped as a bad request, not for a profile
    if (wanted->is_string()) {
      // Records in a row mostly name the same profile; only names of registered profiles are
      // kept, so the names records make up cost nothing beyond their own record.
      const auto& profile = wanted->get_ref<const std::string&>();
      if (last_ != nullptr && profile == *last_) return;
      if (known_.contains(profile) || checks_.find_profile(profile) != nullptr) {
        last_ = &*known_.insert(profile).first;
        return;
      }
    }
    ++missing_;
    if (named_.size() == NAMED && name >= named_.rbegin()->first) return;
    named_.emplace(name, shown(wanted->is_string() ? wanted->get<std::string>() : wanted->dump()));
    if (named_.size() > NAMED) named_.erase(std::prev(named_.end()));
  }

  // A profile name as the line shows it: a record may hold a name of any length, the line stays
  // one a reader can take in.
  static std::string shown(std::string text) {
    constexpr std::size_t MOST = 64;
    if (text.size() <= MOST) return text;
    std::size_t cut = MOST;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "...";
  }

  void report(std::size_t listed, const Logger& logger) const {
    if (listed == 0) {
      logger->warn(
          "The check store holds no endpoint records; zelkorctl validate shows what it holds");
    }
    if (missing_ == 0) return;
    std::string names;
    for (const auto& [name, profile] : named_) {
      names += fmt::format("{}{} ({})", names.empty() ? "" : ", ", name, profile);
    }
    if (missing_ > named_.size()) names += fmt::format(" and {} more", missing_ - named_.size());
    logger->warn("{} endpoint record{} a missing profile: {}", missing_,
                 missing_ == 1 ? " names" : "s name", names);
  }

 private:
  const CheckRegistry& checks_;
  std::set<std::string, std::less<>> known_;  // registered profiles met in this pass
  const std::string* last_ = nullptr;         // in known_
  std::size_t missing_ = 0;
  std::map<std::string, std::string> named_;
};
}  // namespace

std::optional<std::int64_t> Scheduler::own_interval(const std::string& name, const Value& record) {
  const long long period = std::llround(parts_.schedule.period.count());
  const IntervalKey own = read_interval(record);
  if (own.state == IntervalKey::State::valid) return own.ms;
  if (own.state == IntervalKey::State::invalid) {
    parts_.logger->warn("Endpoint record {}: {}; it is checked every {} seconds (the period)", name,
                        interval_problem(own), period);
    return std::nullopt;
  }
  const auto wanted = record.find("check_profile");
  if (wanted == record.end() || !wanted->is_string()) return std::nullopt;
  const auto& profile_name = wanted->get_ref<const std::string&>();
  // Records in a row mostly name the same profile.
  if (last_profile_ != profile_intervals_.end() && last_profile_->first == profile_name) {
    return last_profile_->second;
  }
  auto known = profile_intervals_.find(profile_name);
  if (known == profile_intervals_.end()) {
    const auto profile = parts_.checks->find_profile(profile_name);
    const IntervalKey key = profile ? read_interval(*profile) : IntervalKey{};
    if (key.state == IntervalKey::State::invalid) {
      parts_.logger->warn(
          "Check profile {}: {}; its endpoints are checked every {} seconds (the period)",
          profile_name, interval_problem(key), period);
    }
    known = profile_intervals_
                .emplace(profile_name, key.state == IntervalKey::State::valid
                                           ? std::optional<std::int64_t>(key.ms)
                                           : std::nullopt)
                .first;
  }
  last_profile_ = known;
  return known->second;
}

void Scheduler::endpoint_pass(CycleOutcome& out) {
  const NameFilter mine = plan_pass_ ? plan_pass_() : NameFilter();
  // Slow targets must not make the queue grow without end, nor an endpoint be checked twice in
  // a row: one whose last item is still waiting or running is left to that item.
  const Backlog backlog(parts_);
  std::vector<std::string> names = store_.keys("endpoint");
  const std::size_t listed = names.size();
  PassSummary summary(*parts_.checks);
  schedule_.begin_pass(parts_.clock->wall(), static_cast<bool>(mine));
  // Where the admin server shows them, every item carries its due times.
  schedule_.carry_times_at_passes(telemetry() != nullptr);
  const bool timed_pass = parts_.schedule.spread || telemetry() != nullptr;
  profile_intervals_.clear();
  last_profile_ = profile_intervals_.end();
  auto busy = [&](std::string_view name) {
    return !backlog.names.empty() && backlog.names.contains(name);
  };
  StatusView* view = parts_.status_view;
  if (view) view->begin_pass();
  // An endpoint whose item is still at work is left unread, as it always was, unless it is
  // checked on its own time: the schedule then has its record of this pass.
  const NameFilter own = [&](std::string_view name) {
    if (mine && !mine(name)) {
      schedule_.note_other(name);
      return false;
    }
    if (!busy(name) || schedule_.on_own_time(name)) return true;
    schedule_.held_unread();
    if (view) view->seen(name, false);
    return false;
  };
  // A pass over a million records takes seconds: what the schedule holds is queued when it comes
  // due meanwhile, in batches as between passes, instead of waiting for the pass's end.
  WallTime last_take = parts_.clock->wall();
  const auto take_meanwhile = [&] {
    if (schedule_.size() == 0) return;
    const WallTime now = parts_.clock->wall();
    if (now - last_take < parts_.schedule.batch) return;
    last_take = now;
    take_due(now);
  };
  bool complete = false;
  try {
    complete = read_records(
        std::move(names), own,
        [&](std::string& name, StoreRead& read) {
          if (!record_readable(name, "endpoint", read)) {
            // Unreadable now is not gone: it keeps its place on the page.
            if (view) view->seen(name, false);
            return schedule_.passed_over(name);
          }
          auto& record = read.value;
          if (!record) {
            schedule_.passed_over(name);
            parts_.logger->warn("Skipping endpoint record {}: it is gone or empty", name);
            if (auto* t = telemetry()) t->record_skipped(SkipReason::missing);
            return;
          }
          if (!record->is_object()) {
            schedule_.passed_over(name);
            parts_.logger->warn("Skipping endpoint record {}: not a JSON object", name);
            if (auto* t = telemetry()) t->record_skipped(SkipReason::not_object);
            return;
          }
          if (!endpoint_enabled(*record)) {
            schedule_.passed_over(name);
            parts_.logger->debug("Skipping check for disabled endpoint {}",
                                 shown_endpoint(*record));
            if (auto* t = telemetry()) t->record_skipped(SkipReason::disabled);
            if (view) view->seen(name, true, shown_endpoint(*record));
            return;
          }
          summary.note(name, *record);
          if (view) view->seen(name, false);
          const bool at_work = busy(name);
          const auto interval = own_interval(name, *record);
          // The time of day only where a due time needs it.
          const WallTime now = interval || timed_pass ? parts_.clock->wall() : WallTime{};
          Decision d = schedule_.offer(std::move(name), *record, interval, at_work, now);
          if (d.queue) {
            parts_.work_queue->put(std::move(d.queue));
            ++out.queued;
          }
        },
        take_meanwhile);
  } catch (...) {
    // The endpoints not read yet keep their places.
    schedule_.end_pass(false);
    if (view) view->end_pass(false);
    throw;
  }
  if (view) view->end_pass(complete);
  out.held_back = schedule_.held_back();
  schedule_.end_pass(complete);
  out.scheduled = schedule_.size();
  if (auto* t = telemetry()) t->schedule_size(out.scheduled);
  if (!complete) out.interrupted = true;
  if (complete) summary.report(listed, parts_.logger);
  if (out.held_back > 0) {
    parts_.logger->warn("{} endpoints still waiting from the last cycle were not queued again",
                        out.held_back);
  }
}

BetweenPasses Scheduler::queue_due(SteadyTime next_pass) {
  BetweenPasses out;
  const SteadyTime steady = parts_.clock->steady();
  if (steady >= next_pass) {
    out.pass_due = true;
    return out;
  }
  const WallTime now = parts_.clock->wall();
  out.queued = take_due(now);
  const Seconds to_pass = std::chrono::duration_cast<Seconds>(next_pass - steady);
  out.sleep = to_pass;
  if (const auto due = schedule_.next_due()) {
    // Due moments are whole milliseconds: the next one is at least that far off.
    out.sleep = std::min(to_pass, std::max({*due - now, parts_.schedule.batch, Seconds(0.001)}));
  }
  return out;
}

std::size_t Scheduler::take_due(WallTime now) {
  // The running items are looked at once per batch, and only when an item is not queued.
  std::optional<std::set<std::string, std::less<>>> running;
  auto is_running = [&](std::string_view name) {
    if (!running) {
      running.emplace();
      for (const auto& item : parts_.in_progress->snapshot()) running->insert(item->name);
    }
    return running->contains(name);
  };
  return schedule_.take_due(now, is_running, [&](std::shared_ptr<const QueuedCheck> item) {
    parts_.work_queue->put(std::move(item));
  });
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
  out.sleep_time = cycle_sleep(out.pass_time, parts_.schedule.period, &out.overrun);
  if (auto* t = telemetry()) t->pass_finished(out.pass_time, out.overrun);
  if (out.overrun) {
    parts_.logger->warn("Endpoint pass took {:.3f} seconds, more than the check interval allows",
                        out.pass_time.count());
  }
  return out;
}

}  // namespace zelkor
