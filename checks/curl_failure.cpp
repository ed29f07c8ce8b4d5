/*
 * Maps a failed libcurl transfer to one of the check's own error codes through a single switch,
 * without state and without any text from libcurl. Several libcurl codes fall into one kind, and
 * the saved errno matters in one case only.
 */
#include "checks/curl_failure.h"

#include <fmt/format.h>

#include <cerrno>

#include "checks/http_errors.h"

namespace zelkor::http {

std::string curl_failure_code(CURLcode rc, long os_errno) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before: what remains is a reply in no protocol we speak.
      return http::CODE_MALFORMED;
    case CURLE_URL_MALFORMAT:
      return http::CODE_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
      return http::CODE_UNRESOLVED;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return http::CODE_PROXY_UNRESOLVED;
    case CURLE_COULDNT_CONNECT:
      // libcurl has one code for a failed connect, so errno decides: ECONNREFUSED yields
      // "Connection_refused", while ETIMEDOUT or 0 yields "Connection_failed".
      return os_errno == ECONNREFUSED ? http::CODE_REFUSED : http::CODE_CONNECT_FAILED;
    case CURLE_OPERATION_TIMEDOUT:
      return http::CODE_TIMED_OUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return http::CODE_TLS_HANDSHAKE;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return http::CODE_CERTIFICATE;
    // These concern the local CA or CRL file rather than the server's certificate, so they stay
    // apart from the verification failures above.
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return http::CODE_CA_BUNDLE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return http::CODE_CONNECTION_LOST;
    case CURLE_GOT_NOTHING:
      return http::CODE_EMPTY_REPLY;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return http::CODE_MALFORMED;
    case CURLE_PARTIAL_FILE:
      return http::CODE_TRUNCATED;
    case CURLE_FILESIZE_EXCEEDED:
      return http::CODE_BODY_TOO_LARGE;
    case CURLE_OUT_OF_MEMORY:
      return http::CODE_OUT_OF_MEMORY;
    default:
      // The number keeps an unlisted failure identifiable: CURLE_WRITE_ERROR, 23, becomes
      // "HTTP_client_error_23".
      return fmt::format("HTTP_client_error_{}", static_cast<int>(rc));
  }
}

}  // namespace zelkor::http
