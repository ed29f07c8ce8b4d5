// The redirect policy of the HTTP check: after each response of a chain, stop, fail with an
// internal error code or follow its Location, under the successful codes and redirect_handling;
// and what the next request carries: its method and body, and which of the profile's headers.

#include "checks/http_redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "checks/http_errors.h"
#include "checks/http_request.h"
#include "common/errors.h"
#include "common/value.h"
#include "support/http_records.h"

namespace zelkor {
namespace {

// Calls the redirect functions directly, without a connection, in the parts a chain needs between
// two requests. decide_redirect looks at the status and the Location and answers stop, fail with a
// code, or follow with the next URL. For a followed redirect, after_redirect gives the next method
// and whether the body goes along, url_origin lets two URLs be compared, and hop_header_lines
// picks the headers to send. The policy is built from the successful codes and the
// redirect_handling flags, and a flag that is missing matters only when a decision needs it.
TEST(HttpRedirectPolicyTest, DecisionTable) {
  using Kind = http::RedirectDecision::Kind;
  struct Case {
    const char* name;
    long status;
    // nullopt stands for a response without the header, which fails; an empty text is a header
    // that is there and resolves to the current URL.
    std::optional<std::string> location;
    const char* policy;  // follow, leave_fqdn, leave_domain as "FQD" letters: lower case = false
    // The host that the leave_fqdn and leave_domain flags compare with. It is given separately
    // from the current URL, and some rows use a different one.
    const char* base_host;
    Kind kind;
    // The next URL for follow, the error code for fail, and empty for stop.
    std::string value;
  };
  // Relative targets are resolved against this. Its query shows that an empty Location keeps the
  // whole current URL, "?x=1" included.
  const std::string cur = "http://www.example.com/start?x=1";
  // A missing Location fails even with every flag off, so that is settled before the flags are
  // looked at. An absolute target that parses as it stands is passed on unchanged, with its letter
  // case and "/a/../b". Blanks and bytes outside ASCII are percent-encoded: "/a b?c=d e" becomes
  // "/a%20b?c=d%20e", and the two bytes C3 A9 become "%C3%A9". A control byte such as \x01 is
  // refused.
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
  // 302 is listed next to 200 so that a redirect code can itself be a success and end the chain,
  // whatever its Location says.
  const Value successful = Value::parse("[200, 302]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = c.policy;
    // Each position has its own letter and only the upper case one sets the flag: "Fqd" means
    // follow, but leave neither the host nor the domain.
    Value rh = {
        {"follow", p[0] == 'F'}, {"leave_fqdn", p[1] == 'Q'}, {"leave_domain", p[2] == 'D'}};
    // A null pointer stands for a response without Location; otherwise it points into the table
    // row, which outlives the call.
    const std::string* loc = c.location ? &*c.location : nullptr;
    auto d = http::decide_redirect(c.status, loc, http::RedirectPolicy::of(successful, rh), cur,
                                   c.base_host);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.value, c.value);
  }
}

TEST(HttpRedirectPolicyTest, FlagsAreReadOnlyWhenNeededAndComparedWithEqualsFalse) {
  // Without 302 in this list, the 302 responses in the loop below reach the flags and are not
  // ended as a success.
  const Value successful = Value::parse("[200]");
  const std::string loc = "http://other.org/";
  const std::string rel = "/next";
  // A relative target reads no flag at all.
  EXPECT_EQ(http::decide_redirect(301, &rel, http::RedirectPolicy::of(successful, Value::object()),
                                  "http://a.example/", "a.example")
                .kind,
            http::RedirectDecision::Kind::follow);
  // An absolute one needs `follow` first, and the others only while the chain may go on.
  EXPECT_THROW(
      http::decide_redirect(301, &loc, http::RedirectPolicy::of(successful, Value::object()),
                            "http://a.example/", "a.example"),
      MissingEntry);
  // The number 0 equals false, so the chain stops. The other two flags are missing here and
  // nothing is thrown, which shows that they are not read once follow has said no.
  EXPECT_EQ(
      http::decide_redirect(301, &loc, http::RedirectPolicy::of(successful, Value{{"follow", 0}}),
                            "http://a.example/", "a.example")
          .kind,
      http::RedirectDecision::Kind::stop);
  // Values that are not equal to false permit: null, the text "false", 0.5.
  for (const char* v : {"null", "\"false\"", "0.5", "[]"}) {
    SCOPED_TRACE(v);
    // All three flags get the same value, and the target leaves both the host and the domain of
    // a.example, so each of them has to permit it.
    Value rh = {{"follow", Value::parse(v)},
                {"leave_fqdn", Value::parse(v)},
                {"leave_domain", Value::parse(v)}};
    EXPECT_EQ(http::decide_redirect(302, &loc, http::RedirectPolicy::of(successful, rh),
                                    "http://a.example/", "a.example")
                  .kind,
              http::RedirectDecision::Kind::follow);
  }
}

// 303 is followed in a chain whose own method is neither GET nor HEAD; a listed 303 still ends it.
TEST(HttpRedirectPolicyTest, SeeOtherIsFollowedAfterMethodsThatChangeThings) {
  using http::Method;
  using Kind = http::RedirectDecision::Kind;
  const std::string next = "/result";
  // Everything is permitted, so the outcome depends only on the method and the successful codes.
  const Value rh = {{"follow", true}, {"leave_fqdn", true}, {"leave_domain", true}};
  struct Case {
    Method method;
    const char* successful;
    Kind kind;
  };
  // GET and HEAD stop at a 303. The decision table above passes no method and expects the same. In
  // the last row the listed 303 wins over the method that would follow it.
  const Case cases[] = {
      {Method::get, "[200]", Kind::stop},       {Method::head, "[200]", Kind::stop},
      {Method::post, "[200]", Kind::follow},    {Method::put, "[200]", Kind::follow},
      {Method::patch, "[200]", Kind::follow},   {Method::delete_, "[200]", Kind::follow},
      {Method::options, "[200]", Kind::follow}, {Method::post, "[200, 303]", Kind::stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.successful);
    const auto d =
        http::decide_redirect(303, &next, http::RedirectPolicy::of(Value::parse(c.successful), rh),
                              "http://a.example/form", "a.example", c.method);
    EXPECT_EQ(d.kind, c.kind);
    // Checked only when followed: "/result" resolved against the form's URL keeps the host and
    // replaces the path.
    if (c.kind == Kind::follow) EXPECT_EQ(d.value, "http://a.example/result");
  }
}

TEST(HttpRedirectPolicyTest, TheMethodAndBodyAfterARedirect) {
  using http::Method;
  struct Case {
    long status;
    Method method;
    Method next;
    bool keeps_body;
  };
  // 301 and 302 turn only POST into GET and leave PUT, DELETE and HEAD as they are. 303 turns
  // everything but GET and HEAD into GET, and 307 and 308 change nothing. In each row the body is
  // dropped exactly when the method changes, which is why a GET after a 303 is marked as keeping
  // it.
  const Case cases[] = {
      {301, Method::post, Method::get, false},       {302, Method::post, Method::get, false},
      {303, Method::post, Method::get, false},       {307, Method::post, Method::post, true},
      {308, Method::post, Method::post, true},       {301, Method::put, Method::put, true},
      {302, Method::delete_, Method::delete_, true}, {303, Method::put, Method::get, false},
      {303, Method::patch, Method::get, false},      {303, Method::options, Method::get, false},
      {303, Method::get, Method::get, true},         {303, Method::head, Method::head, true},
      {301, Method::head, Method::head, true},       {308, Method::patch, Method::patch, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + std::to_string(c.status));
    const http::NextRequest n = http::after_redirect(c.status, c.method);
    EXPECT_EQ(n.method, c.next);
    EXPECT_EQ(n.keeps_body, c.keeps_body);
  }
}

TEST(HttpRedirectPolicyTest, Origins) {
  struct Case {
    const char* url;
    // nullopt for a text from which no scheme and host can be read, such as a relative path.
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"http://a.example/x", "http://a.example:80"},
      {"HTTP://A.Example:80/", "http://a.example:80"},
      {"https://a.example/", "https://a.example:443"},
      {"https://user:pw@a.example:8443/p?q", "https://a.example:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"/relative", std::nullopt},
      {"http://bad host/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http::url_origin(c.url), c.origin);
  }
  // These two differ in case, in the written port and in path, and still have one origin. Two
  // empty optionals would compare equal too, so equality speaks of an origin only where there is a
  // value.
  EXPECT_EQ(http::url_origin("http://a.example/"), http::url_origin("http://A.EXAMPLE:80/b"));
  EXPECT_NE(http::url_origin("http://a.example/"), http::url_origin("https://a.example/"));
}

TEST(HttpRedirectPolicyTest, TheHeadersOfEachRequest) {
  // "x-key" is listed in lower case and must match "X-Key". Authorization is not listed, yet it is
  // expected to be held back from another origin as well. The lower case "content-language" shows
  // that headers describing the body are also recognised in either case.
  const test::ParsedHttpRequest parsed(test::http_profile(R"({"headers": {
      "Authorization": "Bearer t", "Content-Type": "application/json", "X-Key": "k",
      "X-Empty": "", "content-language": "en", "X-Trace": "1"},
      "redact_headers": ["x-key"]})"));
  struct Case {
    const char* name;
    bool endpoint_origin;
    bool body_dropped;
    // Expected in the order of the profile. A header with an empty value is written "X-Empty;",
    // the form libcurl needs to send it without a value.
    std::vector<std::string> lines;
  };
  // The two conditions work independently and add up. Of the six headers another origin loses
  // Authorization and X-Key, a dropped body loses Content-Type and content-language, and with both
  // only X-Empty and X-Trace remain.
  const Case cases[] = {
      {"the endpoint's origin",
       true,
       false,
       {"Authorization: Bearer t", "Content-Type: application/json", "X-Key: k", "X-Empty;",
        "content-language: en", "X-Trace: 1"}},
      {"another origin: no secret",
       false,
       false,
       {"Content-Type: application/json", "X-Empty;", "content-language: en", "X-Trace: 1"}},
      {"the body dropped: nothing that describes it",
       true,
       true,
       {"Authorization: Bearer t", "X-Key: k", "X-Empty;", "X-Trace: 1"}},
      {"both", false, true, {"X-Empty;", "X-Trace: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::hop_header_lines(parsed.request, c.endpoint_origin, c.body_dropped), c.lines);
  }
}

}  // namespace
}  // namespace zelkor
