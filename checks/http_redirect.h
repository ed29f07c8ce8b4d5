#pragma once
// The HTTP check's redirect policy: after each response of a chain, whether the chain stops with
// it, fails with an internal error code or follows its Location, under the return codes and the
// profile's redirect_handling (a RedirectPolicy, http_request.h); and what the next request of a
// followed chain carries: its method and body, as browsers change them, and the profile's
// headers, the secret ones only to the endpoint's own origin. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/http_request.h"

namespace zelkor::http {

// One step of the redirect loop after a response: stop with this response, stop with an
// internal error code, or follow to `url`.
struct RedirectDecision {
  enum class Kind { stop, fail, follow };
  Kind kind = Kind::stop;
  std::string value;  // the code (fail) or the next URL (follow)
};
// `location` is the response's Location header (null when absent), taken as a browser takes it
// (browser_url); the policy's flags are read only for absolute targets (MissingEntry when a flag
// it needs is missing). 301, 302, 307 and 308 are followed; 303 as well in a chain whose method
// (`method`, the request's own) is neither GET nor HEAD, since it points at the outcome of such a
// request.
RedirectDecision decide_redirect(long status, const std::string* location,
                                 const RedirectPolicy& policy, std::string_view current_url,
                                 std::string_view base_host, Method method = Method::get);

// The method of the request that follows a redirect, and whether it still carries the body: a
// POST after 301 or 302, and any method but GET and HEAD after 303, become a GET without body;
// otherwise (307 and 308 always) the method and body stay.
struct NextRequest {
  Method method = Method::get;
  bool keeps_body = true;
};
NextRequest after_redirect(long status, Method method);

// "scheme://host:port" of an absolute URL, the scheme and host in lower case and the port
// written out (80 and 443 for http and https when the URL names none); nothing when the URL has
// no host or is refused.
std::optional<std::string> url_origin(std::string_view url);

// The header lines of one request of a chain, as libcurl takes them ("Name: value", "Name;" for
// an empty value): the request's headers in their order, without the secret ones when the
// request does not go to the endpoint's origin, and without those that describe a body
// (Content-Type, Content-Encoding, Content-Language, Content-Location) once a redirect dropped it.
std::vector<std::string> hop_header_lines(const Request& req, bool endpoint_origin,
                                          bool body_dropped);

}  // namespace zelkor::http
