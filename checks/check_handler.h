#pragma once
// The check handler interface. One instance per handler type lives for the whole run and is shared
// by every check worker: perform_single_check works only on its arguments, keeps nothing between
// calls and may be called from many threads at once.

#include <span>
#include <string>

#include "checks/records.h"
#include "common/value.h"

namespace zelkor {

class CheckHandler {
 public:
  virtual ~CheckHandler() = default;

  // The type identifier ("zelkor:http:1"); a profile names its handler by carrying it in `_type`.
  virtual const std::string& _type() const = 0;

  // Probes once. `request` is the endpoint record, `profile` its check profile (null when
  // missing). Returns a check result; probe failures are results with rc 2. Raises
  // InvalidArgument for records it cannot use and MissingEntry for a key the check request lacks.
  virtual Value perform_single_check(const Value& request, const Value& profile) const = 0;

  // The numbers of the check request that have an upper bound. Dispatch checks with the bound
  // in place of a larger value; perform_single_check takes the values as it is given them.
  virtual std::span<const RequestLimit> limits() const { return {}; }
};

}  // namespace zelkor
