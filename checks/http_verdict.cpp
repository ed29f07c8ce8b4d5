/*
 * Turns a finished probe into a check result in stages. A status code outside the request's
 * successful list ends the matter as critical. Otherwise response time and content results are
 * rated together, and the certificate's remaining days may then raise that verdict but not lower
 * it. Both records are read first and moved into the result last.
 */
#include "checks/http_verdict.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "checks/http_redirect.h"
#include "checks/records.h"
#include "checks/verdict.h"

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

Value http_verdict(Value req, Value res) {
  // A reference into req, so it may be used only until req is moved into a result.
  const Value& successful = need(need(req, "return_codes"), "successful");
  const Value probe_rc = need(res, "rc");
  if (!status_listed(successful, probe_rc)) {
    std::string code = probe_rc.is_string() ? probe_rc.get<std::string>() : text_of(probe_rc);
    Value result =
        make_check_result(2, fmt::format("The site returned an unexpected result code ({})", code),
                          std::move(req), std::move(res));
    result["elapsed_time"] = 0.0;
    return result;
  }
  const Thresholds thresholds = read_thresholds(
      req, "response_time", "alert_thresholds/response_time/warning is not a number",
      "alert_thresholds/response_time/critical is not a number");
  const double elapsed = need(res, "elapsed_time").get<double>();
  static const Value FAIL = "F";
  Verdict verdict = rate(elapsed, thresholds, need(res, "content_check_results"), FAIL, TEXTS);
  if (auto days = res.find("certificate_expiry_days"); days != res.end() && days->is_number()) {
    const Thresholds limits = read_thresholds(
        req, "certificate_expiry", "alert_thresholds/certificate_expiry/warning is not a number",
        "alert_thresholds/certificate_expiry/critical is not a number");
    const int expiry = certificate_status(days->get<double>(), limits.warning, limits.critical);
    // Strictly greater: on a tie the text already chosen stays, so a certificate warning does not
    // replace a response time warning.
    if (expiry > verdict.rc) {
      // The expiry moment is counted from the probe's end: 1700000000 plus 2.5 days is 1700216000,
      // which prints as 2 days and 2023-11-17.
      const double seen = need(res, "end").get<double>();
      verdict = {expiry,
                 certificate_text(days->get<double>(), seen + days->get<double>() * 86400.0)};
    }
  }
  return make_check_result(verdict.rc, std::move(verdict.text), std::move(req), std::move(res));
}

bool wants_certificate_expiry(const Value& req) {
  auto thresholds = req.find("alert_thresholds");
  return thresholds != req.end() && thresholds->is_object() &&
         thresholds->contains("certificate_expiry");
}

int certificate_status(double days, double warning, double critical) {
  // Critical goes first since its range lies inside the warning one: with warning 30 and critical
  // 7, 6.9 gives 2, 7 gives 1 and 30 gives 0.
  if (days < critical) return 2;
  if (days < warning) return 1;
  return 0;
}

std::string certificate_text(double days, double not_after) {
  // notAfter is whole seconds; rounding undoes what the days' fraction lost of it.
  const auto when = static_cast<std::time_t>(std::llround(not_after));
  std::tm tm{};
  gmtime_r(&when, &tm);
  // Rounding is down, not towards zero, so half a day past expiry shows as -1 days, not 0.
  return fmt::format("The site's certificate expires in {} days ({:04}-{:02}-{:02})",
                     static_cast<long long>(std::floor(days)), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

}  // namespace zelkor::http
