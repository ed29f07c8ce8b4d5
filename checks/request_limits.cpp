/*
 * Finds the numeric limits of a check request that exceed their bounds, and builds an endpoint
 * record that holds them at those bounds. Both steps look keys up as the overlay would resolve
 * them, without building it. What limits_above_bounds() finds is the input of
 * with_limits_at_bounds(), which changes a copy of the endpoint record and leaves the profile
 * alone.
 */
#include "checks/request_limits.h"

#include <fmt/format.h>

#include <cmath>

namespace zelkor {

namespace {
// The value the overlay would hold under `key`: the endpoint record's when it has the key.
const Value* overlaid(const Value& profile, const Value& endpoint, std::string_view key,
                      bool* from_endpoint = nullptr) {
  // The endpoint record comes first and its key wins even when it holds null, so the profile's
  // value is then not looked at.
  for (const Value* record : {&endpoint, &profile}) {
    if (!record->is_object()) continue;
    auto it = record->find(key);
    if (it == record->end()) continue;
    if (from_endpoint != nullptr) *from_endpoint = record == &endpoint;
    return &*it;
  }
  return nullptr;
}
}  // namespace

std::string limit_path(const RequestLimit& limit) {
  return limit.subkey ? fmt::format("{}/{}", limit.key, limit.subkey) : std::string(limit.key);
}

std::vector<LimitAboveBound> limits_above_bounds(const Value& profile, const Value& endpoint,
                                                 std::span<const RequestLimit> limits) {
  std::vector<LimitAboveBound> above;
  for (const RequestLimit& limit : limits) {
    bool from_endpoint = false;
    const Value* v = overlaid(profile, endpoint, limit.key, &from_endpoint);
    if (v != nullptr && limit.subkey != nullptr) {
      if (!v->is_object()) continue;
      auto it = v->find(limit.subkey);
      v = it == v->end() ? nullptr : &*it;
    }
    // A value equal to its bound is not above it; a NaN compares false and is skipped too.
    if (v == nullptr || !v->is_number() || !(v->get<double>() > limit.bound)) continue;
    above.push_back({limit, *v, from_endpoint});
  }
  return above;
}

Value bound_value(double bound) {
  const double whole = std::floor(bound);
  // Whole bounds become integers, so 30.0 is written as 30 while 2.5 stays a double. Below 9e15 a
  // double holds whole numbers exactly.
  if (whole == bound && std::fabs(bound) < 9e15) return static_cast<long long>(whole);
  return bound;
}

Value with_limits_at_bounds(const Value& profile, const Value& endpoint,
                            const std::vector<LimitAboveBound>& above) {
  Value out = endpoint;
  for (const LimitAboveBound& a : above) {
    const RequestLimit& limit = a.limit;
    if (limit.subkey == nullptr) {
      out[limit.key] = bound_value(limit.bound);
      continue;
    }
    // The overlay is shallow: the whole object goes into the endpoint record, changed in one key.
    const Value* inner = overlaid(profile, out, limit.key);
    if (inner == nullptr || !inner->is_object()) continue;  // not a limit found by the search
    // The object was looked up in out, so two limits under one key add up: {x: 9, y: 9} with
    // bounds of 5 becomes {x: 5, y: 9}, then {x: 5, y: 5}. Starting from the endpoint record each
    // time would lose the first change.
    Value changed = *inner;
    changed[limit.subkey] = bound_value(limit.bound);
    out[limit.key] = std::move(changed);
  }
  return out;
}

}  // namespace zelkor
