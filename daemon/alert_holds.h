#pragma once
// The holds of alert events: the one step between "the state record changed" and "the alert event
// is queued", which decides whether the event goes out now or is held back by a silence, a
// maintenance window or a failed endpoint this one depends on, and which releases what was held
// once nothing holds it. While a change is held, the status last sent to the alert server is
// kept in the state store (held:REST), so that a restart or another member of the group releases
// exactly what this daemon would have: one event when the status then differs from it, none when
// the endpoint is back where it was. Checks, state records and measurements never wait for it.
// Workers call decide() from their own threads with their own store; the silence reader calls
// refresh() (every few seconds and at each pass, woken by new_cycle()); notes() serves the admin
// server from any thread. Everything shared is under one lock of its own, held for lookups only,
// never across a store call.

#include <atomic>
#include <condition_variable>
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

class ExitFlag;
struct ThreadBasics;

// How often the reader reads the silences and the held names between passes.
inline constexpr Seconds HOLDS_READ_EVERY{5};
// How far a chain of dependencies is followed.
inline constexpr int DEPENDENCY_DEPTH = 8;

class AlertHolds {
 public:
  AlertHolds(Logger logger, std::shared_ptr<Clock> clock);

  // Reader: the silences (records "silence:ID", JSON) and the names with a held change, from the
  // state store. A failure is one WARNING until a read succeeds again; the silences last read
  // stay in force meanwhile.
  void refresh(Store& store);
  // Reader: a read that could not be made (the store not opened); the same one WARNING.
  void read_failed(const std::string& why);
  // Main thread, at each pass: a new cycle of warnings (dependency loops, bad windows) and the
  // reader woken for a read.
  void new_cycle();
  // Reader: sleeps until new_cycle(), `span` or the exit flag, whichever comes first.
  void wait(Seconds span, const ExitFlag& exit);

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
  bool wake_ = false;                                        // guarded by lock_
  std::condition_variable woken_;
  std::atomic<bool> any_silence_{false};
  std::atomic<std::size_t> held_count_{0};
  std::atomic<std::size_t> notes_count_{0};
  std::atomic<std::size_t> dependencies_{0};
  std::atomic<std::size_t> active_{0};
  bool read_failing_ = false;  // reader's own
};

// What the silence reader uses.
struct HoldsReader {
  const ExitFlag* exit = nullptr;
  Logger logger;
  AlertHolds* holds = nullptr;
  StoreSettings state_store;
  Seconds every = HOLDS_READ_EVERY;
};

// The reader's thread body: reads at once, then every `every` and at each pass, until the exit
// flag. It writes no log line of its own at its start or end.
void holds_reader_thread(const HoldsReader& r);
// One read, as the thread makes it, for the start-up.
void read_holds_once(const HoldsReader& r);

}  // namespace zelkor
