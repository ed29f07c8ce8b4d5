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
// The helpers in namespace `http` are pure and need no socket.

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

// Internal error codes for failed requests and policy outcomes; each names one kind of failure.
inline constexpr const char* CODE_TOO_MANY_REDIRECTS = "Too_many_redirects";
inline constexpr const char* CODE_NO_LOCATION =
    "Redirect code received without location response header";
inline constexpr const char* CODE_INVALID_LOCATION = "Invalid_redirect_location";
inline constexpr const char* CODE_INVALID_TIME_LIMIT = "Invalid_time_limit";
inline constexpr const char* CODE_MISSING_SCHEME = "Missing_URL_scheme";
inline constexpr const char* CODE_UNSUPPORTED_SCHEME = "Unsupported_URL_scheme";
inline constexpr const char* CODE_INVALID_URL = "Invalid_URL";
inline constexpr const char* CODE_UNRESOLVED = "Name_resolution_failed";
inline constexpr const char* CODE_PROXY_UNRESOLVED = "Proxy_name_resolution_failed";
inline constexpr const char* CODE_REFUSED = "Connection_refused";
inline constexpr const char* CODE_CONNECT_FAILED = "Connection_failed";
inline constexpr const char* CODE_TIMED_OUT = "Time_limit_expired";
inline constexpr const char* CODE_TLS_HANDSHAKE = "TLS_handshake_failed";
inline constexpr const char* CODE_CERTIFICATE = "Certificate_verification_failed";
inline constexpr const char* CODE_CA_BUNDLE = "CA_bundle_unusable";
inline constexpr const char* CODE_CONNECTION_LOST = "Connection_lost";
inline constexpr const char* CODE_EMPTY_REPLY = "Empty_reply";
inline constexpr const char* CODE_MALFORMED = "Malformed_response";
inline constexpr const char* CODE_TRUNCATED = "Truncated_response";
inline constexpr const char* CODE_BODY_TOO_LARGE = "Response_body_too_large";
inline constexpr const char* CODE_HEADERS_TOO_LARGE = "Response_headers_too_large";
inline constexpr const char* CODE_OUT_OF_MEMORY = "Out_of_memory";
inline constexpr const char* CODE_CLIENT_UNAVAILABLE = "HTTP_client_unavailable";
// The daemon began to stop in the middle of a redirect chain; the next request was not sent.
inline constexpr const char* CODE_STOPPED = "Stopped_for_daemon_shutdown";
// True for a check result whose request chain the stop cut short (code CODE_STOPPED).
bool cut_short_by_stop(const Value& result);

// Text with every blank (any whitespace character) replaced by "_".
std::string underscore_blanks(std::string_view text);
// The code of a failed content check: kind, one blank, message, then blanks to "_".
std::string failure_code(std::string_view kind, std::string_view message);

// The host name of a URL in lower case, without user information and port; "" when the URL has
// no authority. Nothing when the URL parser refuses the text.
std::optional<std::string> url_host(std::string_view url);
// What the check makes of a URL it is about to request (as browser_url gives it): its scheme in
// lower case, or why it is not requested.
struct RequestTarget {
  enum class Fault { none, unparsable, no_scheme, other_scheme, no_host };
  Fault fault = Fault::none;
  std::string scheme;
};
RequestTarget request_target(std::string_view url);
// The scheme in lower case; "" when there is none; nothing when the parser refuses the text.
std::optional<std::string> url_scheme(std::string_view url);
// A reference resolved against an absolute base by RFC 3986; nothing when either is refused.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view ref);

// The last two dot-separated labels of a host name (the whole name when it has one label).
std::string base_domain(std::string_view host);

// The truth of a value: null, false, 0, "" and empty arrays/objects are false.
bool truthy(const Value& v);
// True when `code` is a number found among the numbers of `successful` (text never is).
bool status_listed(const Value& successful, const Value& code);

// One step of the redirect loop after a response: stop with this response, stop with an
// internal error code, or follow to `url`.
struct RedirectDecision {
  enum class Kind { stop, fail, follow };
  Kind kind = Kind::stop;
  std::string value;  // the code (fail) or the next URL (follow)
};
// `location` is the response's Location header (null when absent), taken as a browser takes it
// (browser_url); `redirect_handling` is read only for absolute targets (MissingEntry when a flag
// it needs is missing).
RedirectDecision decide_redirect(long status, const std::string* location, const Value& successful,
                                 const Value& redirect_handling, std::string_view current_url,
                                 std::string_view base_host);

// The `charset` parameter of a Content-Type value, lower case; "" when none is declared.
std::string declared_charset(std::string_view content_type);
// The body as UTF-8 text: decoded from the declared charset (UTF-8 when none or unknown); bytes
// that do not decode become U+FFFD. Never fails.
std::string decode_body(std::string_view body, std::string_view content_type);
// The same text, but nothing when it would be longer than `max_bytes`, which is found out before
// more than about `max_bytes` is allocated. The text is `body` itself when the body is valid
// UTF-8 that needs no conversion; otherwise it is kept in `storage`.
std::optional<std::string_view> body_text(std::string_view body, std::string_view content_type,
                                          std::size_t max_bytes, std::string& storage);

// The verdict over a check request and its probe record: the check result. When the probe
// holds certificate_expiry_days, the request's `alert_thresholds`/`certificate_expiry` (days)
// rate it as well, and the worse status of the two stands.
Value http_verdict(Value req, Value res);

// True when the check request asks for the certificate's expiry to be rated.
bool wants_certificate_expiry(const Value& req);
// The status of a certificate that expires in `days`: 2 below `critical`, 1 below `warning`.
int certificate_status(double days, double warning, double critical);
// "The site's certificate expires in N days (YYYY-MM-DD)": N the days rounded down, the date
// (UTC) that of `not_after`, in Unix time.
std::string certificate_text(double days, double not_after);

}  // namespace http
}  // namespace zelkor
