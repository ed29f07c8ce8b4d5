#pragma once
// Config: the daemon state that every thread shares for the whole run: the three queues, the exit
// flag, the registries of check handlers and check profiles, the settings and the logger.
// The handlers and profiles are the CheckRegistry `checks` (handler_map, profile_map and
// profile_lock name its members); flags is atomic.
// handle_check may be called from any number of check workers at once.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "checks/check_handler.h"
#include "checks/check_registry.h"
#include "checks/records.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/value.h"
#include "daemon/blocking_queue.h"
#include "daemon/in_progress.h"
#include "settings/settings.h"

namespace zelkor {

class Health;
class StatusView;

inline constexpr int CHECK_INTERVAL_DEFAULT = 180;
inline constexpr std::chrono::seconds METRIC_BACKOFF{300};
inline constexpr unsigned CONFIG_FLAG_EXIT = 1;
inline constexpr std::chrono::milliseconds QUEUE_WAIT_DEFAULT{5000};

struct ConfigOptions {
  Logger logger;
  std::optional<long long> work_threads;
  std::optional<StoreSettings> check_store;
  std::optional<StoreSettings> state_store;
  Value daemon_config;  // the parsed file, whole
  std::optional<AlertSettings> alerting;
  std::optional<MetricsSettings> metrics;
  std::shared_ptr<Clock> clock;                               // default: the system clock
  std::chrono::milliseconds queue_wait = QUEUE_WAIT_DEFAULT;  // tests shorten it
};

class Config {
 public:
  explicit Config(ConfigOptions opts = {});

  BlockingQueue<std::shared_ptr<const QueuedCheck>> work_queue;
  ItemsInProgress in_progress;  // the items check workers are running
  BlockingQueue<ResultEntry> alert_queue;
  BlockingQueue<ResultEntry> metric_queue;
  std::atomic<unsigned> flags{0};
  CheckRegistry checks;  // the handlers, the profiles and the routing of records to them
  std::map<std::string, std::shared_ptr<const CheckHandler>>& handler_map = checks.handler_map;
  std::map<std::string, std::shared_ptr<const Value>>& profile_map = checks.profile_map;
  std::mutex& profile_lock = checks.profile_lock;
  long long work_threads = 2;
  Logger logger;
  std::optional<StoreSettings> check_store;
  std::optional<StoreSettings> state_store;
  Value daemon_config;
  std::optional<AlertSettings> alerting;
  std::optional<MetricsSettings> metrics;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds queue_wait;
  // Set by main before the first thread starts, and only when the admin server is configured.
  std::shared_ptr<Health> health;
  std::shared_ptr<StatusView> status_view;

  bool exiting() const { return (flags.load() & CONFIG_FLAG_EXIT) != 0; }
  void set_exit() { flags.fetch_or(CONFIG_FLAG_EXIT); }

  // Registers a handler under its _type: "Improper handler provided" for none or an empty type,
  // "Duplicate handler provided" for a type already registered.
  void add_check_handler(std::shared_ptr<const CheckHandler> handler);

  // Strict registration; every failure raised as InvalidArgument.
  void add_check_profile(const Value& profile);

  // Lenient registration used at start-up and every cycle: warns and skips what it cannot use,
  // else stores the profile under its profile_name, replacing any earlier one.
  void add_or_update_check_profile(const Value& profile);

  // The profile registered under the name, or null.
  std::shared_ptr<const Value> find_profile(const std::string& name) const;

  // The check dispatch (CheckRegistry::dispatch) with the exit flag as its stop and this
  // logger. Null when the record is skipped (warned and counted) or there is no result.
  std::shared_ptr<const Value> handle_check(const Value& request) const;

  // Starts a new cycle of limit warnings; called by the scheduler at the start of every cycle.
  void new_warning_cycle();

 private:
  // The record's WARNING line and its count.
  void skipped(const CheckSkip& skip) const;
};

}  // namespace zelkor
