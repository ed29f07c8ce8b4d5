#include "daemon/worker_thread.h"

#include <vector>

#include "checks/url.h"
#include "common/errors.h"
#include "common/telemetry.h"
#include "daemon/consumer.h"
#include "daemon/health.h"
#include "daemon/status_view.h"
#include "store/statetracker.h"
#include "store/store_redis.h"

namespace zelkor {

std::shared_ptr<Store> open_state_store(const Config& config) {
  const StoreSettings& s = config.state_store.value();
  return std::make_shared<RedisStore>(
      RedisStoreOptions{.host = s.host, .port = s.port, .prefix = s.prefix});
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

  void keep(std::shared_ptr<const Value> result) {
    // New holders are made only from old ones, so a count down to 1 (this one) stays 1.
    std::erase_if(held_, [](const auto& r) { return r.use_count() == 1; });
    if (held_.size() == capacity) held_.erase(held_.begin());
    held_.push_back(std::move(result));
  }

  static constexpr std::size_t capacity = 8;

 private:
  std::vector<std::shared_ptr<const Value>> held_;
};

void process_item(Config& config, StateTracker& tracker, OwnResults& own,
                  const std::shared_ptr<const WorkItem>& item) {
  auto result = config.handle_check(*item->config);
  if (!result) return;  // skipped with a warning, or no attempt made
  struct Keep {
    OwnResults& own;
    std::shared_ptr<const Value>& result;
    ~Keep() { own.keep(std::move(result)); }
  } keep{own, result};
  ResultEntry entry{item, result};
  // Metrics first: every result reaches the metrics dispatcher whatever the state store does.
  config.metric_queue.put(entry);
  const Value& rc = (*result)["rc"];
  const int rc_num = rc.is_number() ? rc.get<int>() : 0;
  // One read of the state record, then one write: a create-only one on a first sight, so that
  // of two workers racing on a new endpoint only one announces it.
  double since = 0;
  const Observation seen =
      tracker.observe(item->name, rc, *result, config.status_view ? &since : nullptr);
  if (config.status_view) {
    config.status_view->record(
        item->name, text_of(redact_url_value(item->config->value("endpoint", Value()))),
        rc.is_number() ? rc_num : -1, text_of(result->value("rc_text", Value())), since,
        epoch_seconds(config.clock->wall()));
  }
  if (auto* t = telemetry(); t && seen != Observation::unchanged) {
    t->state_changed(seen == Observation::first_sight ? StateChange::first_sight
                                                      : StateChange::changed);
  }
  switch (seen) {
    case Observation::first_sight:
      config.logger->info("{} state changed(1st) rc={}", item->name, rc_num);
      config.alert_queue.put(std::move(entry));
      break;
    case Observation::changed:
      config.logger->info("{} state changed rc={}", item->name, rc_num);
      config.alert_queue.put(std::move(entry));
      break;
    case Observation::unchanged:
      break;
  }
}

}  // namespace

void worker_thread(Config& config, const StoreFactory& make_store) {
  log_thread_started(config.logger, "Worker");
  std::unique_ptr<StateTracker> tracker;
  OwnResults own;
  // The store is opened again at the next item when it cannot be made now, so a worker never
  // ends because the state store was away at its start.
  auto ensure_tracker = [&]() -> bool {
    if (tracker) return true;
    try {
      tracker = std::make_unique<StateTracker>(
          StateTrackerOptions{.state_backend = make_store(config), .clock = config.clock});
      return true;
    } catch (const std::exception& e) {
      config.logger->warn("Worker cannot open its state store: {}", e.what());
      if (auto* t = telemetry()) t->store_error(StoreKind::state);
      return false;
    }
  };
  ensure_tracker();
  auto check = [&](std::shared_ptr<const QueuedCheck>& queued) {
    if (!ensure_tracker()) return;
    auto item = unpack_work_item(*queued);
    queued.reset();
    // Until it is done, the pass does not queue this endpoint again.
    ItemsInProgress::Running running(config.in_progress, item);
    try {
      process_item(config, *tracker, own, item);
    } catch (const std::exception& e) {
      config.logger->warn("Check of {} failed: {}", item->name, e.what());
      if (auto* t = telemetry(); t && dynamic_cast<const RedisError*>(&e)) {
        t->store_error(StoreKind::state);
      }
    }
  };
  HealthBeat beat(config.health.get(), "worker");
  consume(config, config.work_queue, beat, {.entry = check});
}

}  // namespace zelkor
