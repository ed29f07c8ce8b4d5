#include "common/clock.h"

#include <algorithm>

namespace zelkor {

SteadyTime steady_after(SteadyTime t, Seconds d) {
  // Ten million seconds (four months) is past every limit a check or a peer is given.
  constexpr Seconds CAP{1e7};
  if (!(d > Seconds::zero())) return t;  // a span of none, or no number at all
  return t + std::chrono::duration_cast<SteadyTime::duration>(std::min(d, CAP));
}

WallTime SystemClock::wall() const {
  return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

SteadyTime SystemClock::steady() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace zelkor
