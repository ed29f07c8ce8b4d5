#pragma once
// The HTTP check's redirect policy: after each response of a chain, whether the chain stops with
// it, fails with an internal error code or follows its Location, under the return codes and the
// profile's redirect_handling. Pure; safe from any thread.

#include <string>
#include <string_view>

#include "common/value.h"

namespace zelkor::http {

// What the check raises when return_codes/successful is no array.
inline constexpr const char* SUCCESSFUL_NOT_ARRAY =
    "return_codes/successful must be an array of status codes";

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

}  // namespace zelkor::http
