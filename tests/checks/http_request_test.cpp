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
#include "support/certs.h"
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

// A JSON text of `s`, for a record written by concatenation.
std::string json_text(const std::string& s) { return Value(s).dump(); }

TEST(HttpRequestTest, ProblemsOfTheRequestOptions) {
  const auto& certs = test::test_certs();
  const std::string A = R"("endpoint": "https://a.example/")";
  const std::string METHODS = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
  const std::vector<test::ProblemRow> rows = {
      {"every option usable",
       "{" + A + R"(, "method": "POST", "body": "{\"q\": 1}",
           "headers": {"Content-Type": "application/json", "Authorization": "Bearer t",
                       "X-Empty": "", "X-Odd!#$%&'*+-.^_`|~": "caf\u00e9 \"x\""},
           "tls": {"ca_file": )" +
           json_text(certs.ca_cert) + R"(, "verify": true},
           "redact_headers": ["X-Api-Key"],
           "json_checks": [{"pointer": "/status", "equals": "ok"},
                           {"pointer": "/v", "matches": "^2"},
                           {"pointer": "", "exists": true}]})",
       "{}"},
      {"a tab is a control character too",
       "{" + A + R"(, "headers": {"X-A": "a\tb"}})",
       "{}",
       {},
       {"headers/X-A has a control character in its value"}},
      {"each method by its name", "{" + A + R"(, "method": "OPTIONS"})", "{}"},
      {"a method that is not text",
       "{" + A + R"(, "method": 5})",
       "{}",
       {},
       {"method must be one of " + METHODS}},
      {"a method in small letters",
       "{" + A + R"(, "method": "get"})",
       "{}",
       {},
       {"method \"get\" is not one of " + METHODS}},
      {"headers that are no object",
       "{" + A + R"(, "headers": ["X-A: 1"]})",
       "{}",
       {},
       {"headers must be an object of header names to texts"}},
      {"header names by the token rules",
       "{" + A + R"(, "headers": {"Bad Name": "1", "": "2", "X:Y": "3", "Caf\u00e9": "4",
                                "X-Fine": "5"}})",
       "{}",
       {},
       {"headers: \"Bad Name\" is not a valid header name",
        "headers: \"\" is not a valid header name", "headers: \"X:Y\" is not a valid header name",
        "headers: \"Café\" is not a valid header name"}},
      {"header values: text without control characters, never quoted",
       "{" + A + R"(, "headers": {"Authorization": 7, "X-Token": "s3cret\r\nX-Evil: 1",
                                "Cookie": "a=s3cret\u007f", "X-Null": null}})",
       "{}",
       {},
       {"headers/Authorization must be text",
        "headers/X-Token has a control character in its value",
        "headers/Cookie has a control character in its value", "headers/X-Null must be text"}},
      {"the body's framing is the check's",
       "{" + A + R"(, "headers": {"Content-Length": "5", "transfer-encoding": "chunked"}})",
       "{}",
       {},
       {"headers/Content-Length cannot be set: the check frames the body itself",
        "headers/transfer-encoding cannot be set: the check frames the body itself"}},
      {"a body that is not text",
       "{" + A + R"(, "body": {"q": 1}})",
       "{}",
       {},
       {"body must be text"}},
      {"tls that is no object", "{" + A + R"(, "tls": true})", "{}", {}, {"tls must be an object"}},
      {"tls of the wrong kinds",
       "{" + A + R"(, "tls": {"verify": "false", "ca_file": 5}})",
       "{}",
       {},
       {"tls/verify must be true or false",
        "tls/ca_file must be the path of a PEM file of certificate authorities"}},
      {"an empty ca_file",
       "{" + A + R"(, "tls": {"ca_file": ""}})",
       "{}",
       {},
       {"tls/ca_file must be the path of a PEM file of certificate authorities"}},
      {"a ca_file that cannot be read",
       "{" + A + R"(, "tls": {"ca_file": "/nonexistent/ca.pem"}})",
       "{}",
       {},
       {"tls/ca_file \"/nonexistent/ca.pem\" cannot be read: No such file or directory"}},
      {"a ca_file without a certificate",
       "{" + A + R"(, "tls": {"ca_file": )" + json_text(certs.server_key) + "}}",
       "{}",
       {},
       {"tls/ca_file " + json_text(certs.server_key) + " holds no PEM certificate"}},
      {"the profile's ca_file",
       "{" + A + "}",
       R"({"tls": {"ca_file": "/nonexistent/ca.pem"}})",
       {},
       {"tls/ca_file \"/nonexistent/ca.pem\" cannot be read: No such file or directory"}},
      {"redact_headers that is no list",
       "{" + A + R"(, "redact_headers": "X-Api-Key"})",
       "{}",
       {},
       {"redact_headers must be a list of header names"}},
      {"redact_headers entries",
       "{" + A + R"(, "redact_headers": ["X-Api-Key", 5, "Bad Name"]})",
       "{}",
       {},
       {"redact_headers[1] must be a header name (text)",
        "redact_headers[2] \"Bad Name\" is not a valid header name"}},
      {"the profile's own list, beside the endpoint record's",
       "{" + A + R"(, "redact_headers": ["X-Other"]})",
       R"({"redact_headers": {"X-Api-Key": true}})",
       {},
       {"the profile's redact_headers must be a list of header names"}},
      {"one list in the profile is named once",
       "{" + A + "}",
       R"({"redact_headers": [1]})",
       {},
       {"redact_headers[0] must be a header name (text)"}},
      {"json_checks that is no list",
       "{" + A + R"(, "json_checks": {"pointer": "/a"}})",
       "{}",
       {},
       {"json_checks must be a list of conditions"}},
      {"json_checks entries",
       "{" + A + R"(, "json_checks": [7, {"pointer": "a", "exists": true},
                                    {"pointer": "/a", "equals": 1, "matches": "x"},
                                    {"pointer": "/a", "matches": "("},
                                    {"pointer": "/a", "exists": "yes"}, {"equals": 1}]})",
       "{}",
       {},
       {"json_checks[0] must be an object with a pointer and one of equals, matches, exists",
        "json_checks[1]/pointer \"a\" is not a JSON pointer (it is empty or starts with \"/\", "
        "and each \"~\" is followed by 0 or 1)",
        "json_checks[2] must have exactly one of equals, matches, exists",
        "json_checks[3]/matches \"(\" does not compile: missing closing parenthesis at offset 1",
        "json_checks[4]/exists must be true or false", "json_checks[5]/pointer is missing"}},
      {"json_checks under HEAD can never hold",
       "{" + A + R"(, "method": "HEAD", "json_checks": [{"pointer": "", "exists": true}]})",
       "{}",
       {},
       {"json_checks cannot hold: a response to HEAD has no body"}},
      {"in the order read, before alert_hostname",
       "{" + A + R"(, "alert_hostname": 5, "method": "GOT", "body": 1,
           "json_checks": "x", "tls": {"ca_file": "/nonexistent/ca.pem"}})",
       "{}",
       {},
       {"method \"GOT\" is not one of " + METHODS, "body must be text",
        "json_checks must be a list of conditions", "alert_hostname must be text",
        "tls/ca_file \"/nonexistent/ca.pem\" cannot be read: No such file or directory"}},
  };
  test::expect_problem_rows(
      HttpCheck(), [](const std::string& patch) { return http_profile(patch); }, rows);
}

