#pragma once
// The check types and profiles of a run, the routing of an endpoint record to them (the profile
// it names and that profile's type, or why the record is skipped, in the words the daemon logs)
// and the dispatch that runs the check with its retries. The daemon and zelkorctl check run the
// same dispatch; each gives it its own stop token and log.
// Types are added before any check runs and only read afterwards; the profiles are replaced
// every cycle while checks read them, under a lock of the registry's own. Every operation may
// be called from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "checks/check_handler.h"
#include "checks/check_result.h"
#include "checks/request_limits.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/telemetry.h"
#include "common/value.h"

namespace zelkor {

// The bound of a profile's retries: at most this many attempts after the first.
inline constexpr double RETRIES_BOUND = 100;

// The keys of a check request that no check type reads itself: the registry's and the
// dispatchers'.
inline constexpr const char* COMMON_KEYS[] = {
    "profile_name",   "_type",    "retries",     "check_profile", "enabled",
    "alert_hostname", "interval", "retry_delay", "maintenance",   "depends_on"};

// Why a profile or an endpoint record is not used; `text` is the warning line the daemon writes.
struct CheckSkip {
  SkipReason reason;
  const char* text;
};

// What checks an endpoint record: its profile and that profile's type.
struct CheckRoute {
  std::shared_ptr<const Value> profile;
  std::shared_ptr<const CheckHandler> handler;
};

// A dispatch that reached its profile and handler but has no result, and says nothing of it.
enum class NoResult {
  retries_below_zero,  // the profile's retries is below 0: no attempt is made
  cut_short_by_stop,   // the stop cut an attempt short: no verdict on the target
};

// The end of one dispatch: the check result, the record's skip, no result, or no result because
// the daemon is out of file descriptors (an attempt's socket could not be made, or it failed
// while none could be opened): the caller keeps nothing of it and says so.
using Dispatched =
    std::variant<std::shared_ptr<const CheckResult>, CheckSkip, NoResult, OutOfDescriptors>;

// What the caller of a dispatch gives it for the one call.
struct DispatchHooks {
  // Asked after every attempt (no further one starts once it says stop) and handed to the
  // check type for the steps of an attempt. Empty: never.
  StopToken stop;
  // The limit warnings (WARNING) and the retry lines (DEBUG). Null: none.
  spdlog::logger* log = nullptr;
  // Times the check for the telemetry counts, and tells when `due` has come. Null: the system
  // clock.
  const Clock* clock = nullptr;
  // The time of day after which no further attempt starts (the endpoint's next check is due):
  // the last attempt's result is returned, with a DEBUG line. None: no such time.
  std::optional<WallTime> due;
  // Sleeps for up to the span, the wait of a retry_delay in slices; empty: the thread sleeps.
  // Tests hand a fake clock's advance.
  std::function<void(Seconds)> pause;
};

// The longest slice of a retry_delay's wait: the stop is asked at least this often.
inline constexpr std::chrono::milliseconds RETRY_WAIT_SLICE{50};

class CheckRegistry {
 public:
  // Registers a check type under its _type: "Improper handler provided" for none or an empty
  // type, "Duplicate handler provided" for a type already registered.
  void add_check_handler(std::shared_ptr<const CheckHandler> handler);
  // Every type of the list, in its order (builtin_check_types()).
  void add_check_handlers(const std::vector<std::shared_ptr<const CheckHandler>>& handlers);

  // The registered type names, in order; the type of a name, or null.
  std::vector<std::string> check_types() const;
  std::shared_ptr<const CheckHandler> find_handler(const std::string& type) const;
  // Every key that a profile or endpoint record may carry and something reads: COMMON_KEYS, then
  // each registered type's known_keys() in the order of check_types(), each key once. A key not
  // among them is read by nothing.
  std::vector<std::string> known_keys() const;
  // The profiles' names, in order.
  std::vector<std::string> profile_names() const;

  // Strict registration; every failure raised as InvalidArgument.
  void add_check_profile(const Value& profile);

  // Lenient registration: stores the profile under its profile_name, replacing any earlier one,
  // or gives the reason it is skipped.
  std::optional<CheckSkip> add_or_update_check_profile(const Value& profile);

  // The profile registered under the name, or null.
  std::shared_ptr<const Value> find_profile(const std::string& name) const;

  // The profile and handler that check an endpoint record, or the reason it is skipped.
  std::variant<CheckRoute, CheckSkip> route(const Value& request) const;

  // The check of an endpoint record: routed, then attempted until one gives rc 0, the retries
  // are spent or the stop comes (the last attempt's result is returned). With a retry_delay the
  // attempts are that far apart: the wait ends early at the stop, and none is begun when the
  // next attempt would start at or after `due` (an invalid retry_delay counts as 0, with a
  // WARNING as below). Errors of the check type pass to the caller.
  // Limits above their bounds (retries, retry_delay, the handler's limits()) are checked as the
  // bound, with a WARNING once per profile, key and source per warning cycle. Counted in the
  // telemetry by the final status when a registry is installed.
  Dispatched dispatch(const Value& request, const DispatchHooks& hooks) const;

  // Starts a new cycle of limit warnings.
  void new_warning_cycle();
  // True the first time in a warning cycle that `what` is asked about: for the callers of the
  // dispatch that warn of a record once per cycle too.
  bool first_warning(std::string what) const;

 private:
  void warn_above_bound(const std::string& profile_name, const LimitAboveBound& above,
                        spdlog::logger* log) const;
  // The wait before the next attempt: false when no further attempt is to start (the stop came,
  // or the next check would be due before the wait ends).
  bool wait_before_attempt(const Value& profile, const Value& request, const DispatchHooks& hooks,
                           const Clock& clock) const;

  std::map<std::string, std::shared_ptr<const CheckHandler>> handlers_;
  mutable std::mutex profiles_lock_;
  std::map<std::string, std::shared_ptr<const Value>> profiles_;  // guarded by profiles_lock_
  mutable std::mutex warned_lock_;
  mutable std::set<std::string> warned_;  // profile name, key and source warned about this cycle
};

}  // namespace zelkor
