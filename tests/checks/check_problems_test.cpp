// problems() of the HTTP and TCP checks: a table of endpoint records and profiles per check with
// the exact problems each gives, and records whose problems the checks themselves meet when they
// probe a live target, so that the review and the probe keep one rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/check_http.h"
#include "checks/check_tcp.h"
#include "common/errors.h"
#include "support/curl_environment.h"
#include "support/http_records.h"
#include "support/http_targets.h"
#include "support/tcp_targets.h"

namespace zelkor {
namespace {

using Found = std::vector<std::string>;

constexpr const char* HTTP_REFUSED =
    "endpoint is missing or not text: the check raises \"A valid HTTP check structure is "
    "required.\"";
constexpr const char* TCP_REFUSED =
    "endpoint is missing or not text: the check raises \"A valid TCP check structure is "
    "required.\"";

Value tcp_profile(const std::string& patch = "{}") {
  Value p = Value::parse(R"({
    "profile_name": "tcp-test", "_type": "zelkor:tcp:1", "alert_hostname": "prod-services",
    "alert_thresholds": {"connect_time": {"critical": 10, "warning": 5}},
    "timeouts": {"connect": 5, "banner": 0.5}, "retries": 0})");
  p.merge_patch(Value::parse(patch));
  return p;
}

struct Row {
  const char* label;
  std::string record;   // the endpoint record, JSON
  std::string profile;  // a patch to the profile (a null value removes a key)
  std::optional<std::string> refused;
  Found found;
};

void expect_rows(const CheckHandler& check, Value (*profile)(const std::string&),
                 const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const RecordProblems p = check.problems(Value::parse(row.record), profile(row.profile));
    EXPECT_EQ(p.refused, row.refused);
    EXPECT_EQ(p.found, row.found);
    EXPECT_EQ(p.empty(), !row.refused && row.found.empty());
  }
}

TEST(CheckProblems, HttpRecords) {
  const std::vector<Row> rows = {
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
  expect_rows(HttpCheck(), test::http_profile, rows);
}

TEST(CheckProblems, TcpRecords) {
  const std::vector<Row> rows = {
      {"a clean record", R"({"endpoint": "tcp://db.example:5432", "check_profile": "x"})", "{}"},
      {"a path as a browser writes it", R"({"endpoint": "tcp://db.example:5432/a b"})", "{}"},
      {"any scheme", R"({"endpoint": "smtp://mail.example:25"})", "{}"},
      {"no endpoint", R"({"check_profile": "x"})", "{}", TCP_REFUSED},
      {"an endpoint that is a number", R"({"endpoint": 5})", "{}", TCP_REFUSED},
      {"a profile of the other check", R"({"endpoint": "tcp://db.example:1"})",
       R"({"_type": "zelkor:http:1"})",
       "the profile's _type is not \"zelkor:tcp:1\": the check raises \"A valid TCP check "
       "structure is required.\""},
      {"refused by the grammar",
       R"({"endpoint": "tcp://[::1:25"})",
       "{}",
       {},
       {"endpoint \"tcp://[::1:25\" cannot be parsed as a URL"}},
      {"host and port without //",
       R"({"endpoint": "127.0.0.1:25"})",
       "{}",
       {},
       {"endpoint \"127.0.0.1:25\" names no host (write it as tcp://HOST:PORT)"}},
      {"a name and port without //",
       R"({"endpoint": "localhost:25"})",
       "{}",
       {},
       {"endpoint \"localhost:25\" names no host (write it as tcp://HOST:PORT)"}},
      {"IPv6",
       R"({"endpoint": "tcp://[::1]:25"})",
       "{}",
       {},
       {"endpoint \"tcp://[::1]:25\" is not reachable over IPv4"}},
      {"no port",
       R"({"endpoint": "tcp://db.example"})",
       "{}",
       {},
       {"endpoint \"tcp://db.example\" names no port"}},
      {"a port above 65535",
       R"({"endpoint": "tcp://db.example:65536"})",
       "{}",
       {},
       {"endpoint \"tcp://db.example:65536\" has a port that is not a number from 0 to 65535"}},
      {"time limits",
       R"({"endpoint": "tcp://db.example:1", "timeouts": {"connect": -1, "banner": "1"}})",
       "{}",
       {},
       {"timeouts/connect must be a non-negative number of seconds",
        "timeouts/banner must be a non-negative number of seconds"}},
      {"no banner limit, connect 0",
       R"({"endpoint": "tcp://db.example:1", "timeouts": {"connect": 0}})", "{}"},
      {"half the thresholds",
       R"({"endpoint": "tcp://db.example:1",
           "alert_thresholds": {"connect_time": {"warning": 1}}})",
       "{}",
       {},
       {"alert_thresholds/connect_time/critical is missing"}},
      {"banner checks that are no object",
       R"({"endpoint": "tcp://db.example:1", "banner_checks": ["x"]})",
       "{}",
       {},
       {"banner_checks must be an object"}},
      {"banner patterns",
       R"({"endpoint": "tcp://db.example:1",
           "banner_checks": {"positive": ["SSH", null], "negative": ["[a-"]}})",
       "{}",
       {},
       {"banner_checks/positive[1] must be text",
        "banner_checks/negative[0] \"[a-\" does not compile: missing terminating ] for character "
        "class at offset 3"}},
      {"one side of the banner checks", R"({"endpoint": "tcp://db.example:1",
           "banner_checks": {"negative": ["ERR"]}})",
       "{}"},
      {"no alert_hostname",
       R"({"endpoint": "tcp://db.example:1"})",
       R"({"alert_hostname": null})",
       {},
       {"alert_hostname is missing"}},
  };
  expect_rows(TcpCheck(), tcp_profile, rows);
}

