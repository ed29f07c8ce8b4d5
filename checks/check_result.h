#pragma once
// The outcome of one check, typed: its status and text, the check request it ran on (kept in its
// record form, for the state record and zelkorctl) and what its probe measured. Made once by the
// check type that ran the check, through make_check_result, which also writes the endpoint URL
// without its password once for every reader; never changed afterwards, so the worker, the alert
// and the metrics threads share one result without locks. The record form (to_value) is built
// only where a record is wanted: a state record that changes, zelkorctl's JSON.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace zelkor {

// One number a check type adds to its measurement, beside the fields every check has.
struct MeasuredField {
  const char* name;
  double value;
};

// What a probe measured, in the form its check type gives it.
class ProbeRecord {
 public:
  virtual ~ProbeRecord() = default;

  // The record form (the result's `res`); `endpoint` is the request's endpoint URL as every
  // output writes it, for the types whose record repeats it.
  virtual Value to_value(const std::string& endpoint) const = 0;
  // The probe's own status code, as the measurement's result_code; 0 when the probe ended with
  // an internal code instead.
  virtual std::int64_t result_code() const = 0;
  // The probe's time in seconds.
  virtual double elapsed_time() const = 0;
  // The type's own numbers for the measurement, in their order, those this probe measured.
  virtual void measured_fields(std::vector<MeasuredField>& out) const { (void)out; }
};

// Which patterns of a check held ("P") and which failed ("F"), in pattern order per side.
struct PatternMarkers {
  std::vector<bool> positive;
  std::vector<bool> negative;

  bool any_failed() const;
  bool positive_failed() const;
  bool negative_failed() const;
  // {"positive": [...], "negative": [...]}, markers as text or as one-byte byte strings.
  Value to_value(bool as_bytes) const;
};

struct CheckResult {
  int rc = 0;  // 0 OK, 1 WARNING, 2 CRITICAL
  std::string rc_text;
  // The check request as records carry it: the overlay of profile and endpoint record, its
  // endpoint URL without its password.
  Value request;
  std::unique_ptr<const ProbeRecord> probe;  // never null in a made result
  // The result's own elapsed_time, after the probe record, where the check type gives one.
  std::optional<double> elapsed_time;
  // The request's endpoint URL as every output writes it; nothing when the request has no text
  // under `endpoint`.
  std::optional<std::string> endpoint;

  // log [], rc, rc_text, req, res, then elapsed_time when there is one.
  Value to_value() const;
  // The request's alert_hostname and _type, as the alert and the measurement carry them; null
  // when absent.
  const Value* alert_hostname() const;
  const Value* check_type() const;
};

// A result of these parts; the request's endpoint URL is written without its password here, for
// every reader of the result.
CheckResult make_check_result(int rc, std::string rc_text, Value request,
                              std::unique_ptr<const ProbeRecord> probe);

// A status code name for operators: OK, WARNING, CRITICAL, or UNKNOWN(n).
std::string status_name(int rc);

}  // namespace zelkor
