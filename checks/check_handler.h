#pragma once
// The check type interface. One instance per type lives for the whole run and is shared by every
// check worker: perform_single_check works only on its arguments, keeps nothing between calls and
// may be called from many threads at once. A type parses the overlay of profile and endpoint
// record into its own typed request once per check; that one parse serves the probe and the
// operator's review (problems()), so both judge a record by the same rules.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "checks/check_result.h"
#include "common/value.h"

namespace zelkor {

// Upper bound of every time limit a check store may set: a larger one is checked as the bound,
// so that one record can neither pin a worker for days nor hold up the stop.
inline constexpr double TIME_LIMIT_BOUND = 3600;  // seconds

// What makes an endpoint record unusable for a check, found without probing (zelkorctl validate
// lists it). Texts are for operators and carry no password of a URL.
struct RecordProblems {
  // The check refuses the record as a whole (it raises before reading the check request): why,
  // with what it raises. Nothing else is looked at then.
  std::optional<std::string> refused;
  // Otherwise each key, URL, time limit, threshold or pattern of the check request with which
  // the check raises or fails every attempt, in the order it reads them, each text once.
  std::vector<std::string> found;
  // What works but should not be forgotten (verification switched off, say): listed by
  // zelkorctl validate without making the record a problem.
  std::vector<std::string> warnings;

  bool empty() const { return !refused && found.empty(); }
};

// A number of the check request that has an upper bound: `key`, or `subkey` under `key`.
struct RequestLimit {
  const char* key;
  const char* subkey;  // null: the value of `key` itself
  double bound;
};

// Asked by a check between the steps of one attempt that may take long (the requests of a
// redirect chain): true once its caller stops. An empty token never stops.
class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(std::function<bool()> asked) : asked_(std::move(asked)) {}
  bool stop_requested() const { return asked_ && asked_(); }

 private:
  std::function<bool()> asked_;
};

// An attempt that the stop cut short says nothing of its target: no result, and no verdict.
struct CutShort {};

// An attempt that failed because the daemon itself is out of file descriptors says nothing of
// its target either (checks/descriptors.h); `reason` is the system's text ("Too many open files").
struct OutOfDescriptors {
  std::string reason;
};

using CheckOutcome = std::variant<CheckResult, CutShort, OutOfDescriptors>;

class CheckHandler {
 public:
  virtual ~CheckHandler() = default;

  // The type identifier ("zelkor:http:1"); a profile names its type by carrying it in `_type`.
  virtual const std::string& _type() const = 0;

  // Probes once. `request` is the endpoint record, `profile` its check profile. Returns the
  // check result, or CutShort when `stop` ended the attempt before its verdict, or
  // OutOfDescriptors when a socket of its own could not be made (it may raise DescriptorShortage
  // instead); probe failures are results with rc 2. Raises InvalidArgument for records it cannot
  // use and MissingEntry for a key the check request lacks, each when the probe meets it.
  virtual CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                            const StopToken& stop = {}) const = 0;

  // The keys of the check request this type reads, beyond those every check has (see
  // COMMON_KEYS in check_registry.h).
  virtual std::span<const char* const> known_keys() const { return {}; }

  // What keeps this type from checking on this machine, in operators' words, one text per
  // reason (a socket the process may not open, say); the daemon logs each as a WARNING at
  // start-up. Asked once, after the types are registered and before the first check.
  virtual std::vector<std::string> startup_warnings() const { return {}; }

  // The keys of this type's probe record that hold a URL, for the records written before URLs
  // were kept without their passwords (the type writes its own without them).
  virtual std::span<const char* const> probe_url_keys() const { return {}; }

  // The numbers of the check request that have an upper bound. Dispatch checks with the bound
  // in place of a larger value; perform_single_check takes the values as it is given them.
  virtual std::span<const RequestLimit> limits() const { return {}; }

  // What is wrong with the endpoint record and its profile (as dispatch hands them over) for
  // this check, from the parse perform_single_check uses. Limits above their bounds are not
  // problems here: dispatch checks with the bound (limits()). A type that declares nothing
  // finds nothing.
  virtual RecordProblems problems(const Value& request, const Value& profile) const {
    (void)request;
    (void)profile;
    return {};
  }
};

}  // namespace zelkor
