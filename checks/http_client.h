#pragma once
// The libcurl client of one HTTP check attempt: one easy handle, made at the start of the
// redirect chain and used by each of its requests (so connections and cookies carry from one hop
// to the next), GET unless a request names another method, http and https only, redirects never
// followed by libcurl, certificates verified unless switched off, the reply bounded by the body
// and head caps. Internal to the checks room (it shows libcurl's types); one object belongs to
// one thread.

#include <optional>
#include <string>
#include <vector>

#include "checks/http_request.h"
#include "checks/http_response.h"
#include "common/curl_handles.h"

namespace zelkor::http {

// One request as the client sends it.
struct Outgoing {
  const std::string& url;
  Method method = Method::get;
  const std::string* body = nullptr;  // sent as it is, when given (never with HEAD)
  // Header lines as libcurl takes them (hop_header_lines). A body goes without Content-Type
  // unless one of them gives it, and never waits for "100 Continue".
  std::vector<std::string> header_lines;
};

// Why a CA file cannot serve as the authorities of a request, in operators' words ("tls/ca_file
// "PATH" cannot be read: ..." or "... holds no PEM certificate"); nothing when it can.
std::optional<std::string> ca_file_problem(const std::string& path);

class ClientState {
 public:
  // `cainfo`/`capath` unset: libcurl's built-in bundle and directory; `capath` "" switches the
  // directory off. `verify` false: neither the peer's certificate nor its host name is checked.
  ClientState(const std::optional<std::string>& cainfo, const std::optional<std::string>& capath,
              bool verify = true);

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
  // One request; the response, or the internal error code of the failure.
  HttpOutcome send(const Outgoing& request, long timeout_ms);

 private:
  // Sets the handle up for the request's method, body and headers; false when libcurl refuses.
  bool prepare(const Outgoing& request);

  CurlEasyPtr easy_;
  bool ok_ = false;
  bool plain_get_ = true;  // the handle is set for a GET without headers of the profile's
  CurlSlistPtr header_list_;
};

}  // namespace zelkor::http
