/*
 * Reads a check request into a Request and provides the helpers that later steps ask about it.
 * parse_request notes each problem it finds through the reader and goes on, keeping the faults
 * that must stop a check inside the Request. check_before_requests raises the first of those
 * faults later, so one parse can serve both a listing of problems and a run. The Request points
 * into the record it was read from, which must therefore outlive it unchanged.
 */
#include "checks/http_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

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
  // Reached both when the key is absent and when redirect_handling is not an object. The fault is
  // kept in the field, not raised here, so it surfaces only when the flag is asked for.
  return RequestFault::missing_key(key);
}

// Sets the URL and the first request's target. Text that does not parse, or a value that is not
// text, also leaves a fault for check_before_requests; the other endpoint problems are only noted.
void read_endpoint(RequestReader& reader, Request& q) {
  // at() throws when the key is absent, so the record must already be known to have an endpoint.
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

// The list for messages, the METHODS array and the switch in method_name must agree: a method
// missing from the array is refused by method_named even if the other two know it.
constexpr const char* METHODS_LISTED = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr Method METHODS[] = {Method::get,   Method::head,    Method::post,   Method::put,
                              Method::patch, Method::delete_, Method::options};
// Their values never appear in any output, and never go to another origin.
constexpr const char* ALWAYS_SECRET[] = {"authorization", "proxy-authorization", "cookie"};
// The check frames the body itself: a value of the profile's would contradict it.
constexpr const char* FRAMING[] = {"content-length", "transfer-encoding"};

// The header tables here and the stored secret names are in lower case, so a name has to pass
// through this before it is compared with them. The cast matters because tolower is undefined for
// negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tab, CR and LF all count as control characters, while bytes from 0x80 up pass. Without the cast,
// a signed char such as 0xE9 would be negative and be taken for one.
bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The parse of the request options: each problem noted, the first one kept as the fault the
// check raises before any request.
struct OptionsReader {
  RequestReader& reader;
  Request& q;

  // With a bad method and a bad tls value both are noted, but only the method's text becomes the
  // fault. The fault takes its text before the string is moved into the note.
  void problem(std::string text) {
    if (!q.options_fault) q.options_fault = RequestFault::invalid(text);
    reader.note(std::move(text));
  }

  void method() {
    const Value* m = reader.optional({"method"});
    if (m == nullptr) return;
    if (!m->is_string()) {
      problem(fmt::format("method must be one of {}", METHODS_LISTED));
    } else if (auto named = method_named(m->get_ref<const std::string&>())) {
      q.method = *named;
    } else {
      problem(fmt::format("method {} is not one of {}", quoted(*m), METHODS_LISTED));
    }
  }

  // Names are shown, values never: a value may be a credential, whatever its name.
  void headers() {
    const Value* h = reader.optional({"headers"});
    if (h == nullptr) return;
    if (!h->is_object()) {
      problem("headers must be an object of header names to texts");
      return;
    }
    // A bad entry is skipped and the rest are still read, so one pass reports every bad header.
    // Names that differ only in case are separate JSON keys, and both are kept.
    for (auto it = h->begin(); it != h->end(); ++it) {
      const std::string& name = it.key();
      if (!is_header_name(name)) {
        problem(fmt::format("headers: {} is not a valid header name", quoted(Value(name))));
        continue;
      }
      if (!it->is_string()) {
        problem(fmt::format("headers/{} must be text", name));
        continue;
      }
      const std::string& value = it->get_ref<const std::string&>();
      if (has_control_character(value)) {
        problem(fmt::format("headers/{} has a control character in its value", name));
        continue;
      }
      const std::string low = lower(name);
      if (std::any_of(std::begin(FRAMING), std::end(FRAMING),
                      [&](const char* f) { return low == f; })) {
        problem(fmt::format("headers/{} cannot be set: the check frames the body itself", name));
        continue;
      }
      // Only name and value are set here; redact_headers marks the secret ones afterwards.
      q.headers.push_back({name, value});
    }
  }

  void body() {
    const Value* b = reader.optional({"body"});
    if (b == nullptr) return;
    if (!b->is_string()) {
      problem("body must be text");
      return;
    }
    // Points to the text inside the record instead of copying it. An empty text gives a pointer to
    // an empty string, which differs from null, the sign that no body was given.
    q.body = &b->get_ref<const std::string&>();
    // Needs method() to have run before; otherwise the default method would be tested here.
    if (q.method == Method::head) q.warnings.push_back("body is not sent: HEAD carries no body");
  }

  void tls() {
    const Value* t = reader.optional({"tls"});
    if (t == nullptr) return;
    if (!t->is_object()) {
      problem("tls must be an object");
      return;
    }
    if (auto v = t->find("verify"); v != t->end()) {
      if (v->is_boolean()) {
        q.verify = v->get<bool>();
      } else {
        problem("tls/verify must be true or false");
      }
    }
    if (auto f = t->find("ca_file"); f != t->end()) {
      // A NUL inside the text is refused because the path would end there wherever it is handled
      // as a C string.
      if (f->is_string() && !f->get_ref<const std::string&>().empty() &&
          f->get_ref<const std::string&>().find('\0') == std::string::npos) {
        q.ca_file = f->get<std::string>();
      } else {
        problem("tls/ca_file must be the path of a PEM file of certificate authorities");
      }
    }
    // Unknown keys are warnings and not problems, so a misspelt key shows up without stopping the
    // check.
    for (auto it = t->begin(); it != t->end(); ++it) {
      if (it.key() != "verify" && it.key() != "ca_file") {
        q.warnings.push_back(
            fmt::format("tls/{} is not read by the check (it reads ca_file and verify)", it.key()));
      }
    }
    if (!q.verify) {
      // The target has no host when the endpoint was not usable; the URL then stands in, in its
      // redacted form.
      const std::string host = !q.first.host.empty() ? q.first.host : redact_url(q.url);
      q.warnings.push_back(
          fmt::format("tls/verify is false: the certificate of {} is not verified", host));
    }
  }

  // One list of names to hide; `where` names it in the problems.
  void secret_names(const Value& list, const std::string& where) {
    if (!list.is_array()) {
      problem(fmt::format("{} must be a list of header names", where));
      return;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Value& name = list[i];
      if (!name.is_string()) {
        problem(fmt::format("{}[{}] must be a header name (text)", where, i));
      } else if (!is_header_name(name.get_ref<const std::string&>())) {
        problem(fmt::format("{}[{}] {} is not a valid header name", where, i, quoted(name)));
      } else {
        // Stored in lower case and once only: "Cookie" in one list and "cookie" in the other leave
        // a single entry.
        std::string low = lower(name.get_ref<const std::string&>());
        if (std::find(q.secret_names.begin(), q.secret_names.end(), low) == q.secret_names.end()) {
          q.secret_names.push_back(std::move(low));
        }
      }
    }
  }

  // The overlay's list, and the profile's own when the endpoint record brought another: a name
  // the profile keeps secret stays secret for every endpoint of it.
  void redact_headers(const Value* profile) {
    const Value* list = reader.optional({"redact_headers"});
    if (list != nullptr) secret_names(*list, "redact_headers");
    if (profile != nullptr && profile->is_object()) {
      auto own = profile->find("redact_headers");
      // Equal lists are read once, otherwise each bad name in them would be reported twice. If the
      // profile hides "X-Key" and the overlay hides "X-Token", both end up secret.
      if (own != profile->end() && (list == nullptr || *own != *list)) {
        secret_names(*own, "the profile's redact_headers");
      }
    }
    // Runs after both lists are in and after headers() has filled q.headers. It runs even when
    // neither list exists, since some names are secret without being listed.
    for (HeaderField& h : q.headers) h.secret = q.secret_header(h.name);
  }

  void json_checks() {
    const Value* list = reader.optional({"json_checks"});
    if (list == nullptr) return;
    std::vector<std::string> problems;
    q.json = read_json_checks(*list, problems);
    // Passing each text through problem() makes the first one the fault if no earlier option left
    // one. Entries with a problem are already left out of q.json.
    for (std::string& p : problems) problem(std::move(p));
    // Not raised: the check runs, and fails every time.
    if (q.method == Method::head && !q.json.conditions.empty()) {
      reader.note("json_checks cannot hold: a response to HEAD has no body");
    }
  }
};

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::head:
      return "HEAD";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::delete_:
      return "DELETE";
    case Method::options:
      return "OPTIONS";
  }
  // Reached only by a value outside the enumerators; the switch returns for each named one.
  return "GET";
}

