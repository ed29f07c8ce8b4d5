#pragma once
// The check handler interface. One instance per handler type lives for the whole run and is shared
// by every check worker: perform_single_check works only on its arguments, keeps nothing between
// calls and may be called from many threads at once.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/records.h"
#include "common/value.h"

namespace zelkor {

// What makes an endpoint record unusable for a check, found without probing (zelkorctl validate
// lists it). Texts are for operators and carry no password of a URL.
struct RecordProblems {
  // The check refuses the record as a whole (it raises before reading the check request): why,
  // with what it raises. Nothing else is looked at then.
  std::optional<std::string> refused;
  // Otherwise each key, URL, time limit, threshold or pattern of the check request with which
  // the check raises or fails every attempt, in the order it reads them, each text once.
  std::vector<std::string> found;

  bool empty() const { return !refused && found.empty(); }
};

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

  // What is wrong with the endpoint record and its profile (as dispatch hands them over) for
  // this check, judged by the parsers and validators perform_single_check uses. Limits above
  // their bounds are not problems here: dispatch checks with the bound (limits()). A handler
  // that declares nothing finds nothing.
  virtual RecordProblems problems(const Value& request, const Value& profile) const {
    (void)request;
    (void)profile;
    return {};
  }
};

}  // namespace zelkor
