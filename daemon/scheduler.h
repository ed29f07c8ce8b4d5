#pragma once
// The scheduling cycle: refresh the profiles from the check store, list the endpoint records and
// queue one work item per enabled record. Runs on the main thread only and owns no thread: the
// caller sleeps between cycles, so tests drive cycles directly with a fake clock. Failures inside
// a cycle are logged and never escape run_cycle; `interrupted` is polled between records and
// before every batch read.
//
// Records are read in windows of names, one batch read each: a pass costs a round trip per
// window rather than per record, and holds no more than one window of replies at a time.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/run_state.h"
#include "store/store.h"

namespace zelkor {

struct CycleOutcome {
  Seconds pass_time{0};       // T1 - T0, the endpoint pass
  Seconds sleep_time{0};      // what the caller sleeps before the next cycle
  bool overrun = false;       // the pass left less than a second of the period
  bool interrupted = false;   // the stop came during the cycle
  bool store_failed = false;  // a read of the check store failed and cut the cycle short
  std::size_t queued = 0;
  std::size_t held_back = 0;  // endpoints whose item of an earlier cycle is still queued or running
};

// The sleep after a pass: the period less the pass, or 1 second when that is below 1.
Seconds cycle_sleep(Seconds pass_time, bool* overrun = nullptr);

// Whether this daemon checks the endpoint of a name in the current pass.
using NameFilter = std::function<bool(std::string_view name)>;
// Asked once at the start of every endpoint pass, on the names alone and before any endpoint
// record is read. An empty planner, or an empty filter, means every endpoint. Must not throw.
using PassPlanner = std::function<NameFilter()>;

// Names per batch read. Large enough that the round trip is a small part of a window's cost,
// small enough that the replies of one window stay a few hundred KiB.
inline constexpr std::size_t READ_WINDOW = 1024;

// What the scheduling cycle uses of the run-time state: it fills the work queue, reads which items
// are still queued or running, and registers the profiles.
struct SchedulerParts {
  BlockingQueue<std::shared_ptr<const QueuedCheck>>* work_queue = nullptr;
  const ItemsInProgress* in_progress = nullptr;
  CheckRegistry* checks = nullptr;
  Logger logger;
  std::shared_ptr<Clock> clock;
};

SchedulerParts scheduler_of(RunState& state);

// The lenient registration of a profile record: stored under its profile_name, replacing any
// earlier one, or warned about and counted as skipped.
void register_profile(CheckRegistry& checks, const Value& profile, const Logger& logger);

class Scheduler {
 public:
  // `read_window` names per batch read (0 counts as 1).
  Scheduler(SchedulerParts parts, Store& check_store, std::function<bool()> interrupted = {},
            PassPlanner plan_pass = {}, std::size_t read_window = READ_WINDOW);

  // The initial load at start-up: an INFO line per record, then the lenient registration.
  // Store failures and undecodable records raise (start-up is refused).
  void load_profiles();

  // Polled between records and before every batch read from now on.
  void set_interrupt(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }
  // Asked at the start of every endpoint pass from now on.
  void set_pass_planner(PassPlanner plan_pass) { plan_pass_ = std::move(plan_pass); }

  // One cycle: profile refresh, then the endpoint pass.
  CycleOutcome run_cycle();

 private:
  using RecordSink = std::function<void(std::string& name, StoreRead& read)>;

  bool stop_requested() const { return interrupted_ && interrupted_(); }
  // Reads the records of the names that `own` keeps (all of them without a filter), window by
  // window, and hands each to `sink` in the names' order; the sink may take the name. False when
  // the interrupt came first. A failure of a whole batch read passes to the caller.
  bool read_records(std::vector<std::string> names, const NameFilter& own, const RecordSink& sink);
  // False, with the warning, when the read failed for this record alone; a lost connection
  // raises, since the rest of the cycle would fail the same way.
  bool record_readable(const std::string& name, const char* kind, const StoreRead& read);
  void refresh_profiles();
  void endpoint_pass(CycleOutcome& out);

  SchedulerParts parts_;
  Store& store_;
  std::function<bool()> interrupted_;
  PassPlanner plan_pass_;
  std::size_t read_window_;
};

}  // namespace zelkor