std::optional<Method> method_named(std::string_view name) {
  // Searches by the names that method_name gives, so each spelling is written in one place for
  // both directions.
  for (Method m : METHODS) {
    if (method_name(m) == name) return m;
  }
  return std::nullopt;
}

// Accepts the token characters that HTTP allows in a field name: "X-Key" passes, while "X Key",
// "X:Key" and the empty name do not.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // The test for 0 is needed because strchr also finds the terminating NUL of its string, which
    // would let a NUL byte through as a valid character.
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           (u != 0 && std::strchr("!#$%&'*+-.^_`|~", u) != nullptr);
  });
}

// Both the marking of headers to send and the redaction of records go through this test, so a name
// hidden in one is hidden in the other. It relies on secret_names being complete, that is, on a
// Request whose options have been read.
bool Request::secret_header(std::string_view name) const {
  const std::string low = lower(name);
  return std::find(secret_names.begin(), secret_names.end(), low) != secret_names.end() ||
         std::any_of(std::begin(ALWAYS_SECRET), std::end(ALWAYS_SECRET),
                     [&](const char* s) { return low == s; });
}

void redact_secret_headers(Value& record, const Request& req) {
  if (!record.is_object()) return;
  auto headers = record.find("headers");
  if (headers == record.end() || !headers->is_object()) return;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    // The name stays, so a reader still sees that the header was set. Any value is replaced, even
    // one that is not text.
    if (req.secret_header(it.key())) *it = std::string(REDACTED_PASSWORD);
  }
}

