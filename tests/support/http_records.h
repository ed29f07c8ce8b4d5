#pragma once
// Test support: the HTTP profile and endpoint record that the HTTP check tests start from.

#include <string>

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

}  // namespace zelkor::test
