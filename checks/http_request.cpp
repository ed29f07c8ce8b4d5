#include "checks/http_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "checks/records.h"
#include "checks/url.h"

namespace zelkor::http {

namespace {

const ThresholdRules RESPONSE_TIME = {
    .warning_error = "alert_thresholds/response_time/warning is not a number",
    .critical_error = "alert_thresholds/response_time/critical is not a number",
    .unit = "seconds",
};
const ThresholdRules CERTIFICATE_EXPIRY = {
    .warning_error = "alert_thresholds/certificate_expiry/warning is not a number",
    .critical_error = "alert_thresholds/certificate_expiry/critical is not a number",
    .unit = "days",
};

// A flag under redirect_handling, read as the policy reads it: "equals false".
Field<bool> flag_is_false(const Value& redirect_handling, const char* key) {
  if (redirect_handling.is_object()) {
    if (auto it = redirect_handling.find(key); it != redirect_handling.end()) {
      return equals_false(*it);
    }
  }
  return RequestFault::missing_key(key);
}

void read_endpoint(RequestReader& reader, Request& q) {
  const Value& endpoint = q.record->at("endpoint");
  if (!endpoint.is_string()) {
    reader.note("endpoint must be text");
    q.endpoint_not_text = RequestFault::invalid("The endpoint URL is not text");
    return;
  }
  const std::string& text = endpoint.get_ref<const std::string&>();
  q.url = browser_url(text);
  // One parse gives the host that the redirect policy compares with and what the first request
  // needs to know.
  q.first = request_target(q.url);
  switch (q.first.fault) {
    case RequestTarget::Fault::none:
      return;
    case RequestTarget::Fault::unparsable:
      reader.note(fmt::format("endpoint {} cannot be parsed as a URL", quoted_url(text)));
      q.endpoint_unparsable = RequestFault::invalid("The endpoint URL cannot be parsed");
      return;
    case RequestTarget::Fault::no_scheme:
    case RequestTarget::Fault::other_scheme:
      reader.note(
          fmt::format("endpoint {} is not an absolute http or https URL", quoted_url(text)));
      return;
    case RequestTarget::Fault::no_host:
      reader.note(fmt::format("endpoint {} names no host", quoted_url(text)));
      return;
  }
}

}  // namespace

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    case Value::value_t::binary:
      return !v.get_binary().empty();
    default:
      return false;
  }
}

std::optional<long> time_limit_ms(const Value& response) {
  if (!response.is_number()) return std::nullopt;
  double secs = response.get<double>();
  if (!std::isfinite(secs) || !(secs > 0)) return std::nullopt;
  double ms = std::ceil(secs * 1000.0);
  if (ms > static_cast<double>(INT_MAX)) ms = static_cast<double>(INT_MAX);  // about 24 days
  return static_cast<long>(std::max(ms, 1.0));  // 0 would mean no limit to libcurl
}

RedirectPolicy RedirectPolicy::of(const Value& successful, const Value& redirect_handling) {
  RedirectPolicy p;
  if (successful.is_array()) {
    for (const Value& code : successful) {
      if (code.is_number()) p.successful.push_back(code.get<double>());
    }
  } else {
    p.successful_not_array = RequestFault::invalid(SUCCESSFUL_NOT_ARRAY);
  }
  p.no_follow = flag_is_false(redirect_handling, "follow");
  p.no_leave_fqdn = flag_is_false(redirect_handling, "leave_fqdn");
  p.no_leave_domain = flag_is_false(redirect_handling, "leave_domain");
  return p;
}

bool RedirectPolicy::listed(long code) const {
  if (successful_not_array) successful_not_array->raise();
  const double c = static_cast<double>(code);
  return std::find(successful.begin(), successful.end(), c) != successful.end();
}

void Request::check_before_requests() const {
  (void)response_limit.get();
  (void)successful.get();
  (void)redirect_handling.get();
  (void)max_redirects_value.get();
  if (max_redirects_not_number) max_redirects_not_number->raise();
  if (policy.successful_not_array) policy.successful_not_array->raise();
  if (endpoint_not_text) endpoint_not_text->raise();
  if (endpoint_unparsable) endpoint_unparsable->raise();
}

Request parse_request(RequestReader& reader) {
  Request q;
  q.record = &reader.request();
  read_endpoint(reader, q);

  q.response_limit = reader.need({"timeouts", "response"});
  if (q.response_limit.ok()) {
    q.time_limit_ms = time_limit_ms(*q.response_limit.get());
    if (!q.time_limit_ms) reader.note("timeouts/response must be a positive number of seconds");
  }

  q.successful = reader.need({"return_codes", "successful"});
  if (q.successful.ok() && !q.successful.get()->is_array()) reader.note(SUCCESSFUL_NOT_ARRAY);

  q.redirect_handling = reader.need({"redirect_handling"}, false);
  q.max_redirects_value = reader.need({"redirect_handling", "max_redirects"});
  if (q.max_redirects_value.ok()) {
    const Value& v = *q.max_redirects_value.get();
    if (v.is_number()) {
      q.max_redirects = v.get<double>();
    } else {
      q.max_redirects_not_number =
          RequestFault::invalid("redirect_handling/max_redirects is not a number");
    }
    if (!(v.is_number() && q.max_redirects >= 1)) {
      reader.note(
          "redirect_handling/max_redirects must be a number of at least 1 (it bounds the "
          "requests of one check)");
    }
  }
  (void)reader.need({"redirect_handling", "follow"});
  (void)reader.need({"redirect_handling", "leave_fqdn"});
  (void)reader.need({"redirect_handling", "leave_domain"});
  // Without the keys the policy is never asked: the chain raises before its first request.
  static const Value EMPTY = Value::array(), NONE;
  q.policy = RedirectPolicy::of(q.successful.ok() ? *q.successful.get() : EMPTY,
                                q.redirect_handling.ok() ? *q.redirect_handling.get() : NONE);

  q.content.lists = reader.need({"content_checks"}, false);
  q.content.positive = reader.need({"content_checks", "positive"});
  if (q.content.lists.ok()) {
    const Value& lists = *q.content.lists.get();
    if (lists.is_object()) {
      if (auto it = lists.find("negative"); it != lists.end()) q.content.negative = &*it;
    }
    q.content.patterns = read_pattern_lists(lists, Regex::Mode::text);
  }
  if (q.content.positive.ok()) {
    note_patterns(reader, q.content.patterns.positive, "content_checks/positive");
  }
  if (reader.need({"content_checks", "negative"}).ok()) {
    note_patterns(reader, q.content.patterns.negative, "content_checks/negative");
  }

  q.response_time = read_thresholds(reader, "response_time", RESPONSE_TIME);
  const Value* thresholds = reader.optional({"alert_thresholds"});
  q.wants_certificate_expiry = thresholds != nullptr && thresholds->is_object() &&
                               thresholds->contains("certificate_expiry");
  if (q.wants_certificate_expiry) {
    q.certificate_expiry = read_thresholds(reader, "certificate_expiry", CERTIFICATE_EXPIRY);
  }
  // Not the check's own: the dispatchers read it from the check request of every result.
  reader.text({"alert_hostname"});
  return q;
}

std::span<const char* const> request_keys() {
  static constexpr const char* KEYS[] = {"endpoint",          "timeouts",       "return_codes",
                                         "redirect_handling", "content_checks", "alert_thresholds"};
  return KEYS;
}

}  // namespace zelkor::http
