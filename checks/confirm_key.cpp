/*
 * Reads the confirm setting through tests that stop at the first one failed, and words the message
 * for an invalid value.
 */
#include "checks/confirm_key.h"

#include <fmt/format.h>

#include <cmath>

namespace zelkor {

ConfirmKey read_confirm(const Value& request) {
  ConfirmKey out;
  if (!request.is_object()) return out;
  const auto thresholds = request.find("alert_thresholds");
  if (thresholds == request.end() || !thresholds->is_object()) return out;
  const auto it = thresholds->find("confirm");
  if (it == thresholds->end()) return out;
  // Points into the request, which must outlive the result.
  out.value = &*it;
  // Set before the tests, so an early return leaves it invalid with results at 1: 2.5 fails the
  // floor test, 3.0 gives 3.
  out.state = ConfirmKey::State::invalid;
  if (!it->is_number()) return out;
  const double n = it->get<double>();
  // NaN fails both comparisons.
  if (!(n >= CONFIRM_MIN && n <= CONFIRM_MAX) || n != std::floor(n)) return out;
  out.state = ConfirmKey::State::valid;
  out.results = static_cast<int>(n);
  return out;
}

std::string confirm_problem(const ConfirmKey& key) {
  return fmt::format("alert_thresholds/confirm {} is not a whole number from {} to {}",
                     key.value ? key.value->dump() : "null", CONFIRM_MIN, CONFIRM_MAX);
}

}  // namespace zelkor
