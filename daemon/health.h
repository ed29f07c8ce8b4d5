#pragma once
// The daemon's health as /healthz tells it: the scheduling loop finished a pass lately (or is in
// its first), the last pass could read the check store and the check store answers its watch
// now, no check found the daemon out of file descriptors lately, and every worker and dispatcher
// thread is alive. Each thread owns a ThreadBeat and stores into it, with atomics only, when it
// came back from a take and when it began its current item; the main loop reports each pass. The
// verdict is a function of those readings and "now" (a Clock), so it is cheap enough to be asked
// every second and tests drive it with a fake clock. Thread-safe: beats are joined under a lock
// (once per thread), read by the verdict under the same lock, and written without one.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "settings/settings.h"

namespace zelkor {

struct HealthOptions {
  Seconds period{180};     // the check interval
  Seconds pass_grace{60};  // a pass may finish this much later than a period after the last
  Seconds stuck_after = STUCK_AFTER_DEFAULT;
  // A thread that is not busy comes back from its timed take every few seconds; this much
  // silence means it has stopped taking.
  Seconds silent_after{60};
  Seconds shortage_hold{30};
  std::shared_ptr<Clock> clock;  // null: the system clock
};

class ThreadBeat {
 public:
  explicit ThreadBeat(std::string kind, SteadyTime now) : kind_(std::move(kind)), seen_(now) {}
  const std::string& kind() const { return kind_; }

 private:
  friend class Health;
  friend class HealthBeat;
  std::string kind_;
  std::atomic<SteadyTime> seen_;          // came back from a take, or finished an item
  std::atomic<SteadyTime> busy_since_{};  // the clock's epoch: not on an item
  std::atomic<bool> ended_{false};
};

struct HealthVerdict {
  bool healthy = true;
  std::vector<std::string> reasons;  // empty when healthy
  std::size_t passes = 0;
  std::optional<Seconds> last_pass_age;  // since the last pass finished; none before the first
  std::size_t threads = 0;
  std::size_t busy_workers = 0;
  // Other daemons in no group on this state store, "HOST pid N" each.
  std::vector<std::string> other_daemons;
  // Since when metric writes are paused; none while they go out.
  std::optional<Seconds> metric_writes_paused;
};

class Health {
 public:
  explicit Health(HealthOptions opts = {});

  // A new beat for the calling thread; it lives as long as the Health.
  ThreadBeat& join(std::string kind);
  // The main loop: a pass ended; `store_read` false when it could not read the check store.
  void pass_finished(bool store_read);
  // The check store's watch: whether the check store answered the probe sent at `asked`. A
  // probe that answers after a pass that could not read the store clears that pass's reason.
  void check_store_answered(bool answered, SteadyTime asked);
  // A check found the daemon out of file descriptors: failing until `shortage_hold` passes
  // without another.
  void out_of_descriptors();

  // The membership: another run holds this daemon's lease name (a reason while it lasts).
  void set_lease_conflict(std::optional<std::string> what);
  // The membership of a daemon in no group: the others it found at its last pass.
  void set_other_daemons(std::vector<std::string> others);
  // The metrics dispatcher: writes paused from now on, or going out again. A pause longer than
  // a period is a reason.
  void metric_writes_paused(bool paused);

  HealthVerdict verdict() const;
  // Beats of that kind on an item now.
  std::size_t busy(const std::string& kind) const;
  SteadyTime now() const { return clock_->steady(); }

 private:
  HealthOptions opts_;
  std::shared_ptr<Clock> clock_;
  SteadyTime started_;
  mutable std::mutex lock_;
  std::deque<ThreadBeat> beats_;  // a deque: joining never moves a beat
  std::atomic<std::size_t> passes_{0};
  std::atomic<SteadyTime> last_pass_{};
  std::atomic<bool> store_read_{true};
  std::atomic<SteadyTime> store_failed_at_{};  // when the last pass found the store unreadable
  std::atomic<SteadyTime> probe_answered_at_{};
  std::atomic<bool> probe_answered_{false};     // once a probe answered
  std::atomic<SteadyTime> unanswered_since_{};  // the first probe of the current silence
  std::atomic<bool> unanswered_{false};
  std::atomic<bool> were_short_{false};
  std::atomic<SteadyTime> short_of_descriptors_{};  // the last time, once were_short_
  // Guarded by lock_.
  std::optional<std::string> lease_conflict_;
  std::vector<std::string> other_daemons_;
  std::optional<SteadyTime> paused_since_;
};

// A thread's handle on its beat; does nothing without a Health (the admin server is off), so the
// thread bodies use it unconditionally. Marks the beat ended when the thread body returns.
class HealthBeat {
 public:
  HealthBeat(Health* health, const char* kind);
  ~HealthBeat();
  HealthBeat(const HealthBeat&) = delete;
  HealthBeat& operator=(const HealthBeat&) = delete;

  // Back from a take, with or without an item.
  void took();
  // On an item from now until the returned guard ends.
  class Busy {
   public:
    explicit Busy(HealthBeat& beat);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    HealthBeat& beat_;
  };
  Busy busy() { return Busy(*this); }

 private:
  Health* health_;
  ThreadBeat* beat_ = nullptr;
};

}  // namespace zelkor