// What problems() names, the probe meets: it raises or fails, and a record without problems
// passes.
TEST(CheckProblems, TheHttpProbeMeetsWhatIsNamed) {
  test::HttpTarget target;
  const HttpCheck check;
  struct Case {
    const char* label;
    std::string url;
    std::string profile_patch;
    int rc;
    std::string res_rc;  // the probe record's rc, as text
  };
  const std::vector<Case> cases = {
      {"clean", target.url("/healthy"), "{}", 0, "200"},
      {"a pattern that does not compile", target.url("/healthy"),
       R"({"content_checks": {"positive": ["("]}})", 2,
       "\"Invalid_pattern_missing_closing_parenthesis_at_offset_1\""},
      {"another scheme", "ftp://127.0.0.1/", "{}", 2, "\"Unsupported_URL_scheme\""},
      {"a time limit of 0", target.url("/healthy"), R"({"timeouts": {"response": 0}})", 2,
       "\"Invalid_time_limit\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Value record = test::http_endpoint_record(c.url);
    const Value profile = test::http_profile(c.profile_patch);
    EXPECT_EQ(check.problems(record, profile).empty(), c.rc == 0);
    const Value result = check.perform_single_check(record, profile);
    EXPECT_EQ(result["rc"], c.rc);
    EXPECT_EQ(result["res"]["rc"].dump(), c.res_rc);
  }
  const Value unparsable = test::http_endpoint_record("http://[::1/");
  EXPECT_FALSE(check.problems(unparsable, test::http_profile()).empty());
  EXPECT_THROW(check.perform_single_check(unparsable, test::http_profile()), InvalidArgument);
  const Value no_url = Value{{"check_profile", "http-test"}};
  EXPECT_TRUE(check.problems(no_url, test::http_profile()).refused);
  EXPECT_THROW(check.perform_single_check(no_url, test::http_profile()), InvalidArgument);
}

TEST(CheckProblems, TheTcpProbeMeetsWhatIsNamed) {
  test::TcpTarget target({.banner = "220 ready\r\n"});
  const TcpCheck check;
  const std::string port = std::to_string(target.port());
  auto record = [](const std::string& url) { return Value{{"endpoint", url}}; };
  const Value banner = tcp_profile(R"({"banner_check": true,
      "banner_checks": {"positive": ["ready"]}})");

  EXPECT_TRUE(check.problems(record(target.url()), banner).empty());
  EXPECT_EQ(check.perform_single_check(record(target.url()), banner)["rc"], 0);

  for (const std::string& url :
       std::vector<std::string>{"127.0.0.1:" + port, "tcp://127.0.0.1", "tcp://127.0.0.1:99999"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(check.problems(record(url), banner).empty());
    EXPECT_EQ(check.perform_single_check(record(url), banner)["rc"], 2);
  }
  const Value bad_pattern = tcp_profile(R"({"banner_check": true,
      "banner_checks": {"negative": ["[a-"]}})");
  EXPECT_FALSE(check.problems(record(target.url()), bad_pattern).empty());
  EXPECT_THROW(check.perform_single_check(record(target.url()), bad_pattern), RegexError);
  const Value slow = tcp_profile(R"({"timeouts": {"connect": "5"}})");
  EXPECT_FALSE(check.problems(record(target.url()), slow).empty());
  EXPECT_THROW(check.perform_single_check(record(target.url()), slow), InvalidArgument);
  EXPECT_FALSE(check.problems(record("tcp://[::1:25"), banner).empty());
  EXPECT_THROW(check.perform_single_check(record("tcp://[::1:25"), banner), InvalidArgument);
}

}  // namespace
}  // namespace zelkor