TEST(HttpRequestTest, WarningsOfTheRequestOptions) {
  struct Case {
    const char* label;
    const char* record;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"none without options", R"({"endpoint": "https://a.example/"})", {}},
      {"verification on", R"({"endpoint": "https://a.example/", "tls": {"verify": true}})", {}},
      {"verification off",
       R"({"endpoint": "https://Shop.Example:8443/", "tls": {"verify": false}})",
       {"tls/verify is false: the certificate of shop.example is not verified"}},
      {"a body HEAD never sends",
       R"({"endpoint": "https://a.example/", "method": "HEAD", "body": "x"})",
       {"body is not sent: HEAD carries no body"}},
      {"a key tls does not have",
       R"({"endpoint": "https://a.example/", "tls": {"verfy": false}})",
       {"tls/verfy is not read by the check (it reads ca_file and verify)"}},
  };
  const HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RecordProblems p = check.problems(Value::parse(c.record), http_profile());
    EXPECT_TRUE(p.empty()) << (p.found.empty() ? "" : p.found[0]);
    EXPECT_EQ(p.warnings, c.warnings);
  }
}

TEST(HttpRequestTest, TheRequestOptionsTyped) {
  const test::ParsedHttpRequest parsed(http_profile(R"({"method": "PATCH", "body": "b",
      "headers": {"Authorization": "x", "X-Api-Key": "y", "X-Trace": "z"},
      "redact_headers": ["x-api-KEY"], "tls": {"verify": false, "ca_file": "/etc/ca.pem"}})"));
  const http::Request& q = parsed.request;
  EXPECT_EQ(q.method, http::Method::patch);
  ASSERT_NE(q.body, nullptr);
  EXPECT_EQ(*q.body, "b");
  EXPECT_FALSE(q.verify);
  EXPECT_EQ(q.ca_file, "/etc/ca.pem");
  ASSERT_EQ(q.headers.size(), 3u);
  EXPECT_TRUE(q.headers[0].secret);
  EXPECT_TRUE(q.headers[1].secret);
  EXPECT_FALSE(q.headers[2].secret);
  EXPECT_TRUE(q.secret_header("PROXY-AUTHORIZATION"));
  EXPECT_TRUE(q.secret_header("cookie"));
  EXPECT_FALSE(q.secret_header("X-Trace"));
  EXPECT_FALSE(q.options_fault);
  EXPECT_FALSE(q.json.present);

  // Without the keys: a GET with nothing of the profile's, verified.
  const test::ParsedHttpRequest plain(http_profile());
  EXPECT_EQ(plain.request.method, http::Method::get);
  EXPECT_EQ(plain.request.body, nullptr);
  EXPECT_TRUE(plain.request.headers.empty());
  EXPECT_TRUE(plain.request.verify);
  EXPECT_FALSE(plain.request.ca_file);
  EXPECT_FALSE(plain.request.json.present);
  EXPECT_TRUE(plain.request.warnings.empty());
}

TEST(HttpRequestTest, KnownKeysNameTheRequestOptions) {
  const auto keys = HttpCheck().known_keys();
  const std::vector<std::string> known(keys.begin(), keys.end());
  EXPECT_EQ(known,
            (std::vector<std::string>{"endpoint", "timeouts", "return_codes", "redirect_handling",
                                      "content_checks", "alert_thresholds", "method", "headers",
                                      "body", "tls", "redact_headers", "json_checks"}));
}

}  // namespace
}  // namespace zelkor
