#pragma once
// The scheduling cycle: refresh the profiles from the check store, list the endpoint records and
// queue one work item per enabled record. Runs on the main thread only and owns no thread: the
// caller sleeps between cycles, so tests drive cycles directly with a fake clock. Failures inside
// a cycle are logged and never escape run_cycle; `interrupted` is polled between records and
// before every batch read.
//
// Records are read in windows of names, one batch read each: a pass costs a round trip per
// window rather than per record, and holds no more than one window of replies at a time.
//
// Each pass refreshes the schedule (daemon/schedule.h) from the records it reads; between passes
// queue_due() queues the endpoints whose due moment has come and says how long the caller may
// sleep. Without intervals and without tuning/spread every enabled endpoint is queued at each
// pass and nothing between passes, as it always was.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/run_state.h"
#include "daemon/schedule.h"
#include "store/store.h"

namespace zelkor {

class StatusView;

struct CycleOutcome {
  Seconds pass_time{0};       // T1 - T0, the endpoint pass
  Seconds sleep_time{0};      // what the caller sleeps before the next cycle
  bool overrun = false;       // the pass left less than a second of the period
  bool interrupted = false;   // the stop came during the cycle
  bool store_failed = false;  // a read of the check store failed and cut the cycle short
  std::size_t queued = 0;
  // Endpoints due whose item of an earlier cycle was still queued or running, each counted once,
  // since the last pass: at this pass and in between.
  std::size_t held_back = 0;
  std::size_t scheduled = 0;  // endpoints on their own time in the schedule after the pass
};

// The sleep after a pass: the period (180 s unless given) less the pass, or 1 second when that is
// below 1.
Seconds cycle_sleep(Seconds pass_time, bool* overrun = nullptr);
Seconds cycle_sleep(Seconds pass_time, Seconds period, bool* overrun);

// What the main loop does next between passes.
struct BetweenPasses {
  bool pass_due = false;  // the next pass is due now
  // Otherwise: how long it may sleep, until the next due moment (but at least the schedule's
  // batch) or the next pass, whichever comes first.
  Seconds sleep{0};
  std::size_t queued = 0;
};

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
  ScheduleOptions schedule;  // the period and the spread (tuning/period, tuning/spread)
  // The admin server's view, told at each pass which endpoints are still this daemon's and which
  // are disabled; null without the admin server.
  StatusView* status_view = nullptr;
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

  // Between passes: queues every endpoint whose due moment has come (or holds it back while its
  // last item is still queued or running), and says whether the pass at `next_pass` is due or how
  // long to sleep before the next due moment or that pass, whichever comes first.
  BetweenPasses queue_due(SteadyTime next_pass);

  const Schedule& schedule() const { return schedule_; }

 private:
  using RecordSink = std::function<void(std::string& name, StoreRead& read)>;

  bool stop_requested() const { return interrupted_ && interrupted_(); }
  // Reads the records of the names that `own` keeps (all of them without a filter), window by
  // window, and hands each to `sink` in the names' order; the sink may take the name. False when
  // the interrupt came first. A failure of a whole batch read passes to the caller. `between`,
  // when given, runs after each window's records are handed on.
  bool read_records(std::vector<std::string> names, const NameFilter& own, const RecordSink& sink,
                    const std::function<void()>& between = {});
  // Queues the endpoints of the schedule due at `now` (or holds them back); how many it queued.
  std::size_t take_due(WallTime now);
  // False, with the warning, when the read failed for this record alone; a lost connection
  // raises, since the rest of the cycle would fail the same way.
  bool record_readable(const std::string& name, const char* kind, const StoreRead& read);
  void refresh_profiles();
  void endpoint_pass(CycleOutcome& out);
  // The endpoint's own interval (its record's, else its profile's), with a WARNING once per pass
  // for a value that is not one; none: the period.
  std::optional<std::int64_t> own_interval(const std::string& name, const Value& record);

  SchedulerParts parts_;
  Store& store_;
  std::function<bool()> interrupted_;
  PassPlanner plan_pass_;
  std::size_t read_window_;
  Schedule schedule_;
  // The interval of each profile used in this pass, once read (and warned about).
  using ProfileIntervals = std::map<std::string, std::optional<std::int64_t>, std::less<>>;
  ProfileIntervals profile_intervals_;
  ProfileIntervals::const_iterator last_profile_ = profile_intervals_.end();
};

}  // namespace zelkor
