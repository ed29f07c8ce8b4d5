#pragma once
// Time behind a small interface so the scheduling cycle, the metrics back-off, the deadlines of
// network waits and the records can be driven by a fake clock in tests
// (tests/support/fake_clock.h). wall() is the time of day (records, timestamps); steady() is a
// monotonic reading for periods and deadlines, and the one source of it in the daemon: a unit is
// given a Clock or uses the process-wide one. Implementations are thread-safe.

#include <chrono>
#include <memory>

namespace zelkor {

// A span of time as configured and as records carry it: seconds, fractions kept exactly.
using Seconds = std::chrono::duration<double>;
// Monotonic time, for deadlines and periods.
using SteadyTime = std::chrono::steady_clock::time_point;
// The time of day with seconds as records keep them: a double since the Unix epoch, so that what
// a clock gives is what a record stores, to the bit.
using WallTime = std::chrono::time_point<std::chrono::system_clock, Seconds>;

// The number a record, packet or line carries for a time of day.
inline double epoch_seconds(WallTime t) { return t.time_since_epoch().count(); }
inline WallTime wall_at(double epoch_secs) { return WallTime(Seconds(epoch_secs)); }

// A steady time `d` after `t`. A configured span may be far too long for the clock's integer
// count; it is clamped so that the deadline cannot overflow.
SteadyTime steady_after(SteadyTime t, Seconds d);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall() const = 0;
  virtual SteadyTime steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime wall() const override;
  SteadyTime steady() const override;
};

// The process-wide system clock, for callers that are given none.
std::shared_ptr<Clock> system_clock();

}  // namespace zelkor