// Decides by emptiness or by zero: null, false, 0, "", [] and {} are false. Texts are not
// interpreted, so "0" and "false" are true.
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

// Gives nothing for a value that is not a number, is not finite, or is zero or less; parse_request
// then notes the problem and leaves the limit unset.
std::optional<long> time_limit_ms(const Value& response) {
  if (!response.is_number()) return std::nullopt;
  double secs = response.get<double>();
  if (!std::isfinite(secs) || !(secs > 0)) return std::nullopt;
  // Rounds up so that a small limit does not become 0: 0.0004 s is 0.4 ms and gives 1, and 1.5 s
  // gives 1500. A product too large for a double becomes infinity, which the cap below brings back
  // into range.
  double ms = std::ceil(secs * 1000.0);
  if (ms > static_cast<double>(INT_MAX)) ms = static_cast<double>(INT_MAX);  // about 24 days
  return static_cast<long>(std::max(ms, 1.0));  // 0 would mean no limit to libcurl
}

RedirectPolicy RedirectPolicy::of(const Value& successful, const Value& redirect_handling) {
  RedirectPolicy p;
  if (successful.is_array()) {
    for (const Value& code : successful) {
      // Entries that are not numbers are dropped, so a code written as the text "200" matches
      // nothing. Doubles let 200 and 200.0 in the request mean the same code.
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
  // Without this a value that is not a list would look like an empty one, and every code would
  // count as not listed.
  if (successful_not_array) successful_not_array->raise();
  const double c = static_cast<double>(code);
  return std::find(successful.begin(), successful.end(), c) != successful.end();
}

// The order fixes which fault wins: missing keys come first, then values of the wrong type, the
// endpoint and last the options. A request without timeouts and with a bad method raises for the
// timeouts. The get() calls are made only for the fault they raise; the content checks and
// thresholds are not tested here.
void Request::check_before_requests() const {
  (void)response_limit.get();
  (void)successful.get();
  (void)redirect_handling.get();
  (void)max_redirects_value.get();
  if (max_redirects_not_number) max_redirects_not_number->raise();
  if (policy.successful_not_array) policy.successful_not_array->raise();
  if (endpoint_not_text) endpoint_not_text->raise();
  if (endpoint_unparsable) endpoint_unparsable->raise();
  if (options_fault) options_fault->raise();
}

Request parse_request(RequestReader& reader, const Value* profile) {
  Request q;
  // The body, the limits, the lists and the expected values of JSON conditions are pointers into
  // this record, so it must stay alive and unmoved as long as the Request is used.
  q.record = &reader.request();
  read_endpoint(reader, q);

  q.response_limit = reader.need({"timeouts", "response"});
  if (q.response_limit.ok()) {
    q.time_limit_ms = time_limit_ms(*q.response_limit.get());
    // Only noted: no fault is kept for a bad number, and time_limit_ms stays empty.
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
    // A value that is not a number gets both the note and the fault above, while a number below 1,
    // such as 0.5, gets the note alone. Negating the whole condition also catches NaN, for which
    // each comparison is false.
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
  // An empty array stands in for a missing list so that the policy does not record "not an array"
  // on top of the missing key. Null in place of redirect_handling turns each flag into a
  // missing-key fault.
  q.policy = RedirectPolicy::of(q.successful.ok() ? *q.successful.get() : EMPTY,
                                q.redirect_handling.ok() ? *q.redirect_handling.get() : NONE);

  q.content.lists = reader.need({"content_checks"}, false);
  q.content.positive = reader.need({"content_checks", "positive"});
  if (q.content.lists.ok()) {
    const Value& lists = *q.content.lists.get();
    if (lists.is_object()) {
      // A plain pointer, null when the key is absent, whereas the positive list is kept as a Field
      // with its fault. The Field that need() returns for the negative list further down is only
      // tested and then dropped.
      if (auto it = lists.find("negative"); it != lists.end()) q.content.negative = &*it;
    }
    q.content.patterns = read_pattern_lists(lists, Regex::Mode::text);
  }
  // Patterns are looked at only when their list's key was found; a missing key is a matter for
  // need().
  if (q.content.positive.ok()) {
    note_patterns(reader, q.content.patterns.positive, "content_checks/positive");
  }
  if (reader.need({"content_checks", "negative"}).ok()) {
    note_patterns(reader, q.content.patterns.negative, "content_checks/negative");
  }

  q.response_time = read_thresholds(reader, "response_time", RESPONSE_TIME);
  const Value* thresholds = reader.optional({"alert_thresholds"});
  // The key's presence alone asks for the reading, whatever its value, even null.
  q.wants_certificate_expiry = thresholds != nullptr && thresholds->is_object() &&
                               thresholds->contains("certificate_expiry");
  if (q.wants_certificate_expiry) {
    q.certificate_expiry = read_thresholds(reader, "certificate_expiry", CERTIFICATE_EXPIRY);
  }
  // The order of these calls matters. body() and json_checks() test the method for HEAD,
  // redact_headers() marks the headers already collected, and tls() names the host that
  // read_endpoint found. It also decides which option's problem becomes the fault.
  OptionsReader options{reader, q};
  options.method();
  options.headers();
  options.body();
  options.tls();
  options.redact_headers(profile);
  options.json_checks();
  // Not the check's own: the dispatchers read it from the check request of every result.
  reader.text({"alert_hostname"});
  return q;
}

// The top-level keys that parse_request reads as the check's own; a new option has to be added
// here too. The array is static, so the returned span stays valid.
std::span<const char* const> request_keys() {
  static constexpr const char* KEYS[] = {"endpoint",       "timeouts",
                                         "return_codes",   "redirect_handling",
                                         "content_checks", "alert_thresholds",
                                         "method",         "headers",
                                         "body",           "tls",
                                         "redact_headers", "json_checks"};
  return KEYS;
}

}  // namespace zelkor::http
