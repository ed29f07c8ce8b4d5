#pragma once
// The HTTP check's request, typed: the check request (the overlay of profile and endpoint
// record) read once into what the probe, the redirect policy, the content checks, the JSON
// conditions and the verdict use, each key with the fault the check raises when it meets the key
// unusable, and the problems an operator is shown for it. Views into the check request: it must
// outlive the typed request. Pure; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/http_json.h"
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

// The request methods the check sends (`method`).
enum class Method { get, head, post, put, patch, delete_, options };

// "GET", "HEAD", ...
std::string_view method_name(Method method);
// The method of that name, written in capitals as RFC 9110 names them; nothing for any other.
std::optional<Method> method_named(std::string_view name);

// One header of `headers`, as it is sent.
struct HeaderField {
  std::string_view name;  // as written
  std::string_view value;
  // Its value is written "***" in every output, and it is not sent to another origin than the
  // endpoint's (Authorization, Proxy-Authorization, Cookie and the names of redact_headers).
  bool secret = false;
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

  // The request options, each opt-in: without them a chain is GETs with no header of the
  // profile's, verified against the check's trust store.
  Method method = Method::get;
  std::vector<HeaderField> headers;    // in the order written
  const std::string* body = nullptr;   // body: sent with the first request of the chain
  std::optional<std::string> ca_file;  // tls/ca_file: trusted alone for this request's chains
  bool verify = true;                  // tls/verify
  // The names of redact_headers in lower case, the profile's and the endpoint record's
  // together; Authorization, Proxy-Authorization and Cookie are hidden beside them.
  std::vector<std::string> secret_names;
  JsonChecks json;
  // The first of the problems of these keys: raised before any request.
  std::optional<RequestFault> options_fault;
  // What works but should not be forgotten (verification off, a body HEAD never sends).
  std::vector<std::string> warnings;

  // Whether a header of that name has its value hidden (compared without regard to case).
  bool secret_header(std::string_view name) const;

  // Raises what reading the request before the first request raises: a missing key or a value
  // of the wrong kind, in the order the check reads them, then the first problem of the request
  // options.
  void check_before_requests() const;
};

// The check request read as the HTTP check reads it; what is wrong is noted in `reader` in the
// order operators are shown it. `profile`, when given, is the check request's profile: the
// names of its own redact_headers stay hidden whatever the endpoint record's list says.
Request parse_request(RequestReader& reader, const Value* profile = nullptr);

// Every secret header's value in the check request's `headers` written "***", for the record
// form of a result. The typed request of `record` must not be used afterwards (it views into the
// values replaced).
void redact_secret_headers(Value& record, const Request& req);

// RFC 9110's token: the rule of header names (and of method names).
bool is_header_name(std::string_view name);

// The keys the HTTP check reads.
std::span<const char* const> request_keys();

// The per-request time limit in milliseconds of a value, or nothing when it is not a positive
// number of seconds.
std::optional<long> time_limit_ms(const Value& seconds);

// The truth of a value: null, false, 0, "" and empty arrays/objects are false.
bool truthy(const Value& v);

}  // namespace zelkor::http
