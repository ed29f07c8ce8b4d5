#pragma once
// The HTTP check's redirect policy: after each response of a chain, whether the chain stops with
// it, fails with an internal error code or follows its Location, under the return codes and the
// profile's redirect_handling (a RedirectPolicy, http_request.h). Pure; safe from any thread.

#include <string>
#include <string_view>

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
// it needs is missing).
RedirectDecision decide_redirect(long status, const std::string* location,
                                 const RedirectPolicy& policy, std::string_view current_url,
                                 std::string_view base_host);

}  // namespace zelkor::http
