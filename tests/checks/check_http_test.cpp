#include "checks/check_http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checks/http_redirect.h"
#include "checks/http_verdict.h"
#include "checks/records.h"
#include "support/certs.h"
#include "support/curl_environment.h"
#include "support/http_records.h"
#include "support/http_targets.h"
#include "support/process.h"

namespace zelkor {
namespace {

using test::HttpTarget;
using test::RawTarget;
using test::ScriptedReply;

std::string unexpected(const std::string& code) {
  return "The site returned an unexpected result code (" + code + ")";
}

using test::http_profile;

Value endpoint_record(const std::string& url) { return test::http_endpoint_record(url); }

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> k;
  for (auto it = v.begin(); it != v.end(); ++it) k.push_back(it.key());
  return k;
}

// A wall clock that moves by `step` seconds at every reading, so a probe's elapsed time is
// exactly `step` whatever the network does; its time limits run on real steady time.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(double step) : step_(step) {}
  WallTime wall() const override { return wall_at(now_.fetch_add(step_)); }
  SteadyTime steady() const override { return SystemClock().steady(); }

 private:
  double step_;
  mutable std::atomic<double> now_{1'700'000'000.0};
};

HttpCheck trusting_check() { return HttpCheck({.ca_file = test::test_certs().ca_cert}); }

// ---------------------------------------------------------------- pure helpers

TEST(HttpUrlTest, HostNames) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"http://Example.COM/x", "example.com"},
      {"https://user:pw@Host.Example:8443/p?q=1", "host.example"},
      {"http://[::1]:80/", "::1"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"/path?next=http://a.example/", ""},
      {"?next=http://a.example/", ""},
      {"//Other.Example/x", "other.example"},
      {"http://[::1/", std::nullopt},
      {"http://bad host/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::url_host(c.url), c.host);
    // The request target's host, which the check takes instead, is the same.
    EXPECT_EQ(http::request_target(c.url).host, c.host.value_or(""));
  }
  EXPECT_EQ(http::url_scheme("HTTPS://a/"), "https");
  EXPECT_EQ(http::url_scheme("www.example.com/x"), "");
  EXPECT_EQ(http::url_scheme("file:///etc/passwd"), "file");
}

TEST(HttpUrlTest, ResolvesReferencesByRfc3986) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"http://a.example/b/c?q", "/x", "http://a.example/x"},
      {"http://a.example/b/c?q", "d", "http://a.example/b/d"},
      {"http://a.example/b/c?q", "../e", "http://a.example/e"},
      {"http://a.example/b/c?q", "?z", "http://a.example/b/c?z"},
      {"http://a.example/b/c?q", "", "http://a.example/b/c?q"},
      {"http://a.example/b#frag", "", "http://a.example/b"},
      {"http://a.example:81/b", "//other.example/p", "http://other.example/p"},
      {"https://a.example/b", "/x?next=http://evil.example/",
       "https://a.example/x?next=http://evil.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(http::resolve_reference(c.base, c.ref), std::optional<std::string>(c.want));
  }
  EXPECT_EQ(http::resolve_reference("http://a.example/", "/a b"), std::nullopt);
}

TEST(HttpUrlTest, BaseDomainIsTheLastTwoLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"www.example.com", "example.com"},
      {"a.b.c.example.org", "example.org"},
      {"example.com", "example.com"},
      {"localhost", "localhost"},
      {"127.0.0.1", "0.1"},
      {"", ""},
  };
  for (const auto& [host, domain] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(http::base_domain(host), domain);
  }
}

TEST(HttpRedirectPolicyTest, DecisionTable) {
  using Kind = http::RedirectDecision::Kind;
  struct Case {
    const char* name;
    long status;
    std::optional<std::string> location;
    const char* policy;  // follow, leave_fqdn, leave_domain as "FQD" letters: lower case = false
    const char* base_host;
    Kind kind;
    std::string value;
  };
  const std::string cur = "http://www.example.com/start?x=1";
  const Case cases[] = {
      {"listed 200", 200, std::nullopt, "FQD", "www.example.com", Kind::stop, ""},
      {"listed redirect code", 302, "http://other.org/", "FQD", "www.example.com", Kind::stop, ""},
      {"303 never followed", 303, "/next", "FQD", "www.example.com", Kind::stop, ""},
      {"300 never followed", 300, "/next", "FQD", "www.example.com", Kind::stop, ""},
      {"304 never followed", 304, "/next", "FQD", "www.example.com", Kind::stop, ""},
      {"404 ends", 404, std::nullopt, "FQD", "www.example.com", Kind::stop, ""},
      {"301 without Location", 301, std::nullopt, "FQD", "www.example.com", Kind::fail,
       http::CODE_NO_LOCATION},
      {"307 without Location", 307, std::nullopt, "fqd", "www.example.com", Kind::fail,
       http::CODE_NO_LOCATION},
      {"absolute, all permitted", 301, "http://other.org/a", "FQD", "www.example.com", Kind::follow,
       "http://other.org/a"},
      {"absolute kept exactly", 308, "HTTP://Other.ORG:8080/a/../b", "FQD", "www.example.com",
       Kind::follow, "HTTP://Other.ORG:8080/a/../b"},
      {"follow false stops absolute", 301, "http://www.example.com/a", "fQD", "www.example.com",
       Kind::stop, ""},
      {"leave_fqdn false, other host", 301, "http://other.example.com/a", "FqD", "www.example.com",
       Kind::stop, ""},
      {"leave_fqdn false, same host other case, port and scheme", 301,
       "https://WWW.Example.com:8443/a", "Fqd", "www.example.com", Kind::follow,
       "https://WWW.Example.com:8443/a"},
      {"leave_fqdn false, user info ignored", 307, "http://u:p@www.example.com/a", "Fqd",
       "www.example.com", Kind::follow, "http://u:p@www.example.com/a"},
      {"leave_domain false, same domain", 301, "http://shop.example.com/", "FQd", "www.example.com",
       Kind::follow, "http://shop.example.com/"},
      {"leave_domain false, other domain", 301, "http://other.org/", "FQd", "www.example.com",
       Kind::stop, ""},
      {"leave_domain false, domain inside a longer label", 301, "http://myexample.com/", "FQd",
       "www.example.com", Kind::follow, "http://myexample.com/"},
      {"leave_domain false, domain followed by labels", 301, "http://example.com.other.org/", "FQd",
       "www.example.com", Kind::follow, "http://example.com.other.org/"},
      {"single-label base host, domain test", 301, "http://intranet.corp/", "FQd", "intranet",
       Kind::follow, "http://intranet.corp/"},
      {"single-label base host, other host", 301, "http://portal/", "FQd", "intranet", Kind::stop,
       ""},
      {"IPv4 base domain is its last two numbers", 301, "http://10.0.0.1/", "FQd", "127.0.0.1",
       Kind::follow, "http://10.0.0.1/"},
      {"relative ignores every flag", 301, "/next", "fqd", "www.example.com", Kind::follow,
       "http://www.example.com/next"},
      {"network-path ignores every flag", 301, "//other.org/p", "fqd", "www.example.com",
       Kind::follow, "http://other.org/p"},
      {"'://' only in the query, leave_fqdn false", 301, "/login?next=http://other.org/", "Fqd",
       "www.example.com", Kind::stop, ""},
      {"'://' only in the query, no host for the domain test", 301,
       "/login?next=http://www.example.com/", "FQd", "www.example.com", Kind::stop, ""},
      {"'://' only in the query, all permitted", 301, "/login?next=http://other.org/", "FQD",
       "www.example.com", Kind::follow, "/login?next=http://other.org/"},
      {"empty Location resolves to the current URL", 301, "", "fqd", "www.example.com",
       Kind::follow, "http://www.example.com/start?x=1"},
      {"absolute Location the parser refuses", 301, "http://bad host/", "FQD", "www.example.com",
       Kind::fail, http::CODE_INVALID_LOCATION},
      {"relative Location the parser refuses", 301, "/a\x01b", "FQD", "www.example.com", Kind::fail,
       http::CODE_INVALID_LOCATION},
      {"relative Location with a blank, as a browser takes it", 301, "/a b?c=d e", "fqd",
       "www.example.com", Kind::follow, "http://www.example.com/a%20b?c=d%20e"},
      {"absolute Location with a blank, as a browser takes it", 307,
       "http://shop.example.com/caf\xC3\xA9 x", "FQd", "www.example.com", Kind::follow,
       "http://shop.example.com/caf%C3%A9%20x"},
  };
  const Value successful = Value::parse("[200, 302]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = c.policy;
    Value rh = {
        {"follow", p[0] == 'F'}, {"leave_fqdn", p[1] == 'Q'}, {"leave_domain", p[2] == 'D'}};
    const std::string* loc = c.location ? &*c.location : nullptr;
    auto d = http::decide_redirect(c.status, loc, successful, rh, cur, c.base_host);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.value, c.value);
  }
}

