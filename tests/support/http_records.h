#pragma once
// Test support: the HTTP profile and endpoint record that the HTTP check tests start from, the
// record form of a check's outcome, and the typed request the HTTP check reads from them.

#include <stdexcept>
#include <string>
#include <variant>

#include "checks/check_handler.h"
#include "checks/http_request.h"
#include "checks/records.h"
#include "checks/request_fields.h"
#include "common/value.h"

namespace zelkor::test {

// A complete HTTP profile named "http-test"; `patch` is merged in (a null value removes a key).
inline Value http_profile(const std::string& patch = "{}") {
  Value p = Value::parse(R"({
    "profile_name": "http-test", "_type": "zelkor:http:1", "alert_hostname": "test-sites",
    "alert_thresholds": {"response_time": {"critical": 10, "warning": 5}},
    "timeouts": {"response": 5}, "retries": 0,
    "return_codes": {"successful": [200]},
    "redirect_handling": {"follow": true, "leave_domain": true, "leave_fqdn": true,
                          "max_redirects": 30},
    "content_checks": {"positive": [], "negative": []},
    "extra_key": "carried along"})");
  p.merge_patch(Value::parse(patch));
  return p;
}

// An endpoint record of that profile.
inline Value http_endpoint_record(const std::string& url) {
  return Value{{"endpoint", url}, {"check_profile", "http-test"}};
}

// The record form of an attempt's result (log, rc, rc_text, req, res[, elapsed_time]). Raises
// when the stop cut the attempt short: a test that expects that asks for CutShort itself.
inline Value result_record(const CheckOutcome& outcome) {
  if (const auto* result = std::get_if<CheckResult>(&outcome)) return result->to_value();
  throw std::logic_error("the attempt was cut short and gave no result");
}

// The typed request of a profile and an endpoint record, parsed as the HTTP check parses it. It
// views into `record`, so the whole stays where it was made.
struct ParsedHttpRequest {
  explicit ParsedHttpRequest(const Value& profile,
                             const Value& endpoint = http_endpoint_record("http://a.example/"))
      : record(overlay(profile, endpoint)), reader(record), request(http::parse_request(reader)) {}
  ParsedHttpRequest(const ParsedHttpRequest&) = delete;
  ParsedHttpRequest& operator=(const ParsedHttpRequest&) = delete;

  Value record;
  RequestReader reader;
  http::Request request;
};

}  // namespace zelkor::test
