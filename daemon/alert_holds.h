#pragma once
// The holds of alert events: the one step between "the state record changed" and "the alert event
// is queued", which decides whether the event goes out now or is held back by a silence, a
// maintenance window or a failed endpoint this one depends on, and which releases what was held
// once nothing holds it. While a change is held, the status last sent to the alert server is
// kept in the state store (held:REST), so that a restart or another member of the group releases
// exactly what this daemon would have: one event when the status then differs from it, none when
// the endpoint is back where it was. Checks, state records and measurements never wait for it.
// Workers call decide() from their own threads with their own store; the main thread reads the
// silences and held names through a HoldsReader (at each pass and every few seconds between);
// notes() serves the admin server from any thread. Everything shared is under one lock of its
// own, held for lookups only, never across a store call.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checks/alert_rules.h"
#include "checks/check_result.h"
#include "checks/records.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/telemetry.h"
#include "daemon/endpoint_notes.h"
#include "settings/settings.h"
#include "store/statetracker.h"
#include "store/store.h"

namespace zelkor {

class RedisStore;

// How often the reader reads the silences and the held names between passes.
inline constexpr Seconds HOLDS_READ_EVERY{5};
// How far a chain of dependencies is followed.
inline constexpr int DEPENDENCY_DEPTH = 8;

class AlertHolds {
 public:
  AlertHolds(Logger logger, std::shared_ptr<Clock> clock);

  // Reader: the silences (records "silence:ID", JSON) and, with `held`, the names with a held
  // change, from the state store. A failure is one WARNING until a read succeeds again; the
  // silences last read stay in force meanwhile.
  // With `names`, those silence records are read instead of the listing's.
  void refresh(Store& store, bool held = true, const std::vector<std::string>* names = nullptr);
  // Reader: a read that could not be made (the store not opened); the same one WARNING.
  void read_failed(const std::string& why);
  // Main thread, at each pass: a new cycle of warnings (dependency loops, bad windows).
  void new_cycle();

  // Worker, after its state tracker saw the result (`previous` is the state before it, null
  // after a first sight): true when the alert of the result goes out now. `state` is the
  // worker's state store. A failure to keep the held status lets the alert go, with a WARNING:
  // an alert is never lost to the hold itself.
  bool decide(Store& state, const WorkItem& item, const CheckResult& result, Observation seen,
              const Value& previous);

  // Why the endpoint's alerts are held now, for the admin server. Cheap, any thread.
  EndpointNotes notes(std::string_view name) const;
  std::size_t silences_active() const;

 private:
  struct Found {
    AlertHold hold;
    std::string log_line;
    HoldReason reason;
  };
  std::shared_ptr<const std::vector<Silence>> _silences() const;
  // What holds the endpoint now; with `dependency` also a failed endpoint it depends on.
  std::optional<Found> _hold_for(Store& state, const std::string& name, const CheckResult& result,
                                 bool dependency);
  std::optional<Found> _dependency(Store& state, const std::string& name, const std::string& first);
  void _note(const std::string& name, const std::optional<AlertHold>& hold);
  void _learn_dependency(const std::string& name, const CheckResult& result);
  // Once per cycle for each text.
  void _warn_once(const std::string& text);
  bool _holds_change(Store& state, const std::string& name, const Found& found,
                     const Value& previous);
  bool _release(Store& state, const std::string& name, const CheckResult& result, Observation seen);

  Logger logger_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex lock_;
  std::shared_ptr<const std::vector<Silence>> silences_;     // guarded by lock_
  std::set<std::string, std::less<>> held_;                  // endpoint names; guarded by lock_
  std::unordered_map<std::string, AlertHold> notes_;         // guarded by lock_
  std::unordered_map<std::string, std::string> depends_on_;  // guarded by lock_
  std::set<std::string> warned_;                             // guarded by lock_, per cycle
  std::set<std::string> announced_;                          // silence ids; guarded by lock_
  std::atomic<bool> any_silence_{false};
  std::atomic<std::size_t> held_count_{0};
  std::atomic<std::size_t> notes_count_{0};
  std::atomic<std::size_t> dependencies_{0};
  std::atomic<std::size_t> active_{0};
  bool read_failing_ = false;  // the reader's own
};

// The reads of silences and held names, made by the main thread between its own store calls:
// the held names and the silences at each pass, the silences again every HOLDS_READ_EVERY in
// between. Over the check store's connection when the state store is on the same Redis (so that
// the daemon opens no connection for it), else over one of its own, opened when first needed
// and again after a failure. Each read is bounded by the store's time limits. Main thread only.
class HoldsReader {
 public:
  HoldsReader(AlertHolds& holds, const StoreSettings& state_store, RedisStore* check_store,
              std::shared_ptr<Clock> clock = nullptr, Seconds every = HOLDS_READ_EVERY);
  ~HoldsReader();
  HoldsReader(const HoldsReader&) = delete;
  HoldsReader& operator=(const HoldsReader&) = delete;

  // At the start of a pass: a new cycle of warnings, the silences and the held names.
  void at_pass();
  // Between passes, before a sleep of `sleep`: the silences when their read is due; the sleep
  // shortened to the next read.
  Seconds between(Seconds sleep);

 private:
  void _read(bool held);

  AlertHolds& holds_;
  StoreSettings state_store_;
  RedisStore* check_store_;
  std::shared_ptr<Clock> clock_;
  Seconds every_;
  std::unique_ptr<Store> store_;
  std::function<std::vector<std::string>()> index_;  // the ids of SILENCE_INDEX
  std::vector<std::string> listed_;                  // the silence names of the last listing
  SteadyTime next_read_{};
};

}  // namespace zelkor