TEST(HttpRedirectPolicyTest, FlagsAreReadOnlyWhenNeededAndComparedWithEqualsFalse) {
  const Value successful = Value::parse("[200]");
  const std::string loc = "http://other.org/";
  const std::string rel = "/next";
  // A relative target reads no flag at all.
  EXPECT_EQ(http::decide_redirect(301, &rel, successful, Value::object(), "http://a.example/",
                                  "a.example")
                .kind,
            http::RedirectDecision::Kind::follow);
  // An absolute one needs `follow` first, and the others only while the chain may go on.
  EXPECT_THROW(http::decide_redirect(301, &loc, successful, Value::object(), "http://a.example/",
                                     "a.example"),
               MissingEntry);
  EXPECT_EQ(http::decide_redirect(301, &loc, successful, Value{{"follow", 0}}, "http://a.example/",
                                  "a.example")
                .kind,
            http::RedirectDecision::Kind::stop);
  // Values that are not equal to false permit: null, the text "false", 0.5.
  for (const char* v : {"null", "\"false\"", "0.5", "[]"}) {
    SCOPED_TRACE(v);
    Value rh = {{"follow", Value::parse(v)},
                {"leave_fqdn", Value::parse(v)},
                {"leave_domain", Value::parse(v)}};
    EXPECT_EQ(
        http::decide_redirect(302, &loc, successful, rh, "http://a.example/", "a.example").kind,
        http::RedirectDecision::Kind::follow);
  }
}

TEST(HttpVerdictTest, Table) {
  struct Case {
    const char* name;
    Value rc;
    double elapsed;
    const char* ccr;  // JSON
    const char* thresholds;
    int want_rc;
    std::string want_text;
  };
  const char* const T = R"({"warning": 5, "critical": 10})";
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
    Value req = http_profile(std::string(R"({"return_codes":{"successful":[200.0, 302]},)") +
                             R"("alert_thresholds":{"response_time":)" + c.thresholds + "}}");
    Value res = {{"url", "http://a.example/"},
                 {"start", 1.0},
                 {"end", 1.0 + c.elapsed},
                 {"rc", c.rc},
                 {"content_check_results", Value::parse(c.ccr)},
                 {"elapsed_time", c.elapsed}};
    Value result = http::http_verdict(req, res);
    EXPECT_EQ(result["rc"], c.want_rc);
    EXPECT_EQ(result["rc_text"], c.want_text);
    EXPECT_EQ(result["req"], req);
    EXPECT_EQ(result["res"], res);
    if (c.want_text.starts_with("The site returned")) {
      EXPECT_EQ(keys_of(result),
                (std::vector<std::string>{"log", "rc", "rc_text", "req", "res", "elapsed_time"}));
      EXPECT_EQ(result["elapsed_time"], 0.0);
    } else {
      EXPECT_EQ(keys_of(result), (std::vector<std::string>{"log", "rc", "rc_text", "req", "res"}));
    }
    EXPECT_EQ(result["log"], Value::array());
  }
}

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
  const double END = 1'700'000'000.0;  // 2023-11-14 22:13:20 UTC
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
  const Value req = http_profile(R"({"alert_thresholds": {
      "response_time": {"warning": 5, "critical": 10},
      "certificate_expiry": {"warning": 30, "critical": 7}}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value res = {{"url", "https://a.example/"},
                 {"start", END - c.elapsed},
                 {"end", END},
                 {"rc", c.rc},
                 {"content_check_results", Value::parse(c.ccr)},
                 {"elapsed_time", c.elapsed},
                 {"certificate_expiry_days", c.days}};
    Value result = http::http_verdict(req, res);
    EXPECT_EQ(result["rc"], c.want_rc);
    EXPECT_EQ(result["rc_text"], c.want_text);
    EXPECT_EQ(result["res"], res);
  }

  // The date is the certificate's own, even at midnight, where the days' fraction is inexact.
  const double at = 1'700'000'000.123, midnight = 1'700'265'600.0;  // 2023-11-18 00:00:00 UTC
  EXPECT_EQ(http::certificate_text((midnight - at) / 86400.0, at + (midnight - at)),
            "The site's certificate expires in 3 days (2023-11-18)");
  EXPECT_EQ(http::certificate_text(3.0, midnight - 1e-7),
            "The site's certificate expires in 3 days (2023-11-18)");

  // Thresholds are read only when the probe read a certificate; then they must be usable.
  Value res = {{"url", "https://a.example/"},      {"start", 0.0},       {"end", END}, {"rc", 200},
               {"content_check_results", nullptr}, {"elapsed_time", 0.1}};
  Value broken = http_profile(R"({"alert_thresholds": {"response_time": {"warning": 5,
      "critical": 10}, "certificate_expiry": {"warning": "30"}}})");
  EXPECT_EQ(http::http_verdict(broken, res)["rc"], 0);
  res["certificate_expiry_days"] = 100.0;
  EXPECT_THROW(http::http_verdict(broken, res), InvalidArgument);
  broken["alert_thresholds"]["certificate_expiry"] = {{"warning", 30}};
  EXPECT_THROW(http::http_verdict(broken, res), MissingEntry);
}

TEST(HttpVerdictTest, ThresholdsAreReadOnlyForListedCodes) {
  Value req = http_profile(R"({"alert_thresholds": null})");
  Value res = {{"url", "u"},
               {"start", 0.0},
               {"end", 0.0},
               {"rc", 500},
               {"content_check_results", nullptr},
               {"elapsed_time", 0.0}};
  EXPECT_EQ(http::http_verdict(req, res)["rc"], 2);
  res["rc"] = 200;
  EXPECT_THROW(http::http_verdict(req, res), MissingEntry);
  // A text in `successful` never matches an internal error code.
  req = http_profile(R"({"return_codes": {"successful": ["Too_many_redirects", "200"]}})");
  res["rc"] = "Too_many_redirects";
  EXPECT_EQ(http::http_verdict(req, res)["rc"], 2);
  res["rc"] = 200;
  EXPECT_EQ(http::http_verdict(req, res)["rc"], 2);
}

TEST(HttpContentTest, PatternsAndMarkers) {
  HttpCheck check;
  Value req = http_profile(R"J({"content_checks": {
      "positive": ["healthy", "Ser.ice", "HEALTHY", "^Service", "^healthy"],
      "negative": ["maintenance", "(ok|healthy)", "503 Service Unavailable"]}})J");
  Value r = check._page_content_perform_tests(req, "Service healthy");
  EXPECT_EQ(r, Value::parse(R"({"positive":["P","P","F","P","F"],"negative":["P","F","P"]})"));
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"positive", "negative"}));

  // Either key may be absent; the other array then stays empty.
  r = check._page_content_perform_tests(http_profile(R"({"content_checks": {"positive": null}})"),
                                        "x");
  EXPECT_EQ(r, Value::parse(R"({"positive":[],"negative":[]})"));

  try {
    check._page_content_perform_tests(req, "");
    FAIL() << "empty content accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "page_content_perform_tests(): Required argument missing");
  }
  EXPECT_THROW(check._page_content_perform_tests(
                   http_profile(R"({"content_checks": {"positive": ["("]}})"), "x"),
               InvalidPatternError);
  // Bodies that are not valid UTF-8 are searched without error.
  r = check._page_content_perform_tests(
      http_profile(R"({"content_checks": {"positive": ["ok"], "negative": ["."]}})"),
      std::string("\xff\xfe ok \xc3", 6));
  EXPECT_EQ(r["positive"], Value::parse(R"(["P"])"));
}

