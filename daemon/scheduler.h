#pragma once
// The scheduling cycle: refresh the profiles from the check store, list the endpoint records and
// queue one work item per enabled record. Runs on the main thread only and owns no thread: the
// caller sleeps between cycles, so tests drive cycles directly with a fake clock. Failures inside
// a cycle are logged and never escape run_cycle; `interrupted` is polled between store calls.

#include <functional>
#include <string_view>

#include "daemon/config.h"
#include "store/store.h"

namespace zelkor {

struct CycleOutcome {
  double pass_seconds = 0;   // T1 - T0, the endpoint pass
  double sleep_seconds = 0;  // what the caller sleeps before the next cycle
  bool overrun = false;      // the pass left less than a second of the period
  bool interrupted = false;  // the stop came during the cycle
  std::size_t queued = 0;
};

// The sleep after a pass: the period less the pass, or 1 second when that is below 1.
double cycle_sleep(double pass_seconds, bool* overrun = nullptr);

// "Enabled": no `enabled` key, or a value that equals true.
bool endpoint_enabled(const Value& record);

// Whether this daemon checks the endpoint of a name in the current pass.
using NameFilter = std::function<bool(std::string_view name)>;
// Asked once at the start of every endpoint pass, on the names alone and before any endpoint
// record is read. An empty planner, or an empty filter, means every endpoint. Must not throw.
using PassPlanner = std::function<NameFilter()>;

class Scheduler {
 public:
  Scheduler(Config& config, Store& check_store, std::function<bool()> interrupted = {},
            PassPlanner plan_pass = {});

  // The initial load at start-up: an INFO line per record, then the lenient registration.
  // Store failures and undecodable records raise (start-up is refused).
  void load_profiles();

  // One cycle: profile refresh, then the endpoint pass.
  CycleOutcome run_cycle();

 private:
  bool stop_requested() const { return interrupted_ && interrupted_(); }
  bool read_record(const std::string& name, const char* kind, std::optional<Value>& record);
  void refresh_profiles();
  void endpoint_pass(CycleOutcome& out);

  Config& config_;
  Store& store_;
  std::function<bool()> interrupted_;
  PassPlanner plan_pass_;
};

}  // namespace zelkor
