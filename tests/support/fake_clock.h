#pragma once
// A clock that moves only when told to; wall and steady move together, steady from 0 at the
// start. Readings and moves may come from several threads at once: none is lost.

#include <atomic>

#include "common/clock.h"

namespace zelkor::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall_start = 1'700'000'000.0) : wall_(wall_start), start_(wall_start) {}
  double wall() const override { return wall_.load(); }
  double steady() const override { return wall_.load() - start_; }
  void advance(double secs) { wall_.fetch_add(secs); }
  void set_wall(double t) { wall_.store(t); }

 private:
  std::atomic<double> wall_;
  const double start_;
};

}  // namespace zelkor::test