TEST(HttpBodyTest, CharsetsAndDecoding) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"text/html", "plain ascii", "plain ascii"},
      {"", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/html; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/html;charset=\"windows-1252\"", "\x80 5", "\xe2\x82\xac 5"},
      {"text/plain; format=flowed; Charset=utf-16le", std::string("a\0b\0", 4), "ab"},
      {"text/html; charset=utf-8", "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"text/html", "cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"text/html; charset=x-no-such-charset", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/html; charset=../../evil//TRANSLIT", "abc", "abc"},
      {"text/html; charset=us-ascii", "abc", "abc"},
      {"text/html; charset=shift_jis", "\x82\xa0 \xff", "\xe3\x81\x82 \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(http::decode_body(c.body, c.content_type), c.text);
  }
  EXPECT_EQ(http::declared_charset("text/html; charset=\"UTF-8\""), "utf-8");
  EXPECT_EQ(http::declared_charset("text/html"), "");
}

TEST(HttpBodyTest, TextWithinACap) {
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    std::size_t max;
    std::optional<std::string> text;  // nothing: longer than max
  };
  const std::string latin1(100'000, '\xe9');
  const Case cases[] = {
      {"valid at the cap", "text/html", "exact", 5, "exact"},
      {"valid over the cap", "text/html", "exact", 4, std::nullopt},
      {"a replaced byte at the cap", "text/html", "a\xff", 4, "a\xef\xbf\xbd"},
      {"a replaced byte over the cap", "text/html", "a\xff", 3, std::nullopt},
      {"converted at the cap", "text/html; charset=ISO-8859-1", "\xe9\xe9", 4, "\xc3\xa9\xc3\xa9"},
      {"converted over the cap", "text/html; charset=ISO-8859-1", "\xe9\xe9", 3, std::nullopt},
      {"converted far over the cap", "text/html; charset=ISO-8859-1", latin1, 1000, std::nullopt},
      {"invalid far over the cap", "text/html", std::string(100'000, '\xff'), 1000, std::nullopt},
      {"a byte order mark only", "text/plain; charset=UTF-16", "\xff\xfe", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string storage;
    auto text = http::body_text(c.body, c.content_type, c.max, storage);
    ASSERT_EQ(text.has_value(), c.text.has_value());
    if (text) {
      EXPECT_EQ(*text, *c.text);
    }
    // Finding out that a text is too long never takes much more than the cap.
    EXPECT_LE(storage.capacity(), c.max + 64);
  }
  // Valid UTF-8 is searched where it lies, without a copy.
  const std::string page = "caf\xc3\xa9 ouvert";
  std::string storage;
  auto text = http::body_text(page, "text/html; charset=utf-8", 1000, storage);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->data(), page.data());
}

// ---------------------------------------------------------------- validation and missing keys

TEST(HttpCheckTest, TypeIdentifier) { EXPECT_EQ(HttpCheck()._type(), "zelkor:http:1"); }

TEST(HttpCheckTest, RefusesInvalidStructuresBeforeSending) {
  HttpTarget target;
  const std::string url = target.url("/healthy");
  struct Case {
    const char* name;
    Value request;
    Value profile;
  };
  const Case cases[] = {
      {"null request", nullptr, http_profile()},
      {"empty request", Value::object(), http_profile()},
      {"null profile", endpoint_record(url), nullptr},
      {"empty profile", endpoint_record(url), Value::object()},
      {"profile without _type", endpoint_record(url), http_profile(R"({"_type": null})")},
      {"profile of another type", endpoint_record(url),
       http_profile(R"({"_type": "zelkor:tcp:1"})")},
      {"_type only in the endpoint record", Value{{"endpoint", url}, {"_type", "zelkor:http:1"}},
       http_profile(R"({"_type": null})")},
      {"no endpoint", Value{{"check_profile", "http-test"}}, http_profile()},
      {"endpoint only in the profile", Value{{"check_profile", "http-test"}},
       http_profile(R"({"endpoint": ")" + url + R"("})")},
      {"empty endpoint", Value{{"endpoint", ""}}, http_profile()},
      {"null endpoint", Value{{"endpoint", nullptr}}, http_profile()},
      {"false endpoint", Value{{"endpoint", false}}, http_profile()},
      {"zero endpoint", Value{{"endpoint", 0}}, http_profile()},
  };
  HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check.perform_single_check(c.request, c.profile);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "A valid HTTP check structure is required.");
    }
  }
  EXPECT_EQ(target.requests().size(), 0u);
}

TEST(HttpCheckTest, MissingKeysRaiseWhenLookedUp) {
  HttpTarget target;
  target.script("/moved", {.status = 301, .headers = {{"Location", target.url("/healthy")}}});
  struct Case {
    const char* name;
    const char* path;
    const char* patch;
    std::size_t requests;  // sent before the error
  };
  const Case cases[] = {
      {"timeouts/response", "/healthy", R"({"timeouts": {"response": null, "connect": 5}})", 0},
      {"timeouts", "/healthy", R"({"timeouts": null})", 0},
      {"return_codes/successful", "/healthy", R"({"return_codes": {"successful": null}})", 0},
      {"redirect_handling/max_redirects", "/healthy",
       R"({"redirect_handling": {"max_redirects": null}})", 0},
      {"content_checks", "/healthy", R"({"content_checks": null})", 1},
      {"content_checks/positive", "/healthy", R"({"content_checks": {"positive": null}})", 1},
      {"content_checks/negative with a body", "/healthy",
       R"({"content_checks": {"negative": null}})", 1},
      {"alert_thresholds", "/healthy", R"({"alert_thresholds": null})", 1},
      {"response_time/critical", "/healthy",
       R"({"alert_thresholds": {"response_time": {"critical": null}}})", 1},
      {"redirect_handling/follow at an absolute target", "/moved",
       R"({"redirect_handling": {"follow": null}})", 1},
  };
  HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target.clear_requests();
    EXPECT_THROW(
        check.perform_single_check(endpoint_record(target.url(c.path)), http_profile(c.patch)),
        MissingEntry);
    EXPECT_EQ(target.requests().size(), c.requests);
  }
  // Keys that are not needed may be missing: no thresholds for an unlisted code, no
  // `negative` for an empty positive array and an empty body, no flags for a relative target.
  target.script("/empty", {.body = ""});
  target.script("/rel", {.status = 302, .headers = {{"Location", "/healthy"}}});
  Value r = check.perform_single_check(endpoint_record(target.url("/status/404")),
                                       http_profile(R"({"alert_thresholds": null})"));
  EXPECT_EQ(r["rc_text"], unexpected("404"));
  r = check.perform_single_check(endpoint_record(target.url("/empty")),
                                 http_profile(R"({"content_checks": {"negative": null}})"));
  EXPECT_EQ(r["rc"], 0);
  r = check.perform_single_check(
      endpoint_record(target.url("/rel")),
      http_profile(R"({"redirect_handling": {"follow": null, "leave_fqdn": null,
                                             "leave_domain": null}})"));
  EXPECT_EQ(r["res"]["rc"], 200);
}

