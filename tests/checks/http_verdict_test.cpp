// The HTTP check's verdict over a typed request and its probe: the unlisted code first, then
// the response time, the content markers and the JSON conditions, and the certificate's expiry
// where it was read.

#include "checks/http_verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checks/check_result.h"
#include "checks/http_probe.h"
#include "common/errors.h"
#include "common/value.h"
#include "support/http_records.h"

namespace zelkor {
namespace {

using test::http_profile;

// The code comes as text because numeric statuses and internal error codes share this one
// sentence.
std::string unexpected(const std::string& code) {
  return "The site returned an unexpected result code (" + code + ")";
}

// The markers of a probe record's content_check_results; nothing for null.
std::optional<PatternMarkers> markers_of(const Value& ccr) {
  // Null has to stay apart from an object with two empty lists, or the probe would not write back
  // the same record.
  if (ccr.is_null()) return std::nullopt;
  PatternMarkers m;
  // "P" becomes true and other text false, with the order of the markers kept. The verdict needs
  // just one false entry to report a failed check.
  for (const Value& v : ccr.at("positive")) m.positive.push_back(v == "P");
  for (const Value& v : ccr.at("negative")) m.negative.push_back(v == "P");
  return m;
}

// The probe whose record form is `res`: an rc that is text is an internal error code.
http::HttpProbe probe_of(const Value& res) {
  // This is the reverse of HttpProbe::to_value, so the tables below can state a probe as a record
  // and compare the two forms.
  http::HttpProbe p;
  p.start = res.at("start").get<double>();
  p.end = res.at("end").get<double>();
  // The type of rc decides which field is filled, not its content: 404 sets status, while
  // "Too_many_redirects" sets internal_code. The text "200" would also end up as an internal code.
  if (res.at("rc").is_string()) {
    p.internal_code = res.at("rc").get<std::string>();
  } else {
    p.status = res.at("rc").get<long>();
  }
  p.content = markers_of(res.at("content_check_results"));
  p.elapsed = res.at("elapsed_time").get<double>();
  // The key is optional. When it is absent the field keeps its default, and the verdict then
  // leaves the certificate thresholds unread.
  if (res.contains("certificate_expiry_days")) {
    p.certificate_expiry_days = res.at("certificate_expiry_days").get<double>();
  }
  return p;
}

// No row here has a certificate expiry or a JSON condition, so the outcome depends on the code,
// the time and the markers alone.
TEST(HttpVerdictTest, Table) {
  struct Case {
    const char* name;
    // Held as a Value so that one column can carry both a numeric status and an internal error
    // code.
    Value rc;
    double elapsed;
    const char* ccr;  // JSON
    const char* thresholds;
    int want_rc;
    std::string want_text;
  };
  // Both comparisons are strict. With these limits 5.0 is still normal and 5.5 a warning, 10.0 is
  // still a warning and 12.25 critical.
  const char* const T = R"({"warning": 5, "critical": 10})";
  // A failed marker replaces the verdict on the time, even a critical one: 12 seconds alone is
  // status 2, but with a failed marker it ends as status 1 with the content text. When both kinds
  // fail, the negative text is the one shown.
  const Case cases[] = {
      {"unexpected code", 404, 0.1, "null", T, 2, unexpected("404")},
      {"internal error code", "Too_many_redirects", 0.0, "null", T, 2,
       unexpected("Too_many_redirects")},
      {"unexpected code beats everything", 503, 50, R"({"positive":["F"],"negative":["F"]})", T, 2,
       unexpected("503")},
      {"normal", 200, 1.0, "null", T, 0, "The site is responding normally"},
      {"equal to warning is not above it", 200, 5.0, "null", T, 0,
       "The site is responding normally"},
      {"warning", 200, 5.5, "null", T, 1,
       "Response time (5.500000) exceeded the warning threshold (5.000000)"},
      {"equal to critical is only a warning", 200, 10.0, "null", T, 1,
       "Response time (10.000000) exceeded the warning threshold (5.000000)"},
      {"critical", 200, 12.25, "null", T, 2,
       "Response time (12.250000) exceeded the critical threshold (10.000000)"},
      {"fractional thresholds", 200, 0.3, "null", R"({"warning": 0.25, "critical": 0.5})", 1,
       "Response time (0.300000) exceeded the warning threshold (0.250000)"},
      {"all markers pass", 200, 1.0, R"({"positive":["P"],"negative":["P","P"]})", T, 0,
       "The site is responding normally"},
      {"positive failed", 200, 1.0, R"({"positive":["P","F"],"negative":["P"]})", T, 1,
       "One or more positive content checks failed"},
      {"negative failed", 200, 1.0, R"({"positive":[],"negative":["F"]})", T, 1,
       "One or more negative content checks failed"},
      {"both failed: negative text", 200, 1.0, R"({"positive":["F"],"negative":["F"]})", T, 1,
       "One or more negative content checks failed"},
      {"critical and negative found", 200, 12.0, R"({"positive":[],"negative":["F"]})", T, 1,
       "One or more negative content checks failed"},
      {"critical and positive missing", 200, 12.0, R"({"positive":["F"],"negative":[]})", T, 1,
       "One or more positive content checks failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list holds 200.0 while the probe's status is the integer 200, so the rows that pass also
    // show that codes are compared by value and not by number type. The thresholds are spliced in
    // as JSON text, which lets a row bring its own.
    Value req = http_profile(std::string(R"({"return_codes":{"successful":[200.0, 302]},)") +
                             R"("alert_thresholds":{"response_time":)" + c.thresholds + "}}");
    Value res = {{"url", "http://a.example/"},
                 {"start", 1.0},
                 {"end", 1.0 + c.elapsed},
                 {"rc", c.rc},
                 {"content_check_results", Value::parse(c.ccr)},
                 {"elapsed_time", c.elapsed}};
    const test::ParsedHttpRequest parsed(req);
    const http::HttpProbe probe = probe_of(res);
    // Guards the helper as well as to_value: a field lost in probe_of would otherwise have the
    // verdict judged on a different probe than the row describes.
    EXPECT_EQ(probe.to_value("http://a.example/"), res);
    const http::HttpVerdict verdict = http::http_verdict(parsed.request, probe);
    EXPECT_EQ(verdict.rc, c.want_rc);
    EXPECT_EQ(verdict.text, c.want_text);
    // An unlisted code gives the result an elapsed_time of 0 of its own.
    EXPECT_EQ(verdict.unexpected_code, c.want_text.starts_with("The site returned"));
  }
}

// The expiry takes over only when its status is strictly worse than the one reached so far. A 6
// second response is status 1: 20 days left is also 1 and leaves the response text, while 2.5 days
// is 2 and replaces it. An unlisted code is already 2, so its text stays.
TEST(HttpVerdictTest, CertificateExpiryTakesTheWorseStatus) {
  struct Case {
    const char* name;
    Value rc;
    double elapsed;
    const char* ccr;  // JSON
    double days;
    int want_rc;
    std::string want_text;
  };
  // The end of the probe is fixed because the expected dates are counted from it: 20 days after
  // 2023-11-14 22:13:20 falls on 2023-12-04.
  const double END = 1'700'000'000.0;  // 2023-11-14 22:13:20 UTC
  // Here a limit is crossed from above, again strictly: 30.0 days is normal and 7.0 only a
  // warning. The number of days is rounded down but the date is not derived from the rounded
  // number, so 0.25 days reads as 0 days with the date of the next day, 04:13 on 2023-11-15.
  const Case cases[] = {
      {"far off", 200, 1.0, "null", 200.0, 0, "The site is responding normally"},
      {"equal to warning is not below it", 200, 1.0, "null", 30.0, 0,
       "The site is responding normally"},
      {"below warning", 200, 1.0, "null", 20.0, 1,
       "The site's certificate expires in 20 days (2023-12-04)"},
      {"equal to critical is only a warning", 200, 1.0, "null", 7.0, 1,
       "The site's certificate expires in 7 days (2023-11-21)"},
      {"below critical, days rounded down", 200, 1.0, "null", 2.5, 2,
       "The site's certificate expires in 2 days (2023-11-17)"},
      {"less than a day", 200, 1.0, "null", 0.25, 2,
       "The site's certificate expires in 0 days (2023-11-15)"},
      {"slow as a warning, expiry critical", 200, 6.0, "null", 2.5, 2,
       "The site's certificate expires in 2 days (2023-11-17)"},
      {"slow as a warning, expiry a warning too: the slowness stays", 200, 6.0, "null", 20.0, 1,
       "Response time (6.000000) exceeded the warning threshold (5.000000)"},
      {"critically slow beats an expiry warning", 200, 12.0, "null", 20.0, 2,
       "Response time (12.000000) exceeded the critical threshold (10.000000)"},
      {"content failed, expiry critical", 200, 1.0, R"({"positive":["F"],"negative":[]})", 2.5, 2,
       "The site's certificate expires in 2 days (2023-11-17)"},
      {"content failed, expiry a warning", 200, 1.0, R"({"positive":[],"negative":["F"]})", 20.0, 1,
       "One or more negative content checks failed"},
      {"unexpected code", 503, 1.0, "null", 2.5, 2, unexpected("503")},
  };
  const test::ParsedHttpRequest parsed(http_profile(R"({"alert_thresholds": {
      "response_time": {"warning": 5, "critical": 10},
      "certificate_expiry": {"warning": 30, "critical": 7}}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start is counted back from END, so a row's elapsed time never shifts its expiry date.
    Value res = {{"url", "https://a.example/"},
                 {"start", END - c.elapsed},
                 {"end", END},
                 {"rc", c.rc},
                 {"content_check_results", Value::parse(c.ccr)},
                 {"elapsed_time", c.elapsed},
                 {"certificate_expiry_days", c.days}};
    const http::HttpProbe probe = probe_of(res);
    EXPECT_EQ(probe.to_value("https://a.example/"), res);
    const http::HttpVerdict verdict = http::http_verdict(parsed.request, probe);
    EXPECT_EQ(verdict.rc, c.want_rc);
    EXPECT_EQ(verdict.text, c.want_text);
  }

  // The date is the certificate's own, even at midnight, where the days' fraction is inexact.
  const double at = 1'700'000'000.123, midnight = 1'700'265'600.0;  // 2023-11-18 00:00:00 UTC
  // The difference is 265599.877 seconds, about 3.07 days, which prints as 3. The date comes from
  // the second argument, the moment of expiry in seconds, and not from the day count.
  EXPECT_EQ(http::certificate_text((midnight - at) / 86400.0, at + (midnight - at)),
            "The site's certificate expires in 3 days (2023-11-18)");
  EXPECT_EQ(http::certificate_text(3.0, midnight - 1e-7),
            "The site's certificate expires in 3 days (2023-11-18)");

  // Thresholds are read only when the probe read a certificate; then they must be usable.
  Value res = {{"url", "https://a.example/"},      {"start", 0.0},       {"end", END}, {"rc", 200},
               {"content_check_results", nullptr}, {"elapsed_time", 0.1}};
  // The certificate thresholds have two faults, a warning given as text and no critical at all;
  // the steps below meet them one after the other.
  Value broken = http_profile(R"({"alert_thresholds": {"response_time": {"warning": 5,
      "critical": 10}, "certificate_expiry": {"warning": "30"}}})");
  http::HttpProbe probe = probe_of(res);
  // The probe has no expiry yet, so neither fault matters and the fast 200 is normal.
  EXPECT_EQ(http::http_verdict(test::ParsedHttpRequest(broken).request, probe).rc, 0);
  // 100 days is far from expiring, yet the thresholds must now be read. The text "30" is reported
  // first, although critical is missing too.
  probe.certificate_expiry_days = 100.0;
  EXPECT_THROW(http::http_verdict(test::ParsedHttpRequest(broken).request, probe), InvalidArgument);
  // With the warning now a number, the absent critical is what raises. The request is parsed again
  // for each call so that it sees the changed profile.
  broken["alert_thresholds"]["certificate_expiry"] = {{"warning", 30}};
  EXPECT_THROW(http::http_verdict(test::ParsedHttpRequest(broken).request, probe), MissingEntry);
}

