#include "daemon/worker_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "store/statetracker.h"
#include "store/store_redis.h"

namespace zelkor {

std::shared_ptr<Store> open_state_store(const Config& config) {
  const StoreSettings& s = config.state_store.value();
  return std::make_shared<RedisStore>(
      RedisStoreOptions{.host = s.host, .port = s.port, .prefix = s.prefix});
}

namespace {

void process_item(Config& config, StateTracker& tracker, const std::shared_ptr<const WorkItem>& item) {
  auto result = config.handle_check(*item->config);
  if (!result) return;  // skipped with a warning, or no attempt made
  ResultEntry entry{item, result};
  // Metrics first: every result reaches the metrics dispatcher whatever the state store does.
  config.metric_queue.put(entry);
  const Value& rc = (*result)["rc"];
  const int rc_num = rc.is_number() ? rc.get<int>() : 0;
  // One read of the state record, then one write: a create-only one on a first sight, so that
  // of two workers racing on a new endpoint only one announces it.
  switch (tracker.observe(item->name, rc, *result)) {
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
  config.logger->info("[tid={}] Worker thread started", static_cast<long>(::syscall(SYS_gettid)));
  std::unique_ptr<StateTracker> tracker;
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
      return false;
    }
  };
  ensure_tracker();
  for (;;) {
    auto item = config.work_queue.take(config.queue_wait);
    if (!item) {
      if (config.exiting()) return;
      continue;
    }
    if (config.exiting()) return;
    if (!ensure_tracker()) continue;
    // Until it is done, the pass does not queue this endpoint again.
    ItemsInProgress::Running running(config.in_progress, *item);
    try {
      process_item(config, *tracker, *item);
    } catch (const std::exception& e) {
      config.logger->warn("Check of {} failed: {}", (*item)->name, e.what());
    }
  }
}

}  // namespace zelkor
