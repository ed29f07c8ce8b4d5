#pragma once
// Time behind a small interface so the scheduling cycle, the metrics back-off and the records can
// be driven by a fake clock in tests. wall() is seconds since the Unix epoch (records, timestamps);
// steady() is a monotonic reading for periods and deadlines. Implementations are thread-safe.

#include <atomic>
#include <memory>

namespace zelkor {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double wall() const = 0;
  virtual double steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  double wall() const override;
  double steady() const override;
};

// The process-wide system clock, for callers that are given none.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to; wall and steady move together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall_start = 1'700'000'000.0) : wall_(wall_start) {}
  double wall() const override { return wall_.load(); }
  double steady() const override { return wall_.load() - start_; }
  void advance(double secs) { wall_.store(wall_.load() + secs); }
  void set_wall(double t) { wall_.store(t); }

 private:
  std::atomic<double> wall_;
  double start_ = wall_.load();
};

}  // namespace zelkor
