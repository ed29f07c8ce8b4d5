/*
 * Reads the `interval` and `retry_delay` of records and works out how long one check may take at
 * most. The two readers return a key holding a state and a pointer into the record, so the record
 * must outlive the key; the problem functions turn such a key into the operator's text.
 * worst_case_check sums a handler's time limits over the overlaid request and takes the delay
 * between attempts from read_retry_delay.
 */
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
  // Invalid until shown otherwise: the returns below leave the value set, so interval_problem can
  // quote it.
  out.state = IntervalKey::State::invalid;
  if (!it->is_number()) return out;
  const double seconds = it->get<double>();
  // NaN fails both comparisons.
  if (!(seconds >= INTERVAL_MIN && seconds <= INTERVAL_MAX)) return out;
  out.state = IntervalKey::State::valid;
  // Rounded, not cut: 12.3456 seconds become 12346 ms.
  out.ms = std::llround(seconds * 1000);
  return out;
}

std::string interval_problem(const IntervalKey& key) {
  return fmt::format("interval {} is not a number of seconds from {} to {}",
                     key.value ? key.value->dump() : "null", INTERVAL_MIN, INTERVAL_MAX);
}

namespace {
RetryDelayKey retry_delay_of(const Value& record, bool from_endpoint) {
  RetryDelayKey out;
  // Both calls in read_retry_delay come after contains(), so the iterator is dereferenced without
  // a test.
  const auto it = record.find("retry_delay");
  out.value = &*it;
  out.from_endpoint = from_endpoint;
  out.state = RetryDelayKey::State::invalid;
  if (!it->is_number()) return out;
  const double seconds = it->get<double>();
  if (!(seconds >= 0)) return out;  // NaN too
  out.state = RetryDelayKey::State::valid;
  out.above_bound = seconds > RETRY_DELAY_MAX;
  // 90 is kept as 60 with above_bound set, while 60 itself is not above the bound.
  out.delay = Seconds(std::min(seconds, RETRY_DELAY_MAX));
  return out;
}
}  // namespace

RetryDelayKey read_retry_delay(const Value& profile, const Value& endpoint) {
  // As the overlay makes the check request: the endpoint record's value over the profile's.
  if (endpoint.is_object() && endpoint.contains("retry_delay")) {
    // An invalid value here is returned as invalid; the profile's is not tried in its place.
    return retry_delay_of(endpoint, true);
  }
  if (profile.is_object() && profile.contains("retry_delay")) return retry_delay_of(profile, false);
  return {};
}

std::optional<std::string> retry_delay_problem(const RetryDelayKey& key) {
  const std::string value = key.value ? key.value->dump() : "null";
  if (key.state == RetryDelayKey::State::invalid) {
    return fmt::format("retry_delay {} is not a number of seconds from 0 to {}", value,
                       RETRY_DELAY_MAX);
  }
  if (key.above_bound) {
    return fmt::format("retry_delay {} is above the bound of {}: the daemon waits {} seconds",
                       value, RETRY_DELAY_MAX, RETRY_DELAY_MAX);
  }
  return std::nullopt;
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
  const RetryDelayKey delay = read_retry_delay(profile, endpoint);
  const double waits =
      delay.state == RetryDelayKey::State::valid && attempts > 1 ? delay.delay.count() : 0;
  // With retries 2, limits of 5 and 10 and a delay of 3 this is 3 * 15 + 2 * 3 = 51 seconds. With
  // no attempts `waits` is 0, so the factor of -1 adds nothing.
  return Seconds(attempts * per_attempt + (attempts - 1) * waits);
}

}  // namespace zelkor
