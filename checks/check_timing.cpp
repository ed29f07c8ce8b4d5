#include "checks/check_timing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "checks/check_registry.h"
#include "checks/records.h"

namespace zelkor {

IntervalKey read_interval(const Value& record) {
  IntervalKey out;
  if (!record.is_object()) return out;
  const auto it = record.find("interval");
  if (it == record.end()) return out;
  out.value = &*it;
  out.state = IntervalKey::State::invalid;
  if (!it->is_number()) return out;
  const double seconds = it->get<double>();
  // NaN fails both comparisons.
  if (!(seconds >= INTERVAL_MIN && seconds <= INTERVAL_MAX)) return out;
  out.state = IntervalKey::State::valid;
  out.ms = std::llround(seconds * 1000);
  return out;
}

std::string interval_problem(const IntervalKey& key) {
  return fmt::format("interval {} is not a number of seconds from {} to {}",
                     key.value ? key.value->dump() : "null", INTERVAL_MIN, INTERVAL_MAX);
}

std::optional<Seconds> worst_case_check(const CheckHandler& handler, const Value& profile,
                                        const Value& endpoint) {
  if (!profile.is_object()) return std::nullopt;
  const auto r = profile.find("retries");
  if (r == profile.end() || !r->is_number()) return std::nullopt;
  const double retries = std::min(r->get<double>(), RETRIES_BOUND);
  // As dispatch counts them: attempts n = 0, 1, ... while n <= retries.
  const double attempts = retries < 0 ? 0 : std::floor(retries) + 1;
  const Value request = overlay(profile, endpoint);
  double per_attempt = 0;
  for (const RequestLimit& limit : handler.limits()) {
    if (limit.bound != TIME_LIMIT_BOUND) continue;
    const auto at = request.find(limit.key);
    if (at == request.end()) continue;
    const Value* v = &*at;
    if (limit.subkey != nullptr) {
      if (!v->is_object()) continue;
      const auto sub = v->find(limit.subkey);
      if (sub == v->end()) continue;
      v = &*sub;
    }
    if (!v->is_number()) continue;
    const double seconds = v->get<double>();
    if (!(seconds > 0)) continue;
    per_attempt += std::min(seconds, limit.bound);
  }
  return Seconds(attempts * per_attempt);
}

}  // namespace zelkor
