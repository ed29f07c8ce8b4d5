// The HTTP check's typed request: the records it refuses before reading anything, the faults of
// its keys, each raised when the probe meets the key (after the requests sent before that), and
// the problems its parse notes for operators, in the order it reads them.

#include "checks/http_request.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "checks/check_http.h"
#include "common/errors.h"
#include "support/curl_environment.h"
#include "support/http_records.h"
#include "support/http_targets.h"
#include "support/problem_rows.h"

namespace zelkor {
namespace {

using test::http_profile;
using test::HttpTarget;

std::string unexpected(const std::string& code) {
  return "The site returned an unexpected result code (" + code + ")";
}

Value endpoint_record(const std::string& url) { return test::http_endpoint_record(url); }

TEST(HttpRequestTest, RefusesInvalidStructuresBeforeSending) {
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

TEST(HttpRequestTest, MissingKeysRaiseWhenLookedUp) {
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
  Value r = test::result_record(check.perform_single_check(
      endpoint_record(target.url("/status/404")), http_profile(R"({"alert_thresholds": null})")));
  EXPECT_EQ(r["rc_text"], unexpected("404"));
  r = test::result_record(
      check.perform_single_check(endpoint_record(target.url("/empty")),
                                 http_profile(R"({"content_checks": {"negative": null}})")));
  EXPECT_EQ(r["rc"], 0);
  r = test::result_record(check.perform_single_check(
      endpoint_record(target.url("/rel")),
      http_profile(R"({"redirect_handling": {"follow": null, "leave_fqdn": null,
                                             "leave_domain": null}})")));
  EXPECT_EQ(r["res"]["rc"], 200);
}

TEST(HttpRequestTest, EndpointTheParserRefusesRaises) {
  HttpCheck check;
  for (const char* url : {"http://[::1/", "http://bad host/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(check.perform_single_check(endpoint_record(url), http_profile()), InvalidArgument);
  }
}

constexpr const char* HTTP_REFUSED =
    "endpoint is missing or not text: the check raises \"A valid HTTP check structure is "
    "required.\"";

TEST(HttpRequestTest, ProblemsOfRecords) {
  const std::vector<test::ProblemRow> rows = {
      {"a clean record", R"({"endpoint": "https://www.example.com/", "check_profile": "x"})", "{}"},
      {"a path as a browser writes it", R"({"endpoint": "https://www.example.com/p?a=b c\u00e9"})",
       "{}"},
      {"no endpoint", R"({"check_profile": "x"})", "{}", HTTP_REFUSED},
      {"an empty endpoint", R"({"endpoint": ""})", "{}", HTTP_REFUSED},
      {"endpoint false", R"({"endpoint": false})", "{}", HTTP_REFUSED},
      {"the endpoint only in the profile", R"({"check_profile": "x"})",
       R"({"endpoint": "http://a.example/"})", HTTP_REFUSED},
      {"an empty endpoint record", "{}", "{}",
       "the endpoint record or its profile is empty or not an object: the check raises \"A valid "
       "HTTP check structure is required.\""},
      {"a profile of the other check", R"({"endpoint": "http://a.example/"})",
       R"({"_type": "zelkor:tcp:1"})",
       "the profile's _type is not \"zelkor:http:1\": the check raises \"A valid HTTP check "
       "structure is required.\""},
      {"an endpoint that is a number", R"({"endpoint": 5})", "{}", {}, {"endpoint must be text"}},
      {"a control character",
       R"({"endpoint": "https://www.example.com/a\tb"})",
       "{}",
       {},
       {"endpoint \"https://www.example.com/a\\tb\" cannot be parsed as a URL"}},
      {"another scheme",
       R"({"endpoint": "ftp://files.example/"})",
       "{}",
       {},
       {"endpoint \"ftp://files.example/\" is not an absolute http or https URL"}},
      {"a relative reference",
       R"({"endpoint": "/just/a/path"})",
       "{}",
       {},
       {"endpoint \"/just/a/path\" is not an absolute http or https URL"}},
      {"no host",
       R"({"endpoint": "http:///name/"})",
       "{}",
       {},
       {"endpoint \"http:///name/\" names no host"}},
      {"the password is not shown",
       R"({"endpoint": "ftp://user:secret@files.example/"})",
       "{}",
       {},
       {"endpoint \"ftp://user:***@files.example/\" is not an absolute http or https URL"}},
      {"time limit, return codes and redirects of the wrong kind",
       R"({"endpoint": "http://a.example/", "timeouts": {"response": "5"},
           "return_codes": {"successful": 200},
           "redirect_handling": {"max_redirects": 0.5}})",
       "{}",
       {},
       {"timeouts/response must be a positive number of seconds",
        "return_codes/successful must be an array of status codes",
        "redirect_handling/max_redirects must be a number of at least 1 (it bounds the requests "
        "of one check)",
        "redirect_handling/follow is missing", "redirect_handling/leave_fqdn is missing",
        "redirect_handling/leave_domain is missing"}},
      {"a time limit of 0",
       R"({"endpoint": "http://a.example/", "timeouts": {"response": 0}})",
       "{}",
       {},
       {"timeouts/response must be a positive number of seconds"}},
      {"a whole section missing, named once",
       R"({"endpoint": "http://a.example/"})",
       R"({"redirect_handling": null, "alert_hostname": null})",
       {},
       {"redirect_handling is missing", "alert_hostname is missing"}},
      {"a section that is no object",
       R"({"endpoint": "http://a.example/", "timeouts": [5]})",
       "{}",
       {},
       {"timeouts must be an object"}},
      {"patterns",
       R"({"endpoint": "http://a.example/",
           "content_checks": {"positive": ["ok", "(", 7], "negative": "x"}})",
       "{}",
       {},
       {"content_checks/positive[1] \"(\" does not compile: missing closing parenthesis at offset "
        "1",
        "content_checks/positive[2] must be text",
        "content_checks/negative must be an array of patterns"}},
      {"a pattern valid only as text", R"({"endpoint": "http://a.example/",
           "content_checks": {"positive": ["\u00e9+"], "negative": []}})",
       "{}"},
      {"thresholds and the host name of the wrong kind",
       R"({"endpoint": "http://a.example/", "alert_hostname": 5,
           "alert_thresholds": {"response_time": {"warning": "5"}}})",
       "{}",
       {},
       {"alert_thresholds/response_time/warning must be a number of seconds",
        "alert_thresholds/response_time/critical is missing", "alert_hostname must be text"}},
      {"certificate expiry usable",
       R"({"endpoint": "https://a.example/", "alert_thresholds": {
           "response_time": {"warning": 5, "critical": 10},
           "certificate_expiry": {"warning": 30, "critical": 7.5}}})",
       "{}"},
      {"certificate expiry half given",
       R"({"endpoint": "https://a.example/", "alert_thresholds": {
           "response_time": {"warning": 5, "critical": 10},
           "certificate_expiry": {"warning": "30"}}})",
       "{}",
       {},
       {"alert_thresholds/certificate_expiry/warning must be a number of days",
        "alert_thresholds/certificate_expiry/critical is missing"}},
      {"certificate expiry as a list",
       R"({"endpoint": "https://a.example/", "alert_thresholds": {
           "response_time": {"warning": 5, "critical": 10}, "certificate_expiry": [30, 7]}})",
       "{}",
       {},
       {"alert_thresholds/certificate_expiry must be an object"}},
  };
  test::expect_problem_rows(
      HttpCheck(), [](const std::string& patch) { return http_profile(patch); }, rows);
}

}  // namespace
}  // namespace zelkor
