#pragma once
// The HTTP check's verdict: the status and text of a check result from the check request and its
// probe record, and the rating of the site certificate's expiry. Pure; safe from any thread.

#include <string>

#include "common/value.h"

namespace zelkor::http {

// The verdict over a check request and its probe record: the check result. When the probe
// holds certificate_expiry_days, the request's `alert_thresholds`/`certificate_expiry` (days)
// rate it as well, and the worse status of the two stands.
Value http_verdict(Value req, Value res);

// True when the check request asks for the certificate's expiry to be rated.
bool wants_certificate_expiry(const Value& req);
// The status of a certificate that expires in `days`: 2 below `critical`, 1 below `warning`.
int certificate_status(double days, double warning, double critical);
// "The site's certificate expires in N days (YYYY-MM-DD)": N the days rounded down, the date
// (UTC) that of `not_after`, in Unix time.
std::string certificate_text(double days, double not_after);

}  // namespace zelkor::http
