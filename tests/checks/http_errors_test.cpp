// The HTTP check's internal error codes: one per kind of failure, none like another, and the
// code of a failed content check written without blanks.

#include "checks/http_errors.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zelkor {
namespace {

TEST(HttpErrorsTest, FailureCodesAreDistinct) {
  const std::vector<std::string> codes = {
      http::CODE_TOO_MANY_REDIRECTS, http::CODE_NO_LOCATION,
      http::CODE_INVALID_LOCATION,   http::CODE_INVALID_TIME_LIMIT,
      http::CODE_MISSING_SCHEME,     http::CODE_UNSUPPORTED_SCHEME,
      http::CODE_INVALID_URL,        http::CODE_UNRESOLVED,
      http::CODE_PROXY_UNRESOLVED,   http::CODE_REFUSED,
      http::CODE_CONNECT_FAILED,     http::CODE_TIMED_OUT,
      http::CODE_TLS_HANDSHAKE,      http::CODE_CERTIFICATE,
      http::CODE_CA_BUNDLE,          http::CODE_CONNECTION_LOST,
      http::CODE_EMPTY_REPLY,        http::CODE_MALFORMED,
      http::CODE_TRUNCATED,          http::CODE_BODY_TOO_LARGE,
      http::CODE_HEADERS_TOO_LARGE,  http::CODE_OUT_OF_MEMORY,
      http::CODE_CLIENT_UNAVAILABLE};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    if (codes[i] != http::CODE_NO_LOCATION) {
      EXPECT_EQ(codes[i].find(' '), std::string::npos);
    }
    for (std::size_t j = i + 1; j < codes.size(); ++j) EXPECT_NE(codes[i], codes[j]);
  }
  EXPECT_EQ(http::failure_code("Invalid_pattern", "missing ) at\toffset 3"),
            "Invalid_pattern_missing_)_at_offset_3");
}

}  // namespace
}  // namespace zelkor
