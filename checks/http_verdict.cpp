/*
 * Turns a request and its finished probe into one status and text. The return code is judged first
 * and ends the rating when it is not listed; otherwise rate() weighs time and patterns with the
 * texts kept here, a JSON failure replaces that verdict, and the certificate's expiry can only
 * raise the status.
 */
#include "checks/http_verdict.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace zelkor::http {

namespace {

const VerdictTexts TEXTS = {
    .normal = "The site is responding normally",
    .warning =
        [](double elapsed, double warning) {
          return fmt::format("Response time ({:.6f}) exceeded the warning threshold ({:.6f})",
                             elapsed, warning);
        },
    .critical =
        [](double elapsed, double critical) {
          return fmt::format("Response time ({:.6f}) exceeded the critical threshold ({:.6f})",
                             elapsed, critical);
        },
};

}  // namespace

// The successful codes are read before the probe is looked at, so a fault in them is raised even
// when the probe has no status.
HttpVerdict http_verdict(const Request& req, const HttpProbe& probe) {
  (void)req.successful.get();
  if (!probe.has_status() || !req.policy.listed(probe.status)) {
    const std::string code =
        probe.has_status() ? std::to_string(probe.status) : probe.internal_code;
    return {2, fmt::format("The site returned an unexpected result code ({})", code), true};
  }
  const Thresholds thresholds = req.response_time.get();
  const PatternMarkers* markers = probe.content ? &*probe.content : nullptr;
  Verdict verdict = rate(probe.elapsed, thresholds, markers, TEXTS);
  // A body that breaks the conditions of a service's own health report is as bad as a failed
  // request: the service answered, but not what it must.
  if (probe.json_failure) verdict = {2, *probe.json_failure};
  if (probe.certificate_expiry_days) {
    const double days = *probe.certificate_expiry_days;
    const Thresholds limits = req.certificate_expiry.get();
    const int expiry = certificate_status(days, limits.warning, limits.critical);
    if (expiry > verdict.rc) {
      verdict = {expiry, certificate_text(days, probe.end + days * 86400.0)};
    }
  }
  return {verdict.rc, std::move(verdict.text), false};
}

// Critical is tested first, and a value equal to a limit is not below it: with limits 30 and 7,
// 6.9 days gives 2, 7 gives 1 and 30 gives 0.
int certificate_status(double days, double warning, double critical) {
  if (days < critical) return 2;
  if (days < warning) return 1;
  return 0;
}

std::string certificate_text(double days, double not_after) {
  // notAfter is whole seconds; rounding undoes what the days' fraction lost of it.
  const auto when = static_cast<std::time_t>(std::llround(not_after));
  std::tm tm{};
  gmtime_r(&when, &tm);
  // floor rounds an expired certificate away from zero: -0.5 days is shown as -1, where a plain
  // cast would show 0.
  return fmt::format("The site's certificate expires in {} days ({:04}-{:02}-{:02})",
                     static_cast<long long>(std::floor(days)), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

}  // namespace zelkor::http
