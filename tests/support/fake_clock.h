#pragma once
// A clock that moves only when told to; wall and steady move together, steady from its epoch at
// the start. Readings and moves may come from several threads at once: none is lost.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.h"

namespace zelkor::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall_start = 1'700'000'000.0) : wall_(wall_start) {}
  WallTime wall() const override { return wall_at(wall_.load()); }
  SteadyTime steady() const override { return SteadyTime(SteadyTime::duration(steady_.load())); }
  // Steady time moves by the span rounded to the steady clock's tick.
  void advance(Seconds d) {
    wall_.fetch_add(d.count());
    steady_.fetch_add(std::chrono::round<SteadyTime::duration>(d).count());
  }
  // The time of day jumps; steady time does not.
  void set_wall(double epoch_secs) { wall_.store(epoch_secs); }

 private:
  std::atomic<double> wall_;
  std::atomic<SteadyTime::rep> steady_{0};
};

}  // namespace zelkor::test