TEST(HttpCheckTest, EndpointTheParserRefusesRaises) {
  HttpCheck check;
  for (const char* url : {"http://[::1/", "http://bad host/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(check.perform_single_check(endpoint_record(url), http_profile()), InvalidArgument);
  }
}

// ---------------------------------------------------------------- live targets

TEST(HttpCheckTest, UrlsAreRequestedAsABrowserWouldEncodeThem) {
  HttpTarget target;
  target.script("/to-relative", {.status = 302, .headers = {{"Location", "/landed here?x=\"y\""}}});
  target.script("/to-absolute",
                {.status = 301, .headers = {{"Location", target.url("/caf\xC3\xA9 {1}")}}});
  struct Case {
    const char* name;
    std::string path;                  // after http://127.0.0.1:PORT
    std::vector<std::string> targets;  // what the target saw, hop by hop
  };
  const Case cases[] = {
      {"blank and comma in the query", "/p?a=b,c d", {"/p?a=b,c%20d"}},
      {"every listed ASCII byte", "/q/\"<>^`{|}", {"/q/%22%3C%3E%5E%60%7B%7C%7D"}},
      {"non-ASCII letters", "/caf\xC3\xA9?n=\xC3\xBC", {"/caf%C3%A9?n=%C3%BC"}},
      {"escapes already there", "/a%20b?x=%7B", {"/a%20b?x=%7B"}},
      {"fragment, never sent", "/f?a=1#part two", {"/f?a=1"}},
      {"relative Location", "/to-relative", {"/to-relative", "/landed%20here?x=%22y%22"}},
      {"absolute Location", "/to-absolute", {"/to-absolute", "/caf%C3%A9%20%7B1%7D"}},
  };
  HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target.clear_requests();
    const std::string url = target.url(c.path);
    Value r = check.perform_single_check(endpoint_record(url), http_profile());
    EXPECT_EQ(r["res"]["rc"], 404);  // the target knows none of the final paths
    EXPECT_EQ(r["res"]["url"], url);
    EXPECT_EQ(r["req"]["endpoint"], url);
    std::vector<std::string> seen;
    for (const auto& q : target.requests()) seen.push_back(q.target);
    EXPECT_EQ(seen, c.targets);
  }
  // Control characters are still refused, before anything is sent.
  target.clear_requests();
  EXPECT_THROW(check.perform_single_check(endpoint_record(target.url("/a\x01b")), http_profile()),
               InvalidArgument);
  EXPECT_TRUE(target.requests().empty());
}

TEST(HttpCheckTest, HealthyTargetGivesTheFullRecords) {
  HttpTarget target;
  HttpCheck check;
  const Value profile = http_profile();
  Value request = endpoint_record(target.url("/healthy"));
  request["alert_hostname"] = "override";
  const Value profile_before = profile, request_before = request;

  Value r = check.perform_single_check(request, profile);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"log", "rc", "rc_text", "req", "res"}));
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(r["rc_text"], "The site is responding normally");
  EXPECT_EQ(r["req"], overlay(profile, request));
  EXPECT_EQ(r["req"]["extra_key"], "carried along");
  EXPECT_EQ(r["req"]["alert_hostname"], "override");
  const Value& res = r["res"];
  EXPECT_EQ(keys_of(res), (std::vector<std::string>{"url", "start", "end", "rc",
                                                    "content_check_results", "elapsed_time"}));
  EXPECT_EQ(res["url"], target.url("/healthy"));
  EXPECT_EQ(res["rc"], 200);
  EXPECT_TRUE(res["content_check_results"].is_null());
  EXPECT_DOUBLE_EQ(res["elapsed_time"].get<double>(),
                   res["end"].get<double>() - res["start"].get<double>());
  EXPECT_GE(res["elapsed_time"].get<double>(), 0.0);
  EXPECT_NEAR(res["start"].get<double>(), epoch_seconds(SystemClock().wall()), 60.0);
  EXPECT_EQ(profile, profile_before);
  EXPECT_EQ(request, request_before);

  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // No content coding asked for, so none can be sent back to expand.
  EXPECT_FALSE(reqs[0].headers.contains("accept-encoding"));
}

TEST(HttpCheckTest, ExampleProfileTreats302AsSuccessAndChecksItsBody) {
  HttpTarget target;
  target.script("/moved", {.status = 302,
                           .headers = {{"Location", target.url("/healthy")}},
                           .body = "This page has moved"});
  Value profile = Value::parse(R"({
    "profile_name": "http-default", "_type": "zelkor:http:1", "alert_hostname": "prod-websites",
    "alert_thresholds": {"response_time": {"critical": 10, "warning": 5}},
    "timeouts": {"response": 30}, "retries": 6, "return_codes": {"successful": [200, 302]},
    "redirect_handling": {"follow": true, "leave_domain": false, "leave_fqdn": true,
                          "max_redirects": 30},
    "content_checks": {"negative": ["maintenance", "has moved", "temporarily unavailable",
                                    "503 Service Unavailable", "404 Not Found"],
                       "positive": []}})");
  HttpCheck check;
  Value r = check.perform_single_check(endpoint_record(target.url("/moved")), profile);
  EXPECT_EQ(r["res"]["rc"], 302);
  EXPECT_EQ(r["res"]["content_check_results"],
            Value::parse(R"({"positive":[],"negative":["P","F","P","P","P"]})"));
  EXPECT_EQ(r["rc"], 1);
  EXPECT_EQ(r["rc_text"], "One or more negative content checks failed");
  EXPECT_EQ(target.count("/healthy"), 0u);

  r = check.perform_single_check(endpoint_record(target.url("/status/503")), profile);
  EXPECT_EQ(r["rc"], 2);
  EXPECT_EQ(r["rc_text"], unexpected("503"));
  EXPECT_EQ(r["res"]["rc"], 503);
  r = check.perform_single_check(endpoint_record(target.url("/status/404")), profile);
  EXPECT_EQ(r["rc_text"], unexpected("404"));
  EXPECT_EQ(r["elapsed_time"], 0.0);
}

struct Hop {
  std::string host;  // the Host header's name part
  std::string path;
};

