// libcurl's failures as the HTTP check's internal codes: one code per kind of failure, a refused
// connection told apart from another failure to connect by the errno libcurl saw, and a code of
// its own for anything without a kind.

#include "checks/curl_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "checks/http_errors.h"

namespace zelkor::http {
namespace {

TEST(CurlFailureTest, EachKindHasItsCode) {
  struct Case {
    CURLcode rc;
    long os_errno;
    std::string code;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, CODE_REFUSED},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, CODE_CONNECT_FAILED},
      {CURLE_COULDNT_CONNECT, 0, CODE_CONNECT_FAILED},
      {CURLE_COULDNT_RESOLVE_HOST, 0, CODE_UNRESOLVED},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, CODE_PROXY_UNRESOLVED},
      {CURLE_OPERATION_TIMEDOUT, 0, CODE_TIMED_OUT},
      {CURLE_SSL_CONNECT_ERROR, 0, CODE_TLS_HANDSHAKE},
      {CURLE_PEER_FAILED_VERIFICATION, 0, CODE_CERTIFICATE},
      {CURLE_SSL_CACERT_BADFILE, 0, CODE_CA_BUNDLE},
      {CURLE_RECV_ERROR, ECONNRESET, CODE_CONNECTION_LOST},
      {CURLE_GOT_NOTHING, 0, CODE_EMPTY_REPLY},
      {CURLE_WEIRD_SERVER_REPLY, 0, CODE_MALFORMED},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, CODE_MALFORMED},
      {CURLE_PARTIAL_FILE, 0, CODE_TRUNCATED},
      {CURLE_FILESIZE_EXCEEDED, 0, CODE_BODY_TOO_LARGE},
      {CURLE_OUT_OF_MEMORY, 0, CODE_OUT_OF_MEMORY},
      {CURLE_URL_MALFORMAT, 0, CODE_INVALID_URL},
      {CURLE_ABORTED_BY_CALLBACK, 0, "HTTP_client_error_42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.rc));
    EXPECT_EQ(curl_failure_code(c.rc, c.os_errno), c.code);
  }
}

}  // namespace
}  // namespace zelkor::http
