#include "daemon/worker_thread.h"

#include <cmath>
#include <vector>

#include "checks/check_timing.h"
#include "checks/confirm_key.h"
#include "common/errors.h"
#include "common/telemetry.h"
#include "daemon/alert_holds.h"
#include "daemon/alert_outbox.h"
#include "daemon/alert_thread.h"
#include "daemon/consumer.h"
#include "daemon/health.h"
#include "daemon/schedule.h"
#include "daemon/status_view.h"
#include "store/statetracker.h"
#include "store/store_redis.h"

namespace zelkor {

StoreFactory state_store_opener(const StoreSettings& settings) {
  return [settings]() -> std::shared_ptr<Store> {
    return std::make_shared<RedisStore>(
        RedisStoreOptions{.host = settings.host, .port = settings.port, .prefix = settings.prefix});
  };
}

WorkerThread worker_of(RunState& state, StoreFactory make_store) {
  return {.basics = state.basics(),
          .work_queue = &state.work_queue,
          .in_progress = &state.in_progress,
          .metric_queue = &state.metric_queue,
          .alert_queue = &state.alert_queue,
          .checks = &state.checks,
          .status_view = state.status_view.get(),
          .pending = &state.pending,
          .period = state.period,
          .holds = state.holds.get(),
          .make_store = std::move(make_store)};
}

namespace {

// The dispatch of handle_check, for an item that carries its due times: a check that must fit in
// its interval starts no further attempt once the endpoint's next check is due.
std::shared_ptr<const CheckResult> check_item(const CheckRegistry& checks, const Value& record,
                                              const ThreadBasics& basics, const DueTimes* times) {
  const ExitFlag* exit = basics.exit;
  auto out = checks.dispatch(
      record, {.stop = StopToken([exit] { return exit->is_set(); }),
               .log = basics.logger.get(),
               .clock = basics.clock.get(),
               .due = times && times->fits ? std::optional(times->next_due) : std::nullopt});
  if (auto* result = std::get_if<std::shared_ptr<const CheckResult>>(&out)) {
    return std::move(*result);
  }
  if (const auto* skip = std::get_if<CheckSkip>(&out)) report_skip(basics.logger, *skip);
  // The daemon's own shortage is no result of the target's: nothing reaches the state store,
  // the alerts or the metrics.
  if (const auto* none = std::get_if<OutOfDescriptors>(&out)) {
    basics.logger->error("Check of {} not made: the daemon is out of file descriptors ({})",
                         shown_endpoint(record), none->reason);
    if (auto* t = telemetry()) t->out_of_descriptors();
    if (basics.health) basics.health->out_of_descriptors();
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<const CheckResult> handle_check(const CheckRegistry& checks, const Value& record,
                                                const ThreadBasics& basics) {
  return check_item(checks, record, basics, nullptr);
}

namespace {

// A check result goes to the metrics and the alert threads by shared pointer, and whoever lets
// go of it last frees its whole tree. Freed on the metrics thread, every node of it went back to
// this worker's malloc arena under that arena's lock, which cost that thread more than building
// the metric line. So the worker keeps its last few results and lets go of each once the others
// are done with it. When they take longer, the oldest is let go anyway, so that at most
// `capacity` results stay held.
class OwnResults {
 public:
  OwnResults() { held_.reserve(capacity); }  // keep() then never allocates, nor throws

  void keep(std::shared_ptr<const CheckResult> result) {
    // New holders are made only from old ones, so a count down to 1 (this one) stays 1.
    std::erase_if(held_, [](const auto& r) { return r.use_count() == 1; });
    if (held_.size() == capacity) held_.erase(held_.begin());
    held_.push_back(std::move(result));
  }

  static constexpr std::size_t capacity = 8;

 private:
  std::vector<std::shared_ptr<const CheckResult>> held_;
};

// What the state tracker made of one result: the observation and, while a change waits to be
// confirmed, the stored status that stays.
struct Observed {
  Observation seen = Observation::unchanged;
  std::optional<int> kept_rc;
};

// How long a pending count outlives its latest result: a few of the endpoint's intervals, so
// that a restart or a handover in between keeps it, and a count left behind goes.
constexpr int PENDING_KEPT_FOR_INTERVALS = 3;

std::chrono::milliseconds pending_life(const WorkerThread& w, const CheckResult& result,
                                       const DueTimes* times) {
  std::chrono::milliseconds interval;
  if (times) {
    interval = std::chrono::round<std::chrono::milliseconds>(times->interval);
  } else if (const IntervalKey key = read_interval(result.request);
             key.state == IntervalKey::State::valid) {
    interval = std::chrono::milliseconds(key.ms);
  } else {
    interval = std::chrono::round<std::chrono::milliseconds>(w.period);
  }
  return PENDING_KEPT_FOR_INTERVALS * interval;
}

// The state record's observation of one result. With alert_thresholds/confirm above 1 a new
// status is taken only once confirmed, the count in the state store and in w.pending; without
// it (or with an invalid one, warned of once per cycle) every change is taken at once, in the
// one read and one write of the state record as ever.
Observed observe_result(const WorkerThread& w, StateTracker& tracker, const WorkItem& item,
                        const CheckResult& result, const DueTimes* times, double* since,
                        const std::function<void()>& before_change) {
  double* const last_change = w.status_view ? since : nullptr;
  auto data = [&] { return result.to_value(); };
  const ConfirmKey confirm = read_confirm(result.request);
  if (confirm.state == ConfirmKey::State::invalid &&
      w.checks->first_warning(item.name + "\nalert_thresholds/confirm")) {
    w.basics.logger->warn("Endpoint record {}: {}; its changes are taken at once", item.name,
                          confirm_problem(confirm));
  }
  if (confirm.results <= 1) {
    if (w.pending) w.pending->set(item.name, std::nullopt);  // free while nothing is pending
    return {tracker.observe(item.name, Value(result.rc), data, last_change, before_change),
            std::nullopt};
  }
  ConfirmedObservation got = tracker.observe_confirmed(
      item.name, Value(result.rc), data,
      {.confirm = confirm.results, .keep = pending_life(w, result, times)}, last_change,
      before_change);
  std::optional<PendingChange> change;
  std::optional<int> kept_rc;
  if (got.pending) {
    change = PendingChange{.rc = result.rc, .seen = got.pending->seen, .of = got.pending->of};
    w.basics.logger->debug("{}: status {} seen {} of {} times", item.name, result.rc, change->seen,
                           change->of);
    if (got.state.is_number_integer()) kept_rc = got.state.get<int>();
  }
  if (w.pending) w.pending->set(item.name, change);
  return {got.seen, kept_rc};
}

// The text of the stored status, from the state record's data; empty when it has none.
std::string stored_text(StateTracker& tracker, const std::string& name) {
  try {
    const Value data = tracker.get_data(name);
    if (data.is_object()) {
      if (auto it = data.find("rc_text"); it != data.end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
  } catch (const std::exception&) {
    // The view shows the status without a text; the check itself is done.
  }
  return {};
}

// With the outbox: puts the alert of a change in the announced list, before the state record
// that tells of the change is written, so that a daemon killed at any moment after that record
// sends the alert at its next start. A result that cannot become an event is not announced (the
// alert thread warns of it as ever). The store's failures raise: no record is then written.
std::shared_ptr<const std::string> announce(const WorkerThread& w, StateTracker& tracker,
                                            const ResultEntry& entry) {
  auto* redis = dynamic_cast<RedisStore*>(&tracker.impl());
  if (w.announce_list.empty() || redis == nullptr) return nullptr;
  std::string packet;
  try {
    packet = build_alert_event(entry, w.basics.clock).serialize();
  } catch (const std::exception&) {
    return nullptr;
  }
  auto announced =
      std::make_shared<const std::string>(encode_kept_alert({.name = entry.item->name,
                                                             .rc = entry.result->rc,
                                                             .rc_text = entry.result->rc_text,
                                                             .packet = std::move(packet)}));
  redis->conn().rpush(redis->prefix() + ":" + w.announce_list, *announced);
  return announced;
}

// An announced alert that does not go out after all: its record was not written (another
// worker's came first), or a hold keeps it back (its release is an alert of its own).
void withdraw(const WorkerThread& w, StateTracker& tracker, const std::string& announced) {
  try {
    auto& redis = dynamic_cast<RedisStore&>(tracker.impl());
    redis.conn().lrem(redis.prefix() + ":" + w.announce_list, 1, announced);
  } catch (const std::exception& e) {
    w.basics.logger->warn("Alert outbox: cannot withdraw an announced alert: {}", e.what());
  }
}

void process_item(const WorkerThread& w, StateTracker& tracker, OwnResults& own,
                  const std::shared_ptr<const WorkItem>& item, const DueTimes* times) {
  auto result = check_item(*w.checks, *item->config, w.basics, times);
  if (!result) return;  // skipped with a warning, or no attempt made
  struct Keep {
    OwnResults& own;
    std::shared_ptr<const CheckResult>& result;
    ~Keep() { own.keep(std::move(result)); }
  } keep{own, result};
  ResultEntry entry{item, result};
  // Metrics first: every result reaches the metrics dispatcher whatever the state store does.
  w.metric_queue->put(entry);
  const int rc = result->rc;
  // One read of the state record, then one write: a create-only one on a first sight, so that
  // of two workers racing on a new endpoint only one announces it. The record form of the
  // result is made only when the record takes it: on a first sight or a change.
  double since = 0;
  const auto before_change = [&] { entry.announced = announce(w, tracker, entry); };
  Observed observed;
  try {
    observed = observe_result(
        w, tracker, *item, *result, times, &since,
        w.announce_list.empty() ? std::function<void()>() : std::function<void()>(before_change));
  } catch (const InvalidArgument&) {
    // Another worker's first sight came first and announces it; a store failure keeps ours.
    if (entry.announced) withdraw(w, tracker, *entry.announced);
    throw;
  }
  const Observation seen = observed.seen;
  if (w.status_view) {
    std::optional<EndpointSchedule> schedule;
    if (times) {
      schedule = EndpointSchedule{.interval = times->interval.count(),
                                  .next_due = epoch_seconds(times->next_due)};
    }
    const std::string url = result->endpoint ? *result->endpoint : shown_endpoint(*item->config);
    const double now = epoch_seconds(w.basics.clock->wall());
    std::optional<double> response;
    if (const double t = result->probe->elapsed_time(); std::isfinite(t) && t >= 0) response = t;
    // Until a change is confirmed the view shows the stored status, with the text it was shown
    // with (read from the state record when this run has not shown it yet); its history has the
    // result itself.
    if (!observed.kept_rc) {
      w.status_view->record(item->name, url, rc, result->rc_text, since, now, schedule, response);
    } else if (!w.status_view->keep(item->name, *observed.kept_rc, now, schedule, rc, response)) {
      w.status_view->record(item->name, url, *observed.kept_rc, stored_text(tracker, item->name),
                            since, now, schedule, response);
    }
    w.status_view->record_request(item->name, Value::to_msgpack(result->request));
  }
  if (auto* t = telemetry(); t && seen != Observation::unchanged) {
    t->state_changed(seen == Observation::first_sight ? StateChange::first_sight
                                                      : StateChange::changed);
  }
  switch (seen) {
    case Observation::first_sight:
      w.basics.logger->info("{} state changed(1st) rc={}", item->name, rc);
      break;
    case Observation::changed:
      w.basics.logger->info("{} state changed rc={}", item->name, rc);
      break;
    case Observation::unchanged:
      break;
  }
  // Between the change and its alert: a silence, a window or a failed parent may hold it, and an
  // unchanged result may release what was held.
  const bool alert =
      w.holds ? w.holds->decide(tracker.impl(), *item, *result, seen, tracker.previous_state())
              : seen != Observation::unchanged;
  if (alert) {
    w.alert_queue->put(std::move(entry));
  } else if (entry.announced) {
    withdraw(w, tracker, *entry.announced);
  }
}

}  // namespace

void worker_thread(const WorkerThread& w) {
  const Logger& logger = w.basics.logger;
  log_thread_started(logger, "Worker");
  std::unique_ptr<StateTracker> tracker;
  OwnResults own;
  // The store is opened again at the next item when it cannot be made now, so a worker never
  // ends because the state store was away at its start.
  auto ensure_tracker = [&]() -> bool {
    if (tracker) return true;
    try {
      tracker = std::make_unique<StateTracker>(
          StateTrackerOptions{.state_backend = w.make_store(), .clock = w.basics.clock});
      return true;
    } catch (const std::exception& e) {
      logger->warn("Worker cannot open its state store: {}", e.what());
      if (auto* t = telemetry()) t->store_error(StoreKind::state);
      return false;
    }
  };
  ensure_tracker();
  auto check = [&](std::shared_ptr<const QueuedCheck>& queued) {
    if (!ensure_tracker()) return;
    // The due times live with the queued item: copied before it goes.
    std::optional<DueTimes> times;
    if (const DueTimes* t = due_times(queued)) times = *t;
    auto item = unpack_work_item(*queued);
    // Until it is done, neither the pass nor the schedule queues this endpoint again. It counts
    // as running before the queued item goes, so that it is always seen in one place or the
    // other.
    ItemsInProgress::Running running(*w.in_progress, item);
    queued.reset();
    if (auto* t = telemetry(); t && times) t->check_started(w.basics.clock->wall() - times->due);
    try {
      process_item(w, *tracker, own, item, times ? &*times : nullptr);
    } catch (const std::exception& e) {
      logger->warn("Check of {} failed: {}", item->name, e.what());
      if (auto* t = telemetry(); t && dynamic_cast<const RedisError*>(&e)) {
        t->store_error(StoreKind::state);
      }
    }
  };
  HealthBeat beat(w.basics.health, "worker");
  consume(w.basics, *w.work_queue, beat, {.entry = check});
}

}  // namespace zelkor