TEST(HttpCheckTest, RedirectChains) {
  HttpTarget target;
  HttpTarget tls(
      {.cert_file = test::test_certs().server_cert, .key_file = test::test_certs().server_key});
  const std::string port = std::to_string(target.port());
  auto at = [&](const std::string& host, const std::string& path) {
    return "http://" + host + ":" + port + path;
  };
  target.script("/final", {.body = "final page"});
  const std::string L = "localhost", I = "127.0.0.1";

  struct Case {
    std::string name;
    std::string start;  // URL
    std::vector<std::pair<std::string, ScriptedReply>> script;
    std::string patch;
    Value want_rc;
    std::vector<Hop> hops;
  };
  auto redirect = [](int code, std::string location) {
    return ScriptedReply{
        .status = code, .headers = {{"Location", std::move(location)}}, .body = "moved"};
  };
  std::vector<Case> cases;
  for (int code : {301, 302, 307, 308}) {
    cases.push_back({"relative " + std::to_string(code),
                     at(I, "/a"),
                     {{"/a", redirect(code, "/final")}},
                     "{}",
                     200,
                     {{I, "/a"}, {I, "/final"}}});
    cases.push_back({"no Location " + std::to_string(code),
                     at(I, "/a"),
                     {{"/a", {.status = code, .body = "moved"}}},
                     "{}",
                     http::CODE_NO_LOCATION,
                     {{I, "/a"}}});
  }
  cases.push_back(
      {"303 not followed", at(I, "/a"), {{"/a", redirect(303, "/final")}}, "{}", 303, {{I, "/a"}}});
  cases.push_back({"303 listed",
                   at(I, "/a"),
                   {{"/a", redirect(303, "/final")}},
                   R"({"return_codes": {"successful": [200, 303]}})",
                   303,
                   {{I, "/a"}}});
  cases.push_back({"301 listed is not followed",
                   at(I, "/a"),
                   {{"/a", redirect(301, "/final")}},
                   R"({"return_codes": {"successful": [301]}})",
                   301,
                   {{I, "/a"}}});
  cases.push_back({"Location name in any case",
                   at(I, "/a"),
                   {{"/a", {.status = 301, .headers = {{"LOCATION", "/final"}}}}},
                   "{}",
                   200,
                   {{I, "/a"}, {I, "/final"}}});
  cases.push_back({"absolute, same host",
                   at(I, "/a"),
                   {{"/a", redirect(301, at(I, "/final"))}},
                   R"({"redirect_handling": {"leave_fqdn": false, "leave_domain": false}})",
                   200,
                   {{I, "/a"}, {I, "/final"}}});
  cases.push_back({"absolute to another host, leave_fqdn false",
                   at(I, "/a"),
                   {{"/a", redirect(301, at(L, "/final"))}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   301,
                   {{I, "/a"}}});
  cases.push_back({"absolute to another domain, leave_domain false",
                   at(I, "/a"),
                   {{"/a", redirect(302, at(L, "/final"))}},
                   R"({"redirect_handling": {"leave_domain": false}})",
                   302,
                   {{I, "/a"}}});
  cases.push_back({"absolute to another host, all permitted",
                   at(I, "/a"),
                   {{"/a", redirect(307, at(L, "/final"))}},
                   "{}",
                   200,
                   {{I, "/a"}, {L, "/final"}}});
  cases.push_back({"absolute, follow false",
                   at(I, "/a"),
                   {{"/a", redirect(301, at(I, "/final"))}},
                   R"({"redirect_handling": {"follow": false}})",
                   301,
                   {{I, "/a"}}});
  cases.push_back({"relative, every flag false",
                   at(I, "/a"),
                   {{"/a", redirect(301, "final")}},
                   R"({"redirect_handling": {"follow": false, "leave_fqdn": false,
                                             "leave_domain": false}})",
                   200,
                   {{I, "/a"}, {I, "/final"}}});
  cases.push_back({"network-path to another host, every flag false",
                   at(I, "/a"),
                   {{"/a", redirect(301, "//" + L + ":" + port + "/final")}},
                   R"({"redirect_handling": {"follow": false, "leave_fqdn": false,
                                             "leave_domain": false}})",
                   200,
                   {{I, "/a"}, {L, "/final"}}});
  cases.push_back({"'://' in the query, leave_fqdn false",
                   at(I, "/a"),
                   {{"/a", redirect(301, "/final?next=http://" + I + "/")}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   301,
                   {{I, "/a"}}});
  cases.push_back({"'://' in the query, all permitted: requested unchanged",
                   at(I, "/a"),
                   {{"/a", redirect(301, "/final?next=http://" + I + "/")}},
                   "{}",
                   http::CODE_MISSING_SCHEME,
                   {{I, "/a"}}});
  cases.push_back({"empty Location repeats until the bound",
                   at(I, "/a"),
                   {{"/a", redirect(301, "")}},
                   R"({"redirect_handling": {"max_redirects": 3}})",
                   http::CODE_TOO_MANY_REDIRECTS,
                   {{I, "/a"}, {I, "/a"}, {I, "/a"}}});
  cases.push_back({"max_redirects 1",
                   at(I, "/a"),
                   {{"/a", redirect(301, "/final")}},
                   R"({"redirect_handling": {"max_redirects": 1}})",
                   http::CODE_TOO_MANY_REDIRECTS,
                   {{I, "/a"}}});
  cases.push_back({"max_redirects 1 without a redirect",
                   at(I, "/final"),
                   {},
                   R"({"redirect_handling": {"max_redirects": 1}})",
                   200,
                   {{I, "/final"}}});
  cases.push_back({"max_redirects 0 sends nothing",
                   at(I, "/final"),
                   {},
                   R"({"redirect_handling": {"max_redirects": 0}})",
                   http::CODE_TOO_MANY_REDIRECTS,
                   {}});
  cases.push_back({"max_redirects -1 sends nothing",
                   at(I, "/final"),
                   {},
                   R"({"redirect_handling": {"max_redirects": -1}})",
                   http::CODE_TOO_MANY_REDIRECTS,
                   {}});
  cases.push_back({"single-label base host is the whole base domain",
                   at(L, "/a"),
                   {{"/a", redirect(301, at(L, "/final"))}},
                   R"({"redirect_handling": {"leave_domain": false}})",
                   200,
                   {{L, "/a"}, {L, "/final"}}});
  // The base host stays the endpoint's after a hop elsewhere: relative targets resolve against
  // the current URL, absolute ones are still compared with the first host.
  cases.push_back(
      {"relative after a hop resolves against the new host",
       at(L, "/a"),
       {{"/a", redirect(301, "//" + I + ":" + port + "/b")}, {"/b", redirect(302, "/final")}},
       R"({"redirect_handling": {"leave_fqdn": false}})",
       200,
       {{L, "/a"}, {I, "/b"}, {I, "/final"}}});
  cases.push_back({"absolute after a hop compared with the base host",
                   at(L, "/a"),
                   {{"/a", redirect(301, "//" + I + ":" + port + "/b")},
                    {"/b", redirect(302, at(I, "/final"))}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   302,
                   {{L, "/a"}, {I, "/b"}}});
  cases.push_back({"absolute back to the base host after a hop",
                   at(L, "/a"),
                   {{"/a", redirect(301, "//" + I + ":" + port + "/b")},
                    {"/b", redirect(302, at(L, "/final"))}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   200,
                   {{L, "/a"}, {I, "/b"}, {L, "/final"}}});
  cases.push_back({"http to https on the same host, leave_fqdn false",
                   at(L, "/a"),
                   {{"/a", redirect(301, tls.url("/healthy", L))}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   200,
                   {{L, "/a"}}});
  cases.push_back({"Location to a file URL",
                   at(I, "/a"),
                   {{"/a", redirect(302, "file:///etc/passwd")}},
                   "{}",
                   http::CODE_UNSUPPORTED_SCHEME,
                   {{I, "/a"}}});
  cases.push_back({"Location to a gopher URL",
                   at(I, "/a"),
                   {{"/a", redirect(302, "gopher://" + I + ":" + port + "/")}},
                   "{}",
                   http::CODE_UNSUPPORTED_SCHEME,
                   {{I, "/a"}}});
  cases.push_back({"Location the parser refuses",
                   at(I, "/a"),
                   {{"/a", redirect(302, "http://bad host/")}},
                   "{}",
                   http::CODE_INVALID_LOCATION,
                   {{I, "/a"}}});

  HttpCheck check = trusting_check();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, reply] : c.script) target.script(path, reply);
    target.clear_requests();
    Value r = check.perform_single_check(endpoint_record(c.start), http_profile(c.patch));
    EXPECT_EQ(r["res"]["rc"], c.want_rc);
    EXPECT_EQ(r["res"]["url"], c.start);
    auto reqs = target.requests();
    ASSERT_EQ(reqs.size(), c.hops.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].host, c.hops[i].host + ":" + port) << "hop " << i;
      EXPECT_EQ(reqs[i].path, c.hops[i].path) << "hop " << i;
      EXPECT_EQ(reqs[i].method, "GET");
    }
    if (c.want_rc.is_string()) {
      EXPECT_EQ(r["rc"], 2);
      EXPECT_EQ(r["rc_text"], unexpected(c.want_rc.get<std::string>()));
    }
  }
  EXPECT_EQ(tls.count("/healthy"), 1u);  // the http-to-https case
}

TEST(HttpCheckTest, MaxRedirectsZeroTakesNoTime) {
  HttpCheck check;
  Value r =
      check.perform_single_check(endpoint_record("http://127.0.0.1:1/"),
                                 http_profile(R"({"redirect_handling": {"max_redirects": 0}})"));
  EXPECT_EQ(r["rc_text"], unexpected("Too_many_redirects"));
  EXPECT_LT(r["res"]["elapsed_time"].get<double>(), 0.5);
}

