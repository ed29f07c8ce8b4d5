#pragma once
// The numbers of a check request that have an upper bound (a check type's limits(), the
// profile's retries): which of them a record sets above its bound, and the endpoint record with
// each at its bound, so that dispatch checks with the bound and zelkorctl validate names the
// excess. Pure; safe from any thread.

#include <span>
#include <string>
#include <vector>

#include "checks/check_handler.h"
#include "common/value.h"

namespace zelkor {

// The path of a limit as operators write it: "timeouts/response".
std::string limit_path(const RequestLimit& limit);

// A limit found above its bound.
struct LimitAboveBound {
  RequestLimit limit;
  Value value;                 // as found
  bool from_endpoint = false;  // the endpoint record's own value, not the profile's
};

// The limits above their bounds in the check request that the overlay of `profile` and
// `endpoint` would build, in the order of `limits`. Values that are not numbers are left to the
// check type that reads them.
std::vector<LimitAboveBound> limits_above_bounds(const Value& profile, const Value& endpoint,
                                                 std::span<const RequestLimit> limits);

// The endpoint record with those limits set to their bounds, so that its overlay on the profile
// is the check request with every limit within bounds, its keys in the same order.
Value with_limits_at_bounds(const Value& profile, const Value& endpoint,
                            const std::vector<LimitAboveBound>& above);

// A bound as a record value: an integer when it is whole.
Value bound_value(double bound);

}  // namespace zelkor
