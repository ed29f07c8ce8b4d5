#pragma once
// What one attempt of the HTTP check measured: the chain's times, the final status or the
// internal error code in its place, the content checks' markers, the JSON conditions' outcome
// (when the request has json_checks) and the opt-in readings (the first request's certificate
// expiry, the final request's phases). Its record form is the probe
// record of the state record; its numbers feed the measurement. Plain data; safe to share once
// made.

#include <optional>
#include <string>
#include <vector>

#include "checks/check_result.h"
#include "checks/http_response.h"

namespace zelkor::http {

struct HttpProbe final : ProbeRecord {
  double start = 0.0;
  double end = 0.0;
  long status = 0;            // the final response's status
  std::string internal_code;  // not empty: the chain ended with this code instead of a status
  std::optional<PatternMarkers> content;       // the content checks' markers, when they ran
  bool json_asked = false;                     // the request has json_checks
  std::optional<std::vector<bool>> json_held;  // one marker per JSON condition, when they ran
  // Status 2 with this text: the first JSON condition that failed, or why none could run.
  std::optional<std::string> json_failure;
  double elapsed = 0.0;
  std::optional<double> certificate_expiry_days;  // when asked for and read
  std::optional<PhaseTimes> phases;               // when asked for

  bool has_status() const { return internal_code.empty(); }

  // url, start, end, rc, content_check_results, json_check_results (when asked for: "P" or "F"
  // per condition, null when none ran), elapsed_time, then certificate_expiry_days and dns_time,
  // connect_time, tls_time, first_byte_time where measured.
  Value to_value(const std::string& endpoint) const override;
  std::int64_t result_code() const override { return has_status() ? status : 0; }
  double elapsed_time() const override { return elapsed; }
  void measured_fields(std::vector<MeasuredField>& out) const override;
};

}  // namespace zelkor::http