// The stop is asked between the requests of a chain, never before the first one: a chain of
// slow redirects must not hold up the daemon's stop.
TEST(HttpCheckTest, StopRequestedEndsTheChainBeforeItsNextRequest) {
  HttpTarget target;
  target.script("/loop", {.status = 301, .headers = {{"Location", "/loop"}}, .body = "again"});
  struct Case {
    const char* name;
    int stop_after;  // requests sent before the stop is asked for; -1: never
    std::size_t requests;
    const char* code;
  };
  const Case cases[] = {
      {"no stop: the bound ends the loop", -1, 30, http::CODE_TOO_MANY_REDIRECTS},
      {"stop from the start: only the first request", 0, 1, http::CODE_STOPPED},
      {"stop after three requests", 3, 3, http::CODE_STOPPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target.clear_requests();
    HttpCheck check({.stop_requested = [&] {
      return c.stop_after >= 0 && target.count("/loop") >= static_cast<std::size_t>(c.stop_after);
    }});
    const Value r =
        check.perform_single_check(endpoint_record(target.url("/loop")), http_profile());
    EXPECT_EQ(target.count("/loop"), c.requests);
    EXPECT_EQ(r["res"]["rc"], c.code);
    EXPECT_EQ(r["rc"], 2);
    EXPECT_EQ(r["rc_text"], unexpected(c.code));
  }
}

TEST(HttpCheckTest, ContentChecksOnLiveBodies) {
  HttpTarget target;
  target.script("/empty", {.body = ""});
  target.script("/latin1",
                {.body = "caf\xe9 ouvert", .content_type = "text/html; charset=ISO-8859-1"});
  target.script("/gzip", {.headers = {{"Content-Encoding", "gzip"}}, .body = "not really gzip"});
  struct Case {
    const char* name;
    const char* path;
    const char* checks;
    int rc;
    std::string text;
    const char* ccr;
  };
  const Case cases[] = {
      {"positive found", "/healthy", R"({"positive": ["healthy"], "negative": []})", 0,
       "The site is responding normally", R"({"positive":["P"],"negative":[]})"},
      {"positive missing", "/healthy", R"({"positive": ["maintenance"], "negative": []})", 1,
       "One or more positive content checks failed", R"({"positive":["F"],"negative":[]})"},
      {"negative found", "/healthy", R"({"positive": [], "negative": ["Serv"]})", 1,
       "One or more negative content checks failed", R"({"positive":[],"negative":["F"]})"},
      {"negative absent", "/healthy", R"({"positive": [], "negative": ["down"]})", 0,
       "The site is responding normally", R"({"positive":[],"negative":["P"]})"},
      {"empty body, negative only: no checks", "/empty",
       R"({"positive": [], "negative": ["down"]})", 0, "The site is responding normally", "null"},
      {"empty body, positive patterns", "/empty", R"({"positive": ["up"], "negative": []})", 2,
       unexpected("Invalid_argument_page_content_perform_tests():_Required_argument_missing"),
       "null"},
      {"declared charset decoded", "/latin1", R"({"positive": ["café"], "negative": []})", 0,
       "The site is responding normally", R"({"positive":["P"],"negative":[]})"},
      {"content coding left alone", "/gzip", R"({"positive": ["not really"], "negative": []})", 0,
       "The site is responding normally", R"({"positive":["P"],"negative":[]})"},
  };
  HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r = check.perform_single_check(
        endpoint_record(target.url(c.path)),
        http_profile(std::string(R"({"content_checks": )") + c.checks + "}"));
    EXPECT_EQ(r["rc"], c.rc);
    EXPECT_EQ(r["rc_text"], c.text);
    EXPECT_EQ(r["res"]["content_check_results"], Value::parse(c.ccr));
  }

  // A search that hits its limits fails the check in a bounded time instead of stalling.
  target.script("/aaaa", {.body = std::string(64, 'a') + "!"});
  Value slow = check.perform_single_check(
      endpoint_record(target.url("/aaaa")),
      http_profile(R"J({"content_checks": {"positive": ["^(a|aa)+$"], "negative": []}})J"));
  EXPECT_EQ(slow["rc"], 2);
  ASSERT_TRUE(slow["res"]["rc"].is_string());
  EXPECT_TRUE(slow["res"]["rc"].get<std::string>().starts_with("Pattern_search_failed_"))
      << slow["res"]["rc"];

  // An invalid pattern names its failure in one blank-free code.
  Value r = check.perform_single_check(
      endpoint_record(target.url("/healthy")),
      http_profile(R"({"content_checks": {"positive": ["ok"], "negative": ["(unclosed"]}})"));
  EXPECT_EQ(r["rc"], 2);
  ASSERT_TRUE(r["res"]["rc"].is_string());
  const std::string code = r["res"]["rc"].get<std::string>();
  EXPECT_TRUE(code.starts_with("Invalid_pattern_")) << code;
  EXPECT_EQ(code.find(' '), std::string::npos) << code;
  EXPECT_EQ(r["rc_text"], unexpected(code));
  EXPECT_TRUE(r["res"]["content_check_results"].is_null());
}

TEST(HttpCheckTest, TimingAndPrecedence) {
  HttpTarget target;
  struct Case {
    const char* name;
    double elapsed;
    const char* checks;
    int rc;
    const char* text;
  };
  const Case cases[] = {
      {"exactly the warning threshold", 5.0, R"({"positive": [], "negative": []})", 0,
       "The site is responding normally"},
      {"above warning", 5.5, R"({"positive": [], "negative": []})", 1,
       "Response time (5.500000) exceeded the warning threshold (5.000000)"},
      {"above critical", 11.0, R"({"positive": [], "negative": []})", 2,
       "Response time (11.000000) exceeded the critical threshold (10.000000)"},
      {"above critical, negative found", 11.0, R"({"positive": [], "negative": ["healthy"]})", 1,
       "One or more negative content checks failed"},
      {"above critical, positive missing", 11.0, R"({"positive": ["absent"], "negative": []})", 1,
       "One or more positive content checks failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCheck check({.clock = std::make_shared<SteppingClock>(c.elapsed)});
    Value r = check.perform_single_check(
        endpoint_record(target.url("/healthy")),
        http_profile(std::string(R"({"content_checks": )") + c.checks + "}"));
    EXPECT_EQ(r["res"]["elapsed_time"], c.elapsed);
    EXPECT_EQ(r["rc"], c.rc);
    EXPECT_EQ(r["rc_text"], c.text);
  }
  // The same with a target that is really slow.
  HttpCheck check;
  Value r = check.perform_single_check(
      endpoint_record(target.url("/slow?ms=300")),
      http_profile(R"({"alert_thresholds": {"response_time": {"warning": 0.1, "critical": 30}}})"));
  EXPECT_GE(r["res"]["elapsed_time"].get<double>(), 0.3);
  EXPECT_EQ(r["rc"], 1);
  EXPECT_TRUE(r["rc_text"].get<std::string>().starts_with("Response time (0.3"));
  EXPECT_TRUE(
      r["rc_text"].get<std::string>().ends_with("exceeded the warning threshold (0.100000)"));
}

// Raw replies for failures no well-behaved server shows.
void endless_body(int fd, const std::atomic<bool>& stop, std::size_t chunk,
                  std::chrono::milliseconds pause) {
  RawTarget::read_request_head(fd, stop);
  if (!RawTarget::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
  const std::string data(chunk, 'y');
  while (!stop.load()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
      return;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

TEST(HttpCheckTest, FailedRequestsBecomeStatusTwo) {
  const auto& certs = test::test_certs();
  HttpTarget plain;
  HttpTarget trusted({.cert_file = certs.server_cert, .key_file = certs.server_key});
  HttpTarget untrusted({.cert_file = certs.other_server_cert, .key_file = certs.other_server_key});
  HttpTarget wrong_host({.cert_file = certs.wrong_host_cert, .key_file = certs.wrong_host_key});
  RawTarget empty(
      [](int fd, const std::atomic<bool>& stop) { RawTarget::read_request_head(fd, stop); });
  RawTarget garbage(RawTarget::reply_with("garbage that is no status line\r\n\r\n"));
  RawTarget truncated(RawTarget::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"));
  std::string big_head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i)
    big_head += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  RawTarget huge_headers(RawTarget::reply_with(big_head + "Content-Length: 2\r\n\r\nok"));
  RawTarget fast_endless([](int fd, const std::atomic<bool>& stop) {
    endless_body(fd, stop, 64 * 1024, std::chrono::milliseconds(0));
  });
  const int closed_port = test::free_port();
  const std::string big = std::to_string(http::MAX_BODY_BYTES + 1);

  struct Case {
    std::string name;
    std::string url;
    std::string code;
    std::string patch = "{}";
  };
  const Case cases[] = {
      {"refused connection", "http://127.0.0.1:" + std::to_string(closed_port) + "/",
       http::CODE_REFUSED},
      {"unresolved name", "http://nothing.invalid/", http::CODE_UNRESOLVED},
      {"time limit", plain.url("/slow?ms=5000"), http::CODE_TIMED_OUT,
       R"({"timeouts": {"response": 0.3}})"},
      {"certificate of an untrusted CA", untrusted.url("/healthy", "localhost"),
       http::CODE_CERTIFICATE},
      {"certificate for another host", wrong_host.url("/healthy", "localhost"),
       http::CODE_CERTIFICATE},
      {"TLS to a plain HTTP port", "https://localhost:" + std::to_string(plain.port()) + "/",
       http::CODE_TLS_HANDSHAKE},
      {"file URL", "file:///etc/passwd", http::CODE_UNSUPPORTED_SCHEME},
      {"ftp URL", "ftp://127.0.0.1:" + std::to_string(closed_port) + "/",
       http::CODE_UNSUPPORTED_SCHEME},
      {"dict URL", "dict://127.0.0.1:" + std::to_string(closed_port) + "/",
       http::CODE_UNSUPPORTED_SCHEME},
      {"no scheme", "www.example.com/index.html", http::CODE_MISSING_SCHEME},
      {"no host", "http:///127.0.0.1/", http::CODE_INVALID_URL},
      {"empty host with a port", "http://:" + std::to_string(plain.port()) + "/",
       http::CODE_INVALID_URL},
      {"oversized body with a length", plain.url("/big?bytes=" + big), http::CODE_BODY_TOO_LARGE},
      {"oversized chunked body", plain.url("/big?chunked=1&bytes=" + big),
       http::CODE_BODY_TOO_LARGE},
      {"endless body", fast_endless.url(), http::CODE_BODY_TOO_LARGE},
      {"oversized headers", huge_headers.url(), http::CODE_HEADERS_TOO_LARGE},
      {"no reply", empty.url(), http::CODE_EMPTY_REPLY},
      {"no status line", garbage.url(), http::CODE_MALFORMED},
      {"truncated body", truncated.url(), http::CODE_TRUNCATED},
      {"zero time limit", plain.url("/healthy"), http::CODE_INVALID_TIME_LIMIT,
       R"({"timeouts": {"response": 0}})"},
      {"time limit as text", plain.url("/healthy"), http::CODE_INVALID_TIME_LIMIT,
       R"({"timeouts": {"response": "30"}})"},
  };
  HttpCheck check({.ca_file = certs.ca_cert});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r = check.perform_single_check(endpoint_record(c.url), http_profile(c.patch));
    EXPECT_EQ(r["res"]["rc"], c.code);
    EXPECT_EQ(r["rc"], 2);
    EXPECT_EQ(r["rc_text"], unexpected(c.code));
    EXPECT_TRUE(r["res"]["content_check_results"].is_null());
    EXPECT_LT(r["res"]["elapsed_time"].get<double>(), 4.0);
  }
  // The trusted one works, and nothing above reached the plain target except its own cases.
  Value r = check.perform_single_check(endpoint_record(trusted.url("/healthy", "localhost")),
                                       http_profile());
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(untrusted.requests().size(), 0u);
  EXPECT_EQ(wrong_host.requests().size(), 0u);
}

TEST(HttpCheckTest, FailureCodesAreDistinct) {
  const std::vector<std::string> codes = {
      http::CODE_TOO_MANY_REDIRECTS, http::CODE_NO_LOCATION,
      http::CODE_INVALID_LOCATION,   http::CODE_INVALID_TIME_LIMIT,
      http::CODE_MISSING_SCHEME,     http::CODE_UNSUPPORTED_SCHEME,
      http::CODE_INVALID_URL,        http::CODE_UNRESOLVED,
      http::CODE_PROXY_UNRESOLVED,   http::CODE_REFUSED,
      http::CODE_CONNECT_FAILED,     http::CODE_TIMED_OUT,
      http::CODE_TLS_HANDSHAKE,      http::CODE_CERTIFICATE,
      http::CODE_CA_BUNDLE,          http::CODE_CONNECTION_LOST,
      http::CODE_EMPTY_REPLY,        http::CODE_MALFORMED,
      http::CODE_TRUNCATED,          http::CODE_BODY_TOO_LARGE,
      http::CODE_HEADERS_TOO_LARGE,  http::CODE_OUT_OF_MEMORY,
      http::CODE_CLIENT_UNAVAILABLE};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    if (codes[i] != http::CODE_NO_LOCATION) {
      EXPECT_EQ(codes[i].find(' '), std::string::npos);
    }
    for (std::size_t j = i + 1; j < codes.size(); ++j) EXPECT_NE(codes[i], codes[j]);
  }
  EXPECT_EQ(http::failure_code("Invalid_pattern", "missing ) at\toffset 3"),
            "Invalid_pattern_missing_)_at_offset_3");
}

TEST(HttpCheckTest, HostileTargetsEndWithinTheTimeLimit) {
  RawTarget drip([](int fd, const std::atomic<bool>& stop) {
    RawTarget::read_request_head(fd, stop);
    RawTarget::drip(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", std::chrono::seconds(1),
                    stop);
  });
  RawTarget trickle([](int fd, const std::atomic<bool>& stop) {
    endless_body(fd, stop, 512, std::chrono::milliseconds(20));
  });
  RawTarget endless_headers([](int fd, const std::atomic<bool>& stop) {
    RawTarget::read_request_head(fd, stop);
    RawTarget::send_all(fd, "HTTP/1.1 200 OK\r\n");
    for (int i = 0; !stop.load() && RawTarget::send_all(fd, "X-More: header\r\n"); ++i) {
      if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Case {
    const char* name;
    std::string url;
    std::string code;
  };
  const Case cases[] = {
      {"headers one byte a second", drip.url(), http::CODE_TIMED_OUT},
      {"endless slow body", trickle.url(), http::CODE_TIMED_OUT},
      {"endless headers", endless_headers.url(), http::CODE_HEADERS_TOO_LARGE},
  };
  HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    Value r = check.perform_single_check(endpoint_record(c.url),
                                         http_profile(R"({"timeouts": {"response": 1.5}})"));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r["rc"], 2);
    EXPECT_EQ(r["res"]["rc"], c.code);
    EXPECT_LT(took, 3.0);
  }
}

TEST(HttpCheckTest, TrustStoreFromOptionsOrEnvironment) {
  const auto& certs = test::test_certs();
  HttpTarget tls({.cert_file = certs.server_cert, .key_file = certs.server_key});
  const Value request = endpoint_record(tls.url("/healthy", "127.0.0.1"));

  struct SavedEnv {
    const char* name;
    std::optional<std::string> value;
    explicit SavedEnv(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
    }
    ~SavedEnv() {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  } file("SSL_CERT_FILE"), dir("SSL_CERT_DIR");

  // The system bundle knows nothing of the test CA.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(HttpCheck().perform_single_check(request, http_profile())["res"]["rc"],
            http::CODE_CERTIFICATE);
  // SSL_CERT_FILE names the bundle, as it does for OpenSSL.
  ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  EXPECT_EQ(HttpCheck().perform_single_check(request, http_profile())["rc"], 0);
  // The option wins over the environment and trusts that bundle alone.
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  EXPECT_EQ(
      HttpCheck({.ca_file = certs.ca_cert}).perform_single_check(request, http_profile())["rc"], 0);
  EXPECT_EQ(HttpCheck({.ca_file = certs.other_ca_cert})
                .perform_single_check(request, http_profile())["res"]["rc"],
            http::CODE_CERTIFICATE);
}

// ---------------------------------------------------------------- opt-in readings

const std::vector<std::string> PROBE_KEYS = {
    "url", "start", "end", "rc", "content_check_results", "elapsed_time"};

std::vector<std::string> probe_keys_and(const std::vector<std::string>& more) {
  std::vector<std::string> keys = PROBE_KEYS;
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

TEST(HttpCheckTest, CertificateExpiryOfTheFirstRequestsHost) {
  // An hour beyond the whole days, so that the days rounded down are exactly these. The targets
  // send the CA (30 days) after the leaf: only the leaf counts.
  auto expiring = [](int days) {
    return test::server_cert_expiring_in(std::chrono::hours(24 * days + 1));
  };
  const test::ExpiringCert c2 = expiring(2), c20 = expiring(20), c200 = expiring(200);
  HttpTarget t2({.cert_file = c2.cert, .key_file = c2.key});
  HttpTarget t20({.cert_file = c20.cert, .key_file = c20.key});
  HttpTarget t200({.cert_file = c200.cert, .key_file = c200.key});
  HttpTarget plain;
  const std::string with_key = R"({"alert_thresholds": {
      "response_time": {"warning": 5, "critical": 10},
      "certificate_expiry": {"warning": 30, "critical": 7}}})";
  const HttpCheck check = trusting_check();

  struct Case {
    int days;
    const HttpTarget& target;
    const test::ExpiringCert& cert;
    int want_rc;
    std::string want_text;
  };
  auto expires = [](int days, const test::ExpiringCert& c) {
    return "The site's certificate expires in " + std::to_string(days) + " days (" +
           c.not_after_date() + ")";
  };
  const Case cases[] = {
      {2, t2, c2, 2, expires(2, c2)},
      {20, t20, c20, 1, expires(20, c20)},
      {200, t200, c200, 0, "The site is responding normally"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    Value r = check.perform_single_check(endpoint_record(c.target.url("/healthy")),
                                         http_profile(with_key));
    EXPECT_EQ(r["rc"], c.want_rc);
    EXPECT_EQ(r["rc_text"], c.want_text);
    const Value& res = r["res"];
    EXPECT_EQ(res["rc"], 200);
    EXPECT_EQ(keys_of(res), probe_keys_and({"certificate_expiry_days"}));
    ASSERT_TRUE(res["certificate_expiry_days"].is_number_float());
    EXPECT_NEAR(res["certificate_expiry_days"].get<double>(), c.days + 1.0 / 24, 0.01);

    // Without the key the result is the one of before, whatever the certificate.
    r = check.perform_single_check(endpoint_record(c.target.url("/healthy")), http_profile());
    EXPECT_EQ(r["rc"], 0);
    EXPECT_EQ(r["rc_text"], "The site is responding normally");
    EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
  }

  // An endpoint record may bring the key, like any threshold.
  Value rec = endpoint_record(t2.url("/healthy"));
  rec["alert_thresholds"] = http_profile(with_key)["alert_thresholds"];
  EXPECT_EQ(check.perform_single_check(rec, http_profile())["rc"], 2);

  // The first request's certificate counts, wherever the chain goes; a plain first request
  // reads none, and the line keeps its fields of before.
  t2.clear_requests();
  t2.script("/to-plain", {.status = 302, .headers = {{"Location", plain.url("/healthy")}}});
  plain.script("/to-tls", {.status = 302, .headers = {{"Location", t2.url("/healthy")}}});
  Value r =
      check.perform_single_check(endpoint_record(t2.url("/to-plain")), http_profile(with_key));
  EXPECT_EQ(r["rc"], 2);
  EXPECT_EQ(r["rc_text"], expires(2, c2));
  EXPECT_EQ(plain.count("/healthy"), 1u);
  r = check.perform_single_check(endpoint_record(plain.url("/to-tls")), http_profile(with_key));
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
  EXPECT_EQ(t2.count("/healthy"), 1u);
  r = check.perform_single_check(endpoint_record(plain.url("/healthy")), http_profile(with_key));
  EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
}

TEST(HttpCheckTest, PhaseTimingsOfTheFinalRequestWhenAsked) {
  using namespace std::chrono_literals;
  const auto& certs = test::test_certs();
  HttpTarget plain;
  HttpTarget tls({.cert_file = certs.server_cert, .key_file = certs.server_key});
  for (HttpTarget* t : {&plain, &tls}) t->script("/late", {.body = "late", .delay = 300ms});
  plain.script("/to-late", {.status = 302, .headers = {{"Location", "/late"}}});
  plain.script("/late-redirect",
               {.status = 302, .headers = {{"Location", "/healthy"}}, .delay = 300ms});
  const HttpCheck timed({.ca_file = certs.ca_cert, .phase_timings = true});
  const std::vector<std::string> phases = {"dns_time", "connect_time", "tls_time",
                                           "first_byte_time"};
  auto seconds = [](const Value& res, const char* key) { return res[key].get<double>(); };

  struct Case {
    const char* name;
    std::string url;
    bool tls;
    bool fresh;  // a connection of its own (libcurl reports no connect phase for one used again)
  };
  const Case cases[] = {
      {"http", plain.url("/late"), false, true},
      {"https", tls.url("/late"), true, true},
      {"the final request of a chain", plain.url("/to-late"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r = timed.perform_single_check(endpoint_record(c.url), http_profile());
    ASSERT_EQ(r["rc"], 0) << r["rc_text"];
    const Value& res = r["res"];
    EXPECT_EQ(keys_of(res), probe_keys_and(phases));
    for (const auto& p : phases) EXPECT_TRUE(res[p].is_number_float()) << p;
    const double first_byte = seconds(res, "first_byte_time");
    EXPECT_GE(first_byte, 0.3);
    EXPECT_LT(first_byte, 5.0);
    EXPECT_LE(first_byte, seconds(res, "elapsed_time"));
    if (c.fresh) {
      EXPECT_GT(seconds(res, "connect_time"), 0.0);
      EXPECT_LE(seconds(res, "dns_time"), seconds(res, "connect_time"));
      EXPECT_LE(seconds(res, "connect_time"), first_byte);
    }
    if (c.tls) {
      EXPECT_GT(seconds(res, "tls_time"), 0.0);
      EXPECT_GE(seconds(res, "tls_time"), seconds(res, "connect_time"));
      EXPECT_LE(seconds(res, "tls_time"), first_byte);
    } else {
      EXPECT_EQ(seconds(res, "tls_time"), 0.0);
    }
  }

  // Only the final request is timed: the late first hop is not in its first byte.
  Value r =
      timed.perform_single_check(endpoint_record(plain.url("/late-redirect")), http_profile());
  ASSERT_EQ(r["res"]["rc"], 200);
  EXPECT_GE(seconds(r["res"], "elapsed_time"), 0.3);
  EXPECT_LE(seconds(r["res"], "first_byte_time"), seconds(r["res"], "elapsed_time") - 0.3);
  // No request sent: every phase 0.
  r = timed.perform_single_check(endpoint_record(plain.url("/late")),
                                 http_profile(R"({"redirect_handling": {"max_redirects": 0}})"));
  for (const auto& p : phases) EXPECT_EQ(r["res"][p], 0.0) << p;
  // A failed request keeps what it timed.
  r = timed.perform_single_check(
      endpoint_record("http://127.0.0.1:" + std::to_string(test::free_port()) + "/"),
      http_profile());
  EXPECT_EQ(r["res"]["rc"], http::CODE_REFUSED);
  EXPECT_EQ(keys_of(r["res"]), probe_keys_and(phases));
  EXPECT_EQ(r["res"]["first_byte_time"], 0.0);

  // Off by default: the probe record of before.
  r = trusting_check().perform_single_check(endpoint_record(plain.url("/late")), http_profile());
  EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
}

TEST(HttpCheckTest, OneInstanceServesManyThreads) {
  HttpTarget target;
  target.script("/moved", {.status = 302, .headers = {{"Location", "/healthy"}}});
  const HttpCheck check;
  std::vector<std::future<int>> runs;
  for (int t = 0; t < 8; ++t) {
    runs.push_back(std::async(std::launch::async, [&] {
      int bad = 0;
      for (int i = 0; i < 10; ++i) {
        Value r = check.perform_single_check(
            endpoint_record(target.url("/moved")),
            http_profile(R"({"content_checks": {"positive": ["healthy"], "negative": []}})"));
        bad += r["rc"] == 0 ? 0 : 1;
      }
      return bad;
    }));
  }
  for (auto& f : runs) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
  }
  EXPECT_EQ(target.count("/healthy"), 80u);
}

}  // namespace
}  // namespace zelkor
