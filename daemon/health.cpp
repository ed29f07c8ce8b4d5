/*
 * Gathers signs of life from the daemon's threads and turns them into one verdict with its
 * reasons. Threads mark their beats through HealthBeat, and other calls record finished passes,
 * check store answers, descriptor shortages and paused metric writes. Beats and single times are
 * atomics, so marking them takes no lock; lock_ guards the list of beats and the values that are
 * not atomic. The verdict is worked out afresh on each call, and any reason makes it unhealthy.
 */
#include "daemon/health.h"

#include <fmt/format.h>

#include <map>

namespace zelkor {

Health::Health(HealthOptions opts)
    : opts_(opts), clock_(opts.clock ? opts.clock : system_clock()), started_(clock_->steady()) {}

// HealthBeat keeps the address of the returned beat, so the container must never move its elements
// when another thread joins.
ThreadBeat& Health::join(std::string kind) {
  std::lock_guard lock(lock_);
  return beats_.emplace_back(std::move(kind), clock_->steady());
}

void Health::pass_finished(bool store_read) {
  if (!store_read) store_failed_at_.store(clock_->steady());
  store_read_.store(store_read);
  last_pass_.store(clock_->steady());
  // Counted last: verdict reads the count first and looks at the other values only when it is
  // above zero, so they are already set by then.
  passes_.fetch_add(1);
}

void Health::check_store_answered(bool answered, SteadyTime asked) {
  if (answered) {
    probe_answered_at_.store(clock_->steady());
    probe_answered_.store(true);
    unanswered_.store(false);
  } else if (!unanswered_.load()) {
    // Only the first miss in a row sets the time: with asks at 100, 110 and 120 unanswered, a
    // verdict at 130 reports 30 seconds. The time is stored before the flag that makes verdict
    // read it.
    unanswered_since_.store(asked);
    unanswered_.store(true);
  }
}

void Health::out_of_descriptors() {
  short_of_descriptors_.store(clock_->steady());
  were_short_.store(true);
}

void Health::set_lease_conflict(std::optional<std::string> what) {
  std::lock_guard lock(lock_);
  lease_conflict_ = std::move(what);
}

void Health::set_other_daemons(std::vector<std::string> others) {
  std::lock_guard lock(lock_);
  other_daemons_ = std::move(others);
}

void Health::metric_writes_paused(bool paused) {
  const SteadyTime now = clock_->steady();
  std::lock_guard lock(lock_);
  if (!paused) {
    paused_since_.reset();
  } else if (!paused_since_) {
    // Repeated calls with true keep the first start, so the pause is measured whole.
    paused_since_ = now;
  }
}

HealthVerdict Health::verdict() const {
  HealthVerdict v;
  const SteadyTime now = clock_->steady();
  v.passes = passes_.load();
  // With a period of 60 seconds and a grace of 30, a pass is overdue once its age exceeds 90.
  const Seconds limit = opts_.period + opts_.pass_grace;
  if (v.passes > 0) {
    const Seconds age = now - last_pass_.load();
    v.last_pass_age = age;
    if (age > limit) {
      v.reasons.push_back(fmt::format("no pass finished for {:.0f} seconds", age.count()));
    }
    // The watch's answer after the failed pass says the store is back before the next pass.
    const bool answered_since = probe_answered_.load() && !unanswered_.load() &&
                                probe_answered_at_.load() > store_failed_at_.load();
    if (!store_read_.load() && !answered_since) {
      v.reasons.push_back("the last pass could not read the check store");
    }
  }
  if (were_short_.load()) {
    // Another thread may store a later time after `now` was read; the clamp keeps the age from
    // going negative.
    const Seconds age = std::max(Seconds(now - short_of_descriptors_.load()), Seconds::zero());
    if (age < opts_.shortage_hold) {
      v.reasons.push_back(fmt::format(
          "a check found the daemon out of file descriptors {:.0f} seconds ago", age.count()));
    }
  }
  if (unanswered_.load()) {
    const Seconds silent = std::max(Seconds(now - unanswered_since_.load()), Seconds::zero());
    v.reasons.push_back(
        fmt::format("the check store has not answered for {:.0f} seconds", silent.count()));
  }
  // Reasons per kind of thread, counted, so that twenty stuck workers make one line.
  std::map<std::string, std::size_t> stuck;
  std::map<std::string, std::size_t> silent;
  std::map<std::string, std::size_t> ended;
  {
    std::lock_guard lock(lock_);
    if (lease_conflict_) v.reasons.push_back(*lease_conflict_);
    v.other_daemons = other_daemons_;
    if (paused_since_) {
      v.metric_writes_paused = now - *paused_since_;
      // A pause is shown at any length but becomes a reason only when longer than one period.
      if (*v.metric_writes_paused > opts_.period) {
        v.reasons.push_back(fmt::format("metric writes paused for {:.0f} seconds",
                                        v.metric_writes_paused->count()));
      }
    }
    v.threads = beats_.size();
    for (const ThreadBeat& b : beats_) {
      const SteadyTime busy_since = b.busy_since_.load();
      // Each beat falls into one group at most: an ended thread is not also stuck or silent, and a
      // busy one is judged by stuck_after alone, since it marks no take while it works.
      if (b.ended_.load()) {
        ++ended[b.kind()];
      } else if (busy_since != SteadyTime{}) {
        if (b.kind() == "worker") ++v.busy_workers;
        if (now - busy_since > opts_.stuck_after) ++stuck[b.kind()];
      } else if (now - b.seen_.load() > opts_.silent_after) {
        ++silent[b.kind()];
      }
    }
  }
  for (const auto& [kind, n] : stuck) {
    v.reasons.push_back(fmt::format("{} {} thread(s) busy on one item for more than {:g} seconds",
                                    n, kind, opts_.stuck_after.count()));
  }
  for (const auto& [kind, n] : silent) {
    v.reasons.push_back(fmt::format("{} {} thread(s) not taking work for more than {:g} seconds", n,
                                    kind, opts_.silent_after.count()));
  }
  for (const auto& [kind, n] : ended) {
    v.reasons.push_back(fmt::format("{} {} thread(s) ended", n, kind));
  }
  v.healthy = v.reasons.empty();
  return v;
}

std::size_t Health::busy(const std::string& kind) const {
  std::lock_guard lock(lock_);
  std::size_t n = 0;
  for (const ThreadBeat& b : beats_) n += b.kind() == kind && b.busy_since_.load() != SteadyTime{};
  return n;
}

HealthBeat::HealthBeat(Health* health, const char* kind) : health_(health) {
  // Without a Health the beat stays null and every call on it does nothing. With one, the Health
  // must outlive this object, which keeps a plain pointer to it.
  if (health_) beat_ = &health_->join(kind);
}

HealthBeat::~HealthBeat() {
  // Runs on every way out of the scope, a caught exception's unwinding included, so the thread's
  // end is recorded then too.
  if (beat_) beat_->ended_.store(true);
}

void HealthBeat::took() {
  if (beat_) beat_->seen_.store(health_->now());
}

HealthBeat::Busy::Busy(HealthBeat& beat) : beat_(beat) {
  // A reading at the clock's epoch (a fake clock at its start) must still read as busy.
  if (beat_.beat_) {
    beat_.beat_->busy_since_.store(
        std::max(beat_.health_->now(), SteadyTime{} + SteadyTime::duration(1)));
  }
}

HealthBeat::Busy::~Busy() {
  if (!beat_.beat_) return;
  // Must come before busy_since_ is cleared: otherwise verdict could find the thread idle with a
  // time from before a long item and count it as silent.
  beat_.beat_->seen_.store(beat_.health_->now());
  beat_.beat_->busy_since_.store(SteadyTime{});
}

}  // namespace zelkor
