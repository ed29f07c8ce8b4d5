#pragma once
// The check worker: takes work items, runs each through the check dispatch (handle_check),
// queues every result for the metrics dispatcher and, on a first sight or a change of status
// found by its own state tracker, for the alert dispatcher. An endpoint whose check request has
// alert_thresholds/confirm above 1 changes status only once that many consecutive results give
// the new one (StateTracker::observe_confirmed); its pending counts are kept in the state store
// and shown through PendingChanges. Each worker owns its state store connection; an error on one
// item is logged and the worker goes on. Ends at its next take after the exit flag is set.

#include <functional>
#include <memory>
#include <optional>

#include "daemon/run_state.h"
#include "settings/settings.h"
#include "store/store.h"

namespace zelkor {

class AlertHolds;
class StatusView;

// Makes the worker's own state store; the daemon's opens a RedisStore on the state store.
using StoreFactory = std::function<std::shared_ptr<Store>()>;

StoreFactory state_store_opener(const StoreSettings& settings);

// What one worker uses.
struct WorkerThread {
  ThreadBasics basics;
  BlockingQueue<std::shared_ptr<const QueuedCheck>>* work_queue = nullptr;
  ItemsInProgress* in_progress = nullptr;
  BlockingQueue<ResultEntry>* metric_queue = nullptr;
  BlockingQueue<ResultEntry>* alert_queue = nullptr;
  const CheckRegistry* checks = nullptr;
  StatusView* status_view = nullptr;       // null without the admin server
  PendingChanges* pending = nullptr;       // null: not kept
  Seconds period{CHECK_INTERVAL_DEFAULT};  // an endpoint's interval when it sets none
  AlertHolds* holds = nullptr;             // null: every change is alerted at once
  StoreFactory make_store;
  // With the outbox: the list (its name under the state prefix) that holds each alert from
  // before its state record is written until it is delivered or kept; empty: none.
  std::string announce_list;
};

// A worker's part of the run-time state.
WorkerThread worker_of(RunState& state, StoreFactory make_store);

// The check dispatch as the worker runs it: the exit flag as its stop, the worker's log and
// clock. Null when the record is skipped (warned and counted) or there is no result.
std::shared_ptr<const CheckResult> handle_check(const CheckRegistry& checks, const Value& record,
                                                const ThreadBasics& basics);

void worker_thread(const WorkerThread& w);

}  // namespace zelkor