// A failed JSON condition is status 2 with its own text, over the time and the patterns; an
// unlisted code still comes first, and an expiry as bad leaves the condition's text.
TEST(HttpVerdictTest, JsonConditionsAfterThePatterns) {
  struct Case {
    const char* name;
    Value rc;
    double elapsed;
    const char* ccr;  // JSON
    // Without a value the key is left out of the record, so the probe carries no expiry.
    std::optional<double> days;
    int want_rc;
    std::string want_text;
  };
  // The failure text is handed to the probe ready made. No condition is evaluated here; the
  // verdict has to pass the text on unchanged.
  const std::string FAILED = R"(/status is "degraded", expected "ok")";
  // Failed patterns alone would give status 1, so both the 2 and the text show that the condition
  // won. With 2.5 days left the expiry is 2 as well, and a tie keeps the earlier text.
  const Case cases[] = {
      {"alone", 200, 1.0, "null", std::nullopt, 2, FAILED},
      {"over a slow response", 200, 6.0, "null", std::nullopt, 2, FAILED},
      {"over a critical time", 200, 12.0, "null", std::nullopt, 2, FAILED},
      {"over failed patterns", 200, 1.0, R"({"positive":["F"],"negative":["F"]})", std::nullopt, 2,
       FAILED},
      {"an unlisted code first", 503, 1.0, "null", std::nullopt, 2, unexpected("503")},
      {"an expiry as bad: the condition's text", 200, 1.0, "null", 2.5, 2, FAILED},
      {"an expiry warning: the condition's text", 200, 1.0, "null", 20.0, 2, FAILED},
  };
  const test::ParsedHttpRequest parsed(http_profile(R"({"alert_thresholds": {
      "response_time": {"warning": 5, "critical": 10},
      "certificate_expiry": {"warning": 30, "critical": 7}}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value res = {{"url", "https://a.example/"},
                 {"start", 1.0},
                 {"end", 1.0 + c.elapsed},
                 {"rc", c.rc},
                 {"content_check_results", Value::parse(c.ccr)},
                 {"elapsed_time", c.elapsed}};
    if (c.days) res["certificate_expiry_days"] = *c.days;
    http::HttpProbe probe = probe_of(res);
    // The record form built above has no JSON conditions, so these fields are set by hand after
    // probe_of: one condition was asked for and it did not hold.
    probe.json_asked = true;
    probe.json_held = std::vector<bool>{false};
    probe.json_failure = FAILED;
    const http::HttpVerdict verdict = http::http_verdict(parsed.request, probe);
    EXPECT_EQ(verdict.rc, c.want_rc);
    EXPECT_EQ(verdict.text, c.want_text);
  }
}

