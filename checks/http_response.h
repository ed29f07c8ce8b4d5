#pragma once
// What one HTTP request or redirect chain of the HTTP check ends with: the final response as
// received, or an internal error code in place of one, or the stop; the phases of a request as
// libcurl times them; and the caps on what a site may send. Plain data; below both the libcurl
// client (http_client.h) and the check (check_http.h).

#include <cstddef>
#include <string>
#include <variant>

#include "checks/check_handler.h"
#include "common/clock.h"
#include "common/http_reply.h"

namespace zelkor {

namespace http {
// A body above this ends the attempt ("Response_body_too_large"), whatever the site declares.
inline constexpr std::size_t MAX_BODY_BYTES = 32u * 1024 * 1024;
// All header lines of one request together (interim 1xx responses included).
inline constexpr std::size_t MAX_HEADER_BYTES = 256u * 1024;
}  // namespace http

// Seconds from the start of one request to the end of each phase; 0 for a phase that did not
// happen (TLS on http) or was not needed (a connection used again).
struct PhaseTimes {
  double dns = 0.0;
  double connect = 0.0;
  double tls = 0.0;
  double first_byte = 0.0;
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

// A request or a chain: the response, an internal error code, or (a chain only) the stop.
using HttpOutcome = std::variant<HttpResponse, InternalResult, CutShort>;

}  // namespace zelkor
