#pragma once
// The libcurl client of one HTTP check attempt: one easy handle, made at the start of the
// redirect chain and used by each of its requests (so connections and cookies carry from one hop
// to the next), GET only, http and https only, redirects never followed by libcurl, certificates
// verified, the reply bounded by the body and head caps. Internal to the checks room (it shows
// libcurl's types); one object belongs to one thread.

#include <optional>
#include <string>

#include "checks/http_response.h"
#include "common/curl_handles.h"

namespace zelkor::http {

class ClientState {
 public:
  // `cainfo`/`capath` unset: libcurl's built-in bundle and directory; `capath` "" switches the
  // directory off.
  ClientState(const std::optional<std::string>& cainfo, const std::optional<std::string>& capath);

  // False when the handle could not be made or set up; no request can be sent then.
  bool ok() const { return easy_ && ok_; }

  // Whether the next requests gather the server's certificates (libcurl keeps a text copy of
  // each, so only the request that needs them asks).
  void gather_certificates(bool on);
  // The notAfter of the leaf certificate the last request gathered, in Unix time.
  std::optional<double> leaf_not_after() const;
  // The phases of the last request, as libcurl timed them.
  PhaseTimes phase_times() const;

  // One GET; the response, or the internal error code of the failure.
  HttpOutcome get(const std::string& url, long timeout_ms);

 private:
  CurlEasyPtr easy_;
  bool ok_ = false;
};

}  // namespace zelkor::http
