#pragma once
// The internal error codes of the HTTP check: what a probe record's `rc` holds in place of a
// status when a request, the redirect policy or the content checks end without a usable response.
// Each names one kind of failure. Pure; safe from any thread.

#include <string>
#include <string_view>

namespace zelkor::http {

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

// Text with every blank (any whitespace character) replaced by "_".
std::string underscore_blanks(std::string_view text);
// The code of a failed content check: kind, one blank, message, then blanks to "_".
std::string failure_code(std::string_view kind, std::string_view message);

}  // namespace zelkor::http
