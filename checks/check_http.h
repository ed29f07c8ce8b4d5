#pragma once
// The HTTP check ("zelkor:http:1"): fetches an endpoint with GET over libcurl, follows redirects
// itself under the profile's redirect policy, times the chain, searches the final body for the
// content patterns and turns the outcome into a check result. perform_single_check blocks for at
// most the chain's requests, each bounded by the `response` time limit, and the content checks,
// bounded by what is left of the final request's limit (at least SearchBudget::MIN_SECONDS); it
// keeps all its state in the call (one curl handle per attempt), so one instance serves every
// check worker at once. Opt-in readings join the probe record: the expiry of the first request's
// leaf certificate (when the request has alert_thresholds/certificate_expiry) and the final
// request's phases.
// Its parts are units of their own: the error codes (http_errors.h), URLs (http_url.h), the body's
// text (http_text.h), the redirect policy (http_redirect.h), the verdict (http_verdict.h), and,
// inside the checks room, the libcurl client (http_client.h, curl_failure.h). This header brings
// the first three, which its users read with it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "checks/check_handler.h"
#include "checks/http_errors.h"
#include "checks/http_text.h"
#include "checks/http_url.h"
#include "checks/pattern_cache.h"
#include "checks/regex.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/http_reply.h"
#include "common/value.h"

namespace zelkor {

struct HttpCheckOptions {
  // CA bundle that alone is trusted for https. Empty: OpenSSL's default trust, i.e. the
  // SSL_CERT_FILE / SSL_CERT_DIR environment variables when set, else the system bundle.
  std::string ca_file;
  // Wall clock for `start` and `end`, steady time for the content checks' share of the time
  // limit; null: the system clock.
  std::shared_ptr<Clock> clock;
  // The probe record gains dns_time, connect_time, tls_time and first_byte_time: the phases of
  // the chain's final request, as libcurl times them.
  bool phase_timings = false;
  // Asked before every request after the first of a chain: true ends the attempt there with
  // CODE_STOPPED (the daemon's exit flag). Empty: the chain is never cut short.
  std::function<bool()> stop_requested;
};

// Seconds from the start of one request to the end of each phase; 0 for a phase that did not
// happen (TLS on http) or was not needed (a connection used again).
struct PhaseTimes {
  double dns = 0.0;
  double connect = 0.0;
  double tls = 0.0;
  double first_byte = 0.0;
};

// What a redirect chain can report beside its outcome, when asked for it.
struct ChainFacts {
  bool want_certificate = false;  // read the leaf certificate of the first request (https only)
  bool want_phases = false;       // time the phases of the final request
  std::optional<double> certificate_not_after;  // that certificate's notAfter, Unix time
  std::optional<PhaseTimes> phases;             // nothing when no request was sent
};

// The final response of a redirect chain: the reply as received (headers of the final response,
// the body's bytes as sent), and when the request that brought it was sent.
struct HttpResponse : HttpReply {
  // Its time limit, and so what is left of it for the content checks, runs from here.
  SteadyTime sent_at{};
};

// Stands in for a response when the chain or the content checks end without a usable one.
struct InternalResult {
  std::string status_code;  // an internal error code
  const std::string& getcode() const { return status_code; }
};

using HttpOutcome = std::variant<HttpResponse, InternalResult>;

class HttpCheck final : public CheckHandler {
 public:
  static constexpr const char* TYPE = "zelkor:http:1";

  explicit HttpCheck(HttpCheckOptions options = {});

  const std::string& _type() const override { return type_; }

  // timeouts/response and redirect_handling/max_redirects.
  std::span<const RequestLimit> limits() const override;

  // Validates, overlays the profile with the endpoint record, probes and forms the verdict.
  // InvalidArgument "A valid HTTP check structure is required." for unusable records;
  // MissingEntry naming a key the check request lacks when it is looked up.
  Value perform_single_check(const Value& request, const Value& profile) const override;

  // The structure refused as perform_single_check refuses it; else the endpoint URL as the
  // redirect loop reads it, the time limit, return codes, redirect policy, content patterns and
  // thresholds (certificate expiry when asked for), and alert_hostname.
  RecordProblems problems(const Value& request, const Value& profile) const override;

  // The timed probe: the probe record (url, start, end, rc, content_check_results, elapsed_time).
  Value _url_load_times(const Value& req) const;

  // The redirect loop: the final response or an InternalResult; fills `facts` when given.
  HttpOutcome _request_safe_follow(const Value& req, ChainFacts* facts = nullptr) const;

  // Markers "P"/"F" per pattern under `positive` and `negative`. InvalidArgument
  // "page_content_perform_tests(): Required argument missing" for empty content;
  // InvalidPatternError / RegexError for a pattern that does not compile / a search that fails
  // or runs out of the budget that all the searches share.
  Value _page_content_perform_tests(const Value& req, std::string_view content,
                                    SearchBudget& budget) const;
  // The same under a budget without a deadline.
  Value _page_content_perform_tests(const Value& req, std::string_view content) const;

 private:
  std::string type_ = TYPE;
  std::shared_ptr<Clock> clock_;
  bool phase_timings_ = false;
  std::function<bool()> stop_requested_;
  std::optional<std::string> cainfo_;  // unset: libcurl's built-in bundle
  std::optional<std::string> capath_;  // unset: libcurl's built-in directory; "" switches it off
};

namespace http {

// A body above this ends the attempt ("Response_body_too_large"), whatever the site declares.
inline constexpr std::size_t MAX_BODY_BYTES = 32u * 1024 * 1024;
// All header lines of one request together (interim 1xx responses included).
inline constexpr std::size_t MAX_HEADER_BYTES = 256u * 1024;

// The truth of a value: null, false, 0, "" and empty arrays/objects are false.
bool truthy(const Value& v);

}  // namespace http
}  // namespace zelkor