// With null thresholds, 500 still gets its verdict because an unlisted code is settled before they
// are looked up. A listed 200 goes on to read them and raises.
TEST(HttpVerdictTest, ThresholdsAreReadOnlyForListedCodes) {
  Value req = http_profile(R"({"alert_thresholds": null})");
  Value res = {{"url", "u"},
               {"start", 0.0},
               {"end", 0.0},
               {"rc", 500},
               {"content_check_results", nullptr},
               {"elapsed_time", 0.0}};
  EXPECT_EQ(http::http_verdict(test::ParsedHttpRequest(req).request, probe_of(res)).rc, 2);
  res["rc"] = 200;
  EXPECT_THROW(http::http_verdict(test::ParsedHttpRequest(req).request, probe_of(res)),
               MissingEntry);
  // A text in `successful` never matches an internal error code.
  req = http_profile(R"({"return_codes": {"successful": ["Too_many_redirects", "200"]}})");
  // The list holds this very text and the verdict is still 2, so an internal error cannot be
  // declared a success.
  res["rc"] = "Too_many_redirects";
  EXPECT_EQ(http::http_verdict(test::ParsedHttpRequest(req).request, probe_of(res)).rc, 2);
  // The number 200 does not match the text "200" either; only numbers in the list count.
  res["rc"] = 200;
  EXPECT_EQ(http::http_verdict(test::ParsedHttpRequest(req).request, probe_of(res)).rc, 2);
}

}  // namespace
}  // namespace zelkor
