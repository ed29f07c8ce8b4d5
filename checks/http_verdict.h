#pragma once
// The HTTP check's verdict: the status and text of an attempt from its typed request and its
// probe, and the rating of the site certificate's expiry. Pure; safe from any thread.

#include <string>

#include "checks/http_probe.h"
#include "checks/http_request.h"
#include "checks/verdict.h"

namespace zelkor::http {

struct HttpVerdict {
  int rc = 0;
  std::string text;
  // The chain ended with a code not listed as successful: the result carries an elapsed_time
  // of 0 of its own.
  bool unexpected_code = false;
};

// The verdict over a request and its probe, in this order: a code not listed as successful (2,
// and nothing else is rated); the response time; the content patterns (a failure is 1, even over
// a critical time); the JSON conditions (a failure is 2, with its own text). When the probe read
// the certificate's expiry, the request's alert_thresholds/certificate_expiry (days) rate it as
// well, and the worse status of the two stands (the check's own text when they are equal).
// Raises what reading the return codes or the thresholds raises.
HttpVerdict http_verdict(const Request& req, const HttpProbe& probe);

// The status of a certificate that expires in `days`: 2 below `critical`, 1 below `warning`.
int certificate_status(double days, double warning, double critical);
// "The site's certificate expires in N days (YYYY-MM-DD)": N the days rounded down, the date
// (UTC) that of `not_after`, in Unix time.
std::string certificate_text(double days, double not_after);

}  // namespace zelkor::http
