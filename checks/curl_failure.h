#pragma once
// libcurl's failures as the HTTP check's internal error codes: each code names one kind of
// failure (a refused connection, an expired time limit, a failed verification, ...), never
// libcurl's message. Internal to the checks room (it shows libcurl's types); pure.

#include <curl/curl.h>

#include <string>

namespace zelkor::http {

// `os_errno` is the errno libcurl saw (CURLINFO_OS_ERRNO): it tells a refused connection from
// another failure to connect. A code without a kind of its own is "HTTP_client_error_<n>".
std::string curl_failure_code(CURLcode rc, long os_errno);

}  // namespace zelkor::http
