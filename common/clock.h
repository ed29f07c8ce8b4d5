#pragma once
// Time behind a small interface so the scheduling cycle, the metrics back-off and the records can
// be driven by a fake clock in tests (tests/support/fake_clock.h). wall() is seconds since the
// Unix epoch (records, timestamps); steady() is a monotonic reading for periods and deadlines,
// and the one source of it wherever a Clock is at hand. Implementations are thread-safe.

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

}  // namespace zelkor
