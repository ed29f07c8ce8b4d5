#pragma once
// The daemon's run-time state: what main makes once and hands out in parts, each thread body
// taking only what it uses (its queue, the exit flag, its settings, the services it calls): the
// three queues, the items the workers are running, the check types and profiles, the exit flag,
// the log and the clock, and, with the admin server, the health and the view of the latest
// results. The queues, the flag, the registry, the health and the view are each thread-safe on
// their own; the rest is set before the first thread starts and only read afterwards.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "checks/check_registry.h"
#include "checks/check_result.h"
#include "checks/records.h"
#include "common/clock.h"
#include "common/logging.h"
#include "daemon/blocking_queue.h"
#include "daemon/endpoint_notes.h"
#include "daemon/in_progress.h"
#include "daemon/pending_changes.h"

namespace zelkor {

class AlertHolds;
class Health;
class StatusView;

inline constexpr int CHECK_INTERVAL_DEFAULT = 180;
inline constexpr std::chrono::milliseconds QUEUE_WAIT_DEFAULT{5000};

// Set once, when the daemon stops; every consumer thread reads it after each timed take.
class ExitFlag {
 public:
  bool is_set() const { return set_.load(); }
  void set() { set_.store(true); }

 private:
  std::atomic<bool> set_{false};
};

// What every consumer thread uses to take from its queue and to stop: the exit flag, the wait of
// one timed take, the clock, the log and, with the admin server, the health its beat reports to.
struct ThreadBasics {
  const ExitFlag* exit = nullptr;
  std::chrono::milliseconds queue_wait = QUEUE_WAIT_DEFAULT;
  std::shared_ptr<Clock> clock;
  Logger logger;
  Health* health = nullptr;

  bool exiting() const { return exit->is_set(); }
};

// What a check worker hands to the two dispatchers; one pair on both queues shares its objects.
struct ResultEntry {
  std::shared_ptr<const WorkItem> item;
  std::shared_ptr<const CheckResult> result;
  // With the outbox: the alert's entry (an encoded KeptAlert) as the worker put it in the
  // outbox's announced list before writing the state record; the alert thread sends its packet
  // and takes it from that list once delivered or kept in the outbox list. Null otherwise.
  std::shared_ptr<const std::string> announced;
};

struct RunStateOptions {
  Logger logger;                                              // default: INFO to standard error
  std::shared_ptr<Clock> clock;                               // default: the system clock
  std::chrono::milliseconds queue_wait = QUEUE_WAIT_DEFAULT;  // tests shorten it
};

class RunState {
 public:
  explicit RunState(RunStateOptions opts = {});

  ExitFlag exit;
  BlockingQueue<std::shared_ptr<const QueuedCheck>> work_queue;
  ItemsInProgress in_progress;  // the items check workers are running
  BlockingQueue<ResultEntry> alert_queue;
  BlockingQueue<ResultEntry> metric_queue;
  CheckRegistry checks;    // the check types, the profiles and the routing of records to them
  PendingChanges pending;  // the changes of status the workers have seen but not confirmed
  // The seconds between passes (tuning/period), set by main before the first thread starts.
  Seconds period{CHECK_INTERVAL_DEFAULT};
  Logger logger;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds queue_wait;
  // Set by main before the first thread starts, and only when the admin server is configured.
  std::shared_ptr<Health> health;
  std::shared_ptr<StatusView> status_view;
  // What holds alert events back (silences, maintenance windows, dependencies); always made.
  std::shared_ptr<AlertHolds> holds;

  bool exiting() const { return exit.is_set(); }
  void set_exit() { exit.set(); }

  ThreadBasics basics() const;
};

// What holds an endpoint's alerts, by record name, for the admin server: thread-safe and cheap.
std::function<EndpointNotes(std::string_view name)> holds_notes(const RunState& state);

// The warning line of a skipped profile or endpoint record, and its count.
void report_skip(const Logger& logger, const CheckSkip& skip);

}  // namespace zelkor
