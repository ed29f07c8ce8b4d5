#pragma once
// The timing a record asks of its checks: the `interval` a profile or an endpoint record may set
// (how often the daemon checks the endpoint), the `retry_delay` between the attempts of one check,
// and the worst case of one check of a record (how long its attempts may take together at most).
// The daemon's schedule and zelkorctl validate read records by the same rules. Pure; safe from any
// thread.

#include <cstdint>
#include <optional>
#include <string>

#include "checks/check_handler.h"
#include "common/clock.h"
#include "common/value.h"

namespace zelkor {

// The bounds of `interval`, in seconds.
inline constexpr double INTERVAL_MIN = 10;
inline constexpr double INTERVAL_MAX = 86400;

// What a profile's or an endpoint record's `interval` asks for. Fractions of a second are kept to
// the millisecond.
struct IntervalKey {
  enum class State { absent, valid, invalid };
  State state = State::absent;
  std::int64_t ms = 0;           // valid: the interval in milliseconds
  const Value* value = nullptr;  // valid or invalid: the value as the record holds it
};

// The `interval` of a record (an object); absent when it has none. A value that is no number of
// seconds from INTERVAL_MIN to INTERVAL_MAX (text, a boolean, null, anything out of range) is
// invalid.
IntervalKey read_interval(const Value& record);

// "interval 5 is not a number of seconds from 10 to 86400", for an invalid one.
std::string interval_problem(const IntervalKey& key);

// The bound of `retry_delay`, in seconds (from 0).
inline constexpr double RETRY_DELAY_MAX = 60;

// What `retry_delay` asks for: the seconds between two attempts of one check.
struct RetryDelayKey {
  enum class State { absent, valid, invalid };
  State state = State::absent;
  Seconds delay{0};              // valid: the delay, at most RETRY_DELAY_MAX
  bool above_bound = false;      // valid: the record asks for more than RETRY_DELAY_MAX
  bool from_endpoint = false;    // valid or invalid: the endpoint record's own value
  const Value* value = nullptr;  // valid or invalid: the value as the record holds it
};

// The `retry_delay` of the check request: the endpoint record's when it has one, else the
// profile's; absent when neither has one. A number above RETRY_DELAY_MAX is waited as the bound,
// as the other limits are (above_bound); anything else that is no number of seconds from 0 to
// RETRY_DELAY_MAX (below 0, text, a boolean, null) is invalid.
RetryDelayKey read_retry_delay(const Value& profile, const Value& endpoint);

// What validate says of a retry_delay that is invalid or above its bound: "retry_delay -1 is not
// a number of seconds from 0 to 60", "retry_delay 90 is above the bound of 60: the daemon waits
// 60 seconds"; nothing for one that is absent or within its bounds.
std::optional<std::string> retry_delay_problem(const RetryDelayKey& key);

// The worst case of one check of an endpoint record under its profile, as dispatch runs it: the
// attempts (the profile's retries + 1, retries at most RETRIES_BOUND, a fraction counting as its
// whole part) times the sum of the time limits of one attempt, each limit of the type's limits()
// whose bound is TIME_LIMIT_BOUND (every time limit has that bound), taken from the check request
// (the endpoint record's value over the profile's) and at most that bound. A limit that is not a
// number is left out (the check refuses it at once); retries below 0 make no attempt (0).
// Nothing when the profile has no retries that is a number: every check of it fails at once.
// A valid retry_delay adds itself once between each two attempts. Name resolution and the work
// between attempts are not counted.
std::optional<Seconds> worst_case_check(const CheckHandler& handler, const Value& profile,
                                        const Value& endpoint);

}  // namespace zelkor
