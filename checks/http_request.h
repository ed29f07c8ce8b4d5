#pragma once
// The HTTP check's request, typed: the check request (the overlay of profile and endpoint
// record) read once into what the probe, the redirect policy, the content checks and the verdict
// use, each key with the fault the check raises when it meets the key unusable, and the
// problems an operator is shown for it. Views into the check request: it must outlive the typed
// request. Pure; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checks/http_url.h"
#include "checks/request_fields.h"
#include "checks/verdict.h"
#include "common/value.h"

namespace zelkor::http {

// What the check raises when return_codes/successful is no array.
inline constexpr const char* SUCCESSFUL_NOT_ARRAY =
    "return_codes/successful must be an array of status codes";

// The redirect policy of a chain: which codes end it as they are, and the flags under
// redirect_handling that an absolute Location is judged by (each read only when it is needed).
struct RedirectPolicy {
  std::vector<double> successful;  // the numbers of return_codes/successful
  std::optional<RequestFault> successful_not_array;
  Field<bool> no_follow;        // redirect_handling/follow equals false
  Field<bool> no_leave_fqdn;    // redirect_handling/leave_fqdn equals false
  Field<bool> no_leave_domain;  // redirect_handling/leave_domain equals false

  // The policy of these values, as the check request holds them.
  static RedirectPolicy of(const Value& successful, const Value& redirect_handling);
  // True when `code` is among the successful codes; raises when those are no array.
  bool listed(long code) const;
};

// The content checks, read after the final response: the lists and their patterns.
struct ContentChecks {
  Field<const Value*> lists;        // content_checks
  Field<const Value*> positive;     // content_checks/positive
  const Value* negative = nullptr;  // content_checks/negative, null when absent
  PatternLists patterns;
};

struct Request {
  const Value* record = nullptr;  // the check request

  // Read before the first request of a chain, and raised in this order.
  Field<const Value*> response_limit;  // timeouts/response
  Field<const Value*> successful;      // return_codes/successful
  Field<const Value*> redirect_handling;
  Field<const Value*> max_redirects_value;  // redirect_handling/max_redirects
  std::optional<RequestFault> max_redirects_not_number;
  std::optional<RequestFault> endpoint_not_text;
  std::optional<RequestFault> endpoint_unparsable;

  std::string url;                    // the endpoint as it is requested (browser_url)
  RequestTarget first;                // what the check makes of it
  std::optional<long> time_limit_ms;  // nothing: timeouts/response is no positive number
  double max_redirects = 0;
  RedirectPolicy policy;
  ContentChecks content;
  Field<Thresholds> response_time;
  bool wants_certificate_expiry = false;  // alert_thresholds/certificate_expiry is there
  Field<Thresholds> certificate_expiry;

  // Raises what reading the request before the first request raises: a missing key or a value
  // of the wrong kind, in the order the check reads them.
  void check_before_requests() const;
};

// The check request read as the HTTP check reads it; what is wrong is noted in `reader` in the
// order operators are shown it.
Request parse_request(RequestReader& reader);

// The keys the HTTP check reads.
std::span<const char* const> request_keys();

// The per-request time limit in milliseconds of a value, or nothing when it is not a positive
// number of seconds.
std::optional<long> time_limit_ms(const Value& seconds);

// The truth of a value: null, false, 0, "" and empty arrays/objects are false.
bool truthy(const Value& v);

}  // namespace zelkor::http
