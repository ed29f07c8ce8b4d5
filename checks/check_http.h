#pragma once
// The HTTP check ("zelkor:http:1"): fetches an endpoint over libcurl (GET, or the profile's
// method, headers and body), follows redirects itself under the profile's redirect policy, times
// the chain, searches the final body for the content patterns, holds it to the JSON conditions
// and turns the outcome into a check result. perform_single_check blocks for at most the chain's
// requests, each bounded by the `response` time limit, and the content and JSON checks, bounded
// by what is left of the final request's limit (at least SearchBudget::MIN_SECONDS); it keeps all
// its state in the call (one curl handle per attempt), so one instance serves every check worker
// at once. Opt-in readings join the probe record: the expiry of the first request's leaf
// certificate (when the request has alert_thresholds/certificate_expiry) and the final request's
// phases.
// Its parts are units of their own: the typed request (http_request.h), what a chain ends with
// (http_response.h), the probe record (http_probe.h), the error codes (http_errors.h), URLs
// (http_url.h), the body's text (http_text.h), the JSON conditions (http_json.h), the redirect
// policy (http_redirect.h), the verdict (http_verdict.h), and below them the libcurl client
// (http_client.h, curl_failure.h).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "checks/check_handler.h"
#include "checks/http_probe.h"
#include "checks/http_request.h"
#include "checks/http_response.h"
#include "checks/regex.h"
#include "common/clock.h"
#include "common/value.h"

namespace zelkor {

namespace http {
// The bound of redirect_handling/max_redirects: no chain sends more requests than this.
inline constexpr double MAX_REDIRECTS_BOUND = 100;
}  // namespace http

struct HttpCheckOptions {
  // CA bundle that alone is trusted for https. Empty: OpenSSL's default trust, i.e. the
  // SSL_CERT_FILE / SSL_CERT_DIR environment variables when set, else the system bundle. A
  // request's own tls/ca_file replaces either for its chain.
  std::string ca_file;
  // Wall clock for `start` and `end`, steady time for the content checks' share of the time
  // limit; null: the system clock.
  std::shared_ptr<Clock> clock;
  // The probe record gains dns_time, connect_time, tls_time and first_byte_time: the phases of
  // the chain's final request, as libcurl times them.
  bool phase_timings = false;
};

// What a redirect chain can report beside its outcome, when asked for it.
struct ChainFacts {
  bool want_certificate = false;  // read the leaf certificate of the first request (https only)
  bool want_phases = false;       // time the phases of the final request
  std::optional<double> certificate_not_after;  // that certificate's notAfter, Unix time
  std::optional<PhaseTimes> phases;             // nothing when no request was sent
};

class HttpCheck final : public CheckHandler {
 public:
  static constexpr const char* TYPE = "zelkor:http:1";

  explicit HttpCheck(HttpCheckOptions options = {});

  const std::string& _type() const override { return type_; }

  std::span<const char* const> known_keys() const override { return http::request_keys(); }
  std::span<const char* const> probe_url_keys() const override;

  // timeouts/response and redirect_handling/max_redirects.
  std::span<const RequestLimit> limits() const override;

  // Validates, overlays the profile with the endpoint record, parses the request, probes and
  // forms the verdict. InvalidArgument "A valid HTTP check structure is required." for unusable
  // records, and with the problem's text for a request option that is unusable (method, headers,
  // body, tls, redact_headers, json_checks), before any request; MissingEntry naming a key the
  // check request lacks when it is looked up. The stop is asked before every request after the
  // first of a chain. The result's request has the value of every secret header written "***".
  CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                    const StopToken& stop = {}) const override;

  // The structure refused as perform_single_check refuses it; else what the request's parse
  // notes: the endpoint URL as the redirect loop reads it, the time limit, return codes,
  // redirect policy, content patterns and thresholds (certificate expiry when asked for), the
  // request options and JSON conditions (a CA file that cannot serve included), and
  // alert_hostname; with the warnings of the options (verification switched off, say).
  RecordProblems problems(const Value& request, const Value& profile) const override;

  // The timed probe of a parsed request, or CutShort.
  std::variant<http::HttpProbe, CutShort> _url_load_times(const http::Request& req,
                                                          const StopToken& stop = {}) const;

  // The redirect loop: the final response, an InternalResult, or CutShort when the stop came
  // between two requests; fills `facts` when given.
  HttpOutcome _request_safe_follow(const http::Request& req, ChainFacts* facts = nullptr,
                                   const StopToken& stop = {}) const;

  // The markers of the request's content patterns over `content`. InvalidArgument
  // "page_content_perform_tests(): Required argument missing" for empty content;
  // InvalidPatternError / RegexError for a pattern that does not compile / a search that fails
  // or runs out of the budget that all the searches share.
  PatternMarkers _page_content_perform_tests(const http::Request& req, std::string_view content,
                                             SearchBudget& budget) const;
  // The same under a budget without a deadline.
  PatternMarkers _page_content_perform_tests(const http::Request& req,
                                             std::string_view content) const;

 private:
  std::string type_ = TYPE;
  std::shared_ptr<Clock> clock_;
  bool phase_timings_ = false;
  std::optional<std::string> cainfo_;  // unset: libcurl's built-in bundle
  std::optional<std::string> capath_;  // unset: libcurl's built-in directory; "" switches it off
};

}  // namespace zelkor
