// The HTTP check as a whole: its content patterns, and every attempt against live targets (plain
// and TLS HTTP servers, raw replies no well-behaved server sends) from the endpoint record to the
// check result, redirect chains, failures, the stop and the opt-in readings included.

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
#include <variant>
#include <vector>

#include "checks/check_handler.h"
#include "checks/http_errors.h"
#include "checks/pattern_cache.h"
#include "checks/records.h"
#include "common/errors.h"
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

// Builds the rc_text expected when a probe ends in a code the profile does not accept. Status
// codes and the check's own failure codes share this one sentence, so the code is passed as text:
// "503" gives "... unexpected result code (503)".
std::string unexpected(const std::string& code) {
  return "The site returned an unexpected result code (" + code + ")";
}

using test::http_profile;

// Returns a plain value that a test may extend before probing; alert_hostname, tls, redact_headers
// and alert_thresholds are added that way further down, to show what an endpoint record can bring
// along beside its URL.
Value endpoint_record(const std::string& url) { return test::http_endpoint_record(url); }

// Lists the keys in iteration order, so a comparison with a list pins both which fields a record
// has and the order they are written in. The expected orders are not alphabetical: a probe record
// begins with url, start, end.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> k;
  for (auto it = v.begin(); it != v.end(); ++it) k.push_back(it.key());
  return k;
}

// A wall clock that moves by `step` seconds at every reading, so a probe's elapsed time is
// exactly `step` whatever the network does; its time limits run on real steady time.
class SteppingClock final : public Clock {
 public:
  // With a step of 5.5 the first reading is 1,700,000,000.0 and the second 1,700,000,005.5. Choose
  // steps that are exact in binary, as 5.0, 5.5 and 11.0 are: the tests compare the elapsed time
  // with plain equality, and a step of 0.1 would come back slightly off at this magnitude.
  explicit SteppingClock(double step) : step_(step) {}
  // fetch_add returns the value from before the addition, so a reading gives the current time and
  // leaves the clock one step further on for the next.
  WallTime wall() const override { return wall_at(now_.fetch_add(step_)); }
  SteadyTime steady() const override { return SystemClock().steady(); }

 private:
  double step_;
  // Mutable because wall() is const, atomic so that two threads reading at once still get
  // different times. The clock is never reset: a second probe with the same instance starts where
  // the first one ended, and only differences between readings mean something.
  mutable std::atomic<double> now_{1'700'000'000.0};
};

// For probes that must succeed against targets using server_cert. A default HttpCheck ends such
// probes in CODE_CERTIFICATE, as the trust store test shows, because the system's bundle does not
// hold the test authority.
HttpCheck trusting_check() { return HttpCheck({.ca_file = test::test_certs().ca_cert}); }

// ---------------------------------------------------------------- the type and its patterns

TEST(HttpCheckTest, TypeIdentifier) { EXPECT_EQ(HttpCheck()._type(), "zelkor:http:1"); }

// Runs the patterns directly on a text, without a target. "P" means the condition held, not that
// the pattern was found: a positive pattern passes when it matches, a negative one when it does
// not. The markers stand in the order of the profile's patterns.
TEST(HttpContentTest, PatternsAndMarkers) {
  HttpCheck check;
  // The raw string has the delimiter J because the pattern "(ok|healthy)" contains a closing
  // parenthesis followed by a quote, which would end an ordinary raw string in the middle of the
  // JSON.
  const test::ParsedHttpRequest req(http_profile(R"J({"content_checks": {
      "positive": ["healthy", "Ser.ice", "HEALTHY", "^Service", "^healthy"],
      "negative": ["maintenance", "(ok|healthy)", "503 Service Unavailable"]}})J"));
  // Against "Service healthy": the dot in "Ser.ice" matches the v, "HEALTHY" fails because case
  // counts, "^Service" holds, and "^healthy" fails because the word does not stand at the start.
  // Of the negatives only "(ok|healthy)" is found, hence the single F in the second place.
  Value r = check._page_content_perform_tests(req.request, "Service healthy").to_value(false);
  EXPECT_EQ(r, Value::parse(R"({"positive":["P","P","F","P","F"],"negative":["P","F","P"]})"));
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"positive", "negative"}));

  // Either key may be absent; the other array then stays empty.
  const test::ParsedHttpRequest positive_null(
      http_profile(R"({"content_checks": {"positive": null}})"));
  // A null list is treated like an absent one. Both arrays are still written, so a reader of the
  // result can index either key without testing for it first.
  r = check._page_content_perform_tests(positive_null.request, "x").to_value(false);
  EXPECT_EQ(r, Value::parse(R"({"positive":[],"negative":[]})"));

  // The exact message matters, so it is caught instead of using EXPECT_THROW: in a whole probe
  // this text, with its blanks turned into underscores, becomes part of the result code (see the
  // empty body case in ContentChecksOnLiveBodies).
  try {
    check._page_content_perform_tests(req.request, "");
    FAIL() << "empty content accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "page_content_perform_tests(): Required argument missing");
  }
  // A lone opening parenthesis cannot be compiled as a pattern, whatever the text it would be
  // searched in.
  const test::ParsedHttpRequest unclosed(
      http_profile(R"({"content_checks": {"positive": ["("]}})"));
  // Called directly, the method lets the exception out. A whole probe turns the same failure into
  // a result with status 2 and a code beginning with "Invalid_pattern_".
  EXPECT_THROW(check._page_content_perform_tests(unclosed.request, "x"), InvalidPatternError);
  // Bodies that are not valid UTF-8 are searched without error.
  const test::ParsedHttpRequest any_byte(
      http_profile(R"({"content_checks": {"positive": ["ok"], "negative": ["."]}})"));
  r = check._page_content_perform_tests(any_byte.request, std::string("\xff\xfe ok \xc3", 6))
          .to_value(false);
  // Only the positive marker is compared; what the pattern "." finds among bytes that form no
  // characters is left open here.
  EXPECT_EQ(r["positive"], Value::parse(R"(["P"])"));
}

// ---------------------------------------------------------------- live targets

TEST(HttpCheckTest, UrlsAreRequestedAsABrowserWouldEncodeThem) {
  HttpTarget target;
  // The Location values are deliberately unencoded, with blanks, quotes, braces and non-ASCII
  // bytes. They show that a redirect's target goes through the same encoding as the endpoint's own
  // URL.
  target.script("/to-relative", {.status = 302, .headers = {{"Location", "/landed here?x=\"y\""}}});
  target.script("/to-absolute",
                {.status = 301, .headers = {{"Location", target.url("/caf\xC3\xA9 {1}")}}});
  // One URL to probe with the request targets it must produce. What is compared is what arrived at
  // the server, so a wrong encoding cannot be hidden by what the check reports.
  struct Case {
    const char* name;
    std::string path;                  // after http://127.0.0.1:PORT
    std::vector<std::string> targets;  // what the target saw, hop by hop
  };
  // Only the bytes that need it are changed: in "/p?a=b,c d" the blank becomes %20 and the comma
  // stays. Non-ASCII letters are escaped byte by byte in UTF-8, so an e with acute accent (C3 A9)
  // becomes %C3%A9. An escape already present keeps its percent sign instead of turning into %25,
  // and a fragment is cut off from the # on.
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
    // The target goes on collecting requests for as long as it lives; without this, a case would
    // also see the hops of the cases before it.
    target.clear_requests();
    const std::string url = target.url(c.path);
    Value r = test::result_record(check.perform_single_check(endpoint_record(url), http_profile()));
    EXPECT_EQ(r["res"]["rc"], 404);  // the target knows none of the final paths
    // The records keep the URL as the endpoint spelled it. In the first case both fields still
    // hold a blank although the request carried %20.
    EXPECT_EQ(r["res"]["url"], url);
    EXPECT_EQ(r["req"]["endpoint"], url);
    std::vector<std::string> seen;
    for (const auto& q : target.requests()) seen.push_back(q.target);
    EXPECT_EQ(seen, c.targets);
  }
  // Control characters are still refused, before anything is sent.
  target.clear_requests();
  // A hex escape takes in as many hex digits as follow it, so "\x01b" is the one byte 0x1B. That
  // is a control character, and it is raised as an exception, not reported as a result with a
  // failure code.
  EXPECT_THROW(check.perform_single_check(endpoint_record(target.url("/a\x01b")), http_profile()),
               InvalidArgument);
  EXPECT_TRUE(target.requests().empty());
}

// The reference for the record layout: one plain successful probe, compared field by field. Other
// tests lean on it and check only where they differ.
TEST(HttpCheckTest, HealthyTargetGivesTheFullRecords) {
  HttpTarget target;
  HttpCheck check;
  const Value profile = http_profile();
  Value request = endpoint_record(target.url("/healthy"));
  // Set on the endpoint record so that the req comparison below shows which side wins when both
  // records hold a key.
  request["alert_hostname"] = "override";
  // Copies for the two comparisons near the end, which show that a probe leaves both of its
  // arguments as they were.
  const Value profile_before = profile, request_before = request;

  Value r = test::result_record(check.perform_single_check(request, profile));
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"log", "rc", "rc_text", "req", "res"}));
  EXPECT_EQ(r["log"], Value::array());
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(r["rc_text"], "The site is responding normally");
  // The reported request is the profile with the endpoint record laid over it: keys of both are
  // present, and the endpoint's value is taken where they clash, as alert_hostname shows.
  EXPECT_EQ(r["req"], overlay(profile, request));
  // This key has no part in the probe and is not set in this test, so it comes from one of the
  // helper records. It must reach the result anyway: keys the check has no use for are not
  // dropped.
  EXPECT_EQ(r["req"]["extra_key"], "carried along");
  EXPECT_EQ(r["req"]["alert_hostname"], "override");
  const Value& res = r["res"];
  EXPECT_EQ(keys_of(res), (std::vector<std::string>{"url", "start", "end", "rc",
                                                    "content_check_results", "elapsed_time"}));
  EXPECT_EQ(res["url"], target.url("/healthy"));
  EXPECT_EQ(res["rc"], 200);
  // Without content checks the field is null, not missing and not a pair of empty arrays, so the
  // record keeps its shape.
  EXPECT_TRUE(res["content_check_results"].is_null());
  // The elapsed time is the difference of the two recorded times. The comparison allows a few
  // units in the last place, since all three numbers went through floating point.
  EXPECT_DOUBLE_EQ(res["elapsed_time"].get<double>(),
                   res["end"].get<double>() - res["start"].get<double>());
  EXPECT_GE(res["elapsed_time"].get<double>(), 0.0);
  // The start is wall time in seconds since the epoch. A minute of tolerance is enough to catch a
  // wrong unit or a steady clock reading without failing on a slow machine.
  EXPECT_NEAR(res["start"].get<double>(), epoch_seconds(SystemClock().wall()), 60.0);
  EXPECT_EQ(profile, profile_before);
  EXPECT_EQ(request, request_before);

  auto reqs = target.requests();
  // An assertion, not an expectation: with no request recorded, reqs[0] below would read past the
  // end of the vector.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // No content coding asked for, so none can be sent back to expand.
  EXPECT_FALSE(reqs[0].headers.contains("accept-encoding"));
}

// A redirect code listed as successful is a final answer. Although follow is true, the chain ends
// at the 302, and the content patterns are searched in the body of that reply.
TEST(HttpCheckTest, ExampleProfileTreats302AsSuccessAndChecksItsBody) {
  HttpTarget target;
  // The Location leads to a page that exists, so a probe that followed it would succeed there; the
  // count of 0 on /healthy further down then has a meaning.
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
  Value r = test::result_record(
      check.perform_single_check(endpoint_record(target.url("/moved")), profile));
  // Two different codes: res/rc is the HTTP status, 302 here, while the top-level rc is the
  // check's own status, 0 for OK, 1 for a warning and 2 for critical.
  EXPECT_EQ(r["res"]["rc"], 302);
  // The reply's body is "This page has moved", so the second negative pattern, "has moved", is
  // found and marked F; the other four are absent and pass.
  EXPECT_EQ(r["res"]["content_check_results"],
            Value::parse(R"({"positive":[],"negative":["P","F","P","P","P"]})"));
  EXPECT_EQ(r["rc"], 1);
  EXPECT_EQ(r["rc_text"], "One or more negative content checks failed");
  EXPECT_EQ(target.count("/healthy"), 0u);

  // 503 and 404 are not in the profile's list [200, 302]. They give status 2, and the text names
  // the code, not a pattern or a threshold.
  r = test::result_record(
      check.perform_single_check(endpoint_record(target.url("/status/503")), profile));
  EXPECT_EQ(r["rc"], 2);
  EXPECT_EQ(r["rc_text"], unexpected("503"));
  EXPECT_EQ(r["res"]["rc"], 503);
  r = test::result_record(
      check.perform_single_check(endpoint_record(target.url("/status/404")), profile));
  EXPECT_EQ(r["rc_text"], unexpected("404"));
  EXPECT_EQ(r["elapsed_time"], 0.0);
}

// One request expected at the plain target. Hops that go to the TLS target are not listed, because
// that target keeps its own record; the one case with such a hop is counted after the loop.
struct Hop {
  std::string host;  // the Host header's name part
  std::string path;
};

// Each case installs its replies, probes the start URL and compares the final code, the reported
// URL and the list of requests. One server answers under two names, so a change of host shows in
// the Host header without a second target.
TEST(HttpCheckTest, RedirectChains) {
  HttpTarget target;
  HttpTarget tls(
      {.cert_file = test::test_certs().server_cert, .key_file = test::test_certs().server_key});
  const std::string port = std::to_string(target.port());
  auto at = [&](const std::string& host, const std::string& path) {
    return "http://" + host + ":" + port + path;
  };
  target.script("/final", {.body = "final page"});
  // Two spellings of the loopback host. They lead to the same server but differ as text, and
  // neither belongs to the other's domain, so going from one to the other leaves both the host and
  // the domain.
  const std::string L = "localhost", I = "127.0.0.1";

  // Replies scripted for one case stay installed for the next, so a case must script each
  // redirecting path it relies on; "/a" is written anew by the cases that start there.
  struct Case {
    std::string name;
    std::string start;  // URL
    std::vector<std::pair<std::string, ScriptedReply>> script;
    std::string patch;
    // A Value because the outcome has two types: a number when an HTTP reply ended the chain, a
    // text code when the check itself gave up.
    Value want_rc;
    std::vector<Hop> hops;
  };
  // Builds a redirect with a body of its own, as servers usually send one; the body must have no
  // influence on where the chain goes.
  auto redirect = [](int code, std::string location) {
    return ScriptedReply{
        .status = code, .headers = {{"Location", std::move(location)}}, .body = "moved"};
  };
  std::vector<Case> cases;
  // The four codes that are followed for a GET. Each gets two cases, with and without a Location,
  // so the loop adds eight.
  for (int code : {301, 302, 307, 308}) {
    cases.push_back({"relative " + std::to_string(code),
                     at(I, "/a"),
                     {{"/a", redirect(code, "/final")}},
                     "{}",
                     200,
                     {{I, "/a"}, {I, "/final"}}});
    // A redirect that names no destination is a failure of its own, not a result of 301 or 308;
    // the code is a text and nothing further is sent.
    cases.push_back({"no Location " + std::to_string(code),
                     at(I, "/a"),
                     {{"/a", {.status = code, .body = "moved"}}},
                     "{}",
                     http::CODE_NO_LOCATION,
                     {{I, "/a"}}});
  }
  // For a GET, 303 ends the chain and is itself the result. RedirectsChangeTheMethodAsBrowsersDo
  // shows the other side: after a POST, PUT or DELETE a 303 is followed.
  cases.push_back(
      {"303 not followed", at(I, "/a"), {{"/a", redirect(303, "/final")}}, "{}", 303, {{I, "/a"}}});
  cases.push_back({"303 listed",
                   at(I, "/a"),
                   {{"/a", redirect(303, "/final")}},
                   R"({"return_codes": {"successful": [200, 303]}})",
                   303,
                   {{I, "/a"}}});
  // The list of successful codes is looked at before redirects are followed, so a listed 301 stops
  // at the first reply although its Location is usable.
  cases.push_back({"301 listed is not followed",
                   at(I, "/a"),
                   {{"/a", redirect(301, "/final")}},
                   R"({"return_codes": {"successful": [301]}})",
                   301,
                   {{I, "/a"}}});
  // Header names are compared without regard to case; this one arrives as LOCATION.
  cases.push_back({"Location name in any case",
                   at(I, "/a"),
                   {{"/a", {.status = 301, .headers = {{"LOCATION", "/final"}}}}},
                   "{}",
                   200,
                   {{I, "/a"}, {I, "/final"}}});
  // An absolute Location is allowed under both restrictions when its host is the endpoint's own,
  // so writing the full URL instead of a path makes no difference here.
  cases.push_back({"absolute, same host",
                   at(I, "/a"),
                   {{"/a", redirect(301, at(I, "/final"))}},
                   R"({"redirect_handling": {"leave_fqdn": false, "leave_domain": false}})",
                   200,
                   {{I, "/a"}, {I, "/final"}}});
  // A forbidden move is not an error code: the chain simply ends, and the redirect's own status,
  // 301, is the result.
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
  // The counterpart of the two cases above: without the restrictions the second request is sent,
  // and its Host header carries the new name.
  cases.push_back({"absolute to another host, all permitted",
                   at(I, "/a"),
                   {{"/a", redirect(307, at(L, "/final"))}},
                   "{}",
                   200,
                   {{I, "/a"}, {L, "/final"}}});
  // follow applies to absolute Locations. Even one on the same host is not requested when it is
  // false.
  cases.push_back({"absolute, follow false",
                   at(I, "/a"),
                   {{"/a", redirect(301, at(I, "/final"))}},
                   R"({"redirect_handling": {"follow": false}})",
                   301,
                   {{I, "/a"}}});
  // Relative Locations are followed whatever the flags say; follow, leave_fqdn and leave_domain
  // are not applied to them. "final" has no leading slash and resolves against /a to /final.
  cases.push_back({"relative, every flag false",
                   at(I, "/a"),
                   {{"/a", redirect(301, "final")}},
                   R"({"redirect_handling": {"follow": false, "leave_fqdn": false,
                                             "leave_domain": false}})",
                   200,
                   {{I, "/a"}, {I, "/final"}}});
  // A Location starting with two slashes names a host but no scheme, and it is treated like a
  // relative one. The chain therefore changes host although every flag forbids it. Keep this in
  // mind before moving the host test elsewhere.
  cases.push_back({"network-path to another host, every flag false",
                   at(I, "/a"),
                   {{"/a", redirect(301, "//" + L + ":" + port + "/final")}},
                   R"({"redirect_handling": {"follow": false, "leave_fqdn": false,
                                             "leave_domain": false}})",
                   200,
                   {{I, "/a"}, {L, "/final"}}});
  // A "://" anywhere in the Location makes it count as absolute, here inside the query. The host
  // rule then applies and ends the chain at 301, although the path would stay on the same server.
  cases.push_back({"'://' in the query, leave_fqdn false",
                   at(I, "/a"),
                   {{"/a", redirect(301, "/final?next=http://" + I + "/")}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   301,
                   {{I, "/a"}}});
  // The same Location with nothing forbidden: being taken for absolute, it is not resolved against
  // the current URL but requested as it stands. It begins with a slash and not with a scheme, so
  // the probe ends in CODE_MISSING_SCHEME after one request.
  cases.push_back({"'://' in the query, all permitted: requested unchanged",
                   at(I, "/a"),
                   {{"/a", redirect(301, "/final?next=http://" + I + "/")}},
                   "{}",
                   http::CODE_MISSING_SCHEME,
                   {{I, "/a"}}});
  // An empty Location resolves to the current URL, so /a is asked for again. With a bound of 3,
  // three requests are sent, and the redirect in the third reply is the one that exceeds it.
  cases.push_back({"empty Location repeats until the bound",
                   at(I, "/a"),
                   {{"/a", redirect(301, "")}},
                   R"({"redirect_handling": {"max_redirects": 3}})",
                   http::CODE_TOO_MANY_REDIRECTS,
                   {{I, "/a"}, {I, "/a"}, {I, "/a"}}});
  // The bound counts requests, not redirects: with 1 the first request uses it up, and the
  // redirect it brings cannot be followed.
  cases.push_back({"max_redirects 1",
                   at(I, "/a"),
                   {{"/a", redirect(301, "/final")}},
                   R"({"redirect_handling": {"max_redirects": 1}})",
                   http::CODE_TOO_MANY_REDIRECTS,
                   {{I, "/a"}}});
  // Reaching the bound is harmless when the last allowed reply is final; the failure needs a
  // redirect still left to follow.
  cases.push_back({"max_redirects 1 without a redirect",
                   at(I, "/final"),
                   {},
                   R"({"redirect_handling": {"max_redirects": 1}})",
                   200,
                   {{I, "/final"}}});
  // With 0 not even the first request is allowed, so the probe fails without touching the network,
  // and the list of hops is empty.
  cases.push_back({"max_redirects 0 sends nothing",
                   at(I, "/final"),
                   {},
                   R"({"redirect_handling": {"max_redirects": 0}})",
                   http::CODE_TOO_MANY_REDIRECTS,
                   {}});
  // A negative bound acts like 0; it does not mean "unlimited".
  cases.push_back({"max_redirects -1 sends nothing",
                   at(I, "/final"),
                   {},
                   R"({"redirect_handling": {"max_redirects": -1}})",
                   http::CODE_TOO_MANY_REDIRECTS,
                   {}});
  // A name without a dot has no parent domain to compare, so the whole name serves as the domain,
  // and an absolute Location with the same name stays inside it.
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
  // The second Location names the host the chain is on at that moment, but the comparison is made
  // with the endpoint's host, localhost. The two differ, so the chain ends at 302.
  cases.push_back({"absolute after a hop compared with the base host",
                   at(L, "/a"),
                   {{"/a", redirect(301, "//" + I + ":" + port + "/b")},
                    {"/b", redirect(302, at(I, "/final"))}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   302,
                   {{L, "/a"}, {I, "/b"}}});
  // The reverse: seen from the current host this Location leads away, but it names the endpoint's
  // host again and is therefore allowed.
  cases.push_back({"absolute back to the base host after a hop",
                   at(L, "/a"),
                   {{"/a", redirect(301, "//" + I + ":" + port + "/b")},
                    {"/b", redirect(302, at(L, "/final"))}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   200,
                   {{L, "/a"}, {I, "/b"}, {L, "/final"}}});
  // The comparison takes the host name alone: scheme and port both change here, and the Location
  // still counts as the same host. The final request arrives at the TLS target, so only the first
  // hop is listed.
  cases.push_back({"http to https on the same host, leave_fqdn false",
                   at(L, "/a"),
                   {{"/a", redirect(301, tls.url("/healthy", L))}},
                   R"({"redirect_handling": {"leave_fqdn": false}})",
                   200,
                   {{L, "/a"}}});
  // Redirects may lead to http and https and not to other schemes libcurl could handle; the chain
  // ends before the local path is opened.
  cases.push_back({"Location to a file URL",
                   at(I, "/a"),
                   {{"/a", redirect(302, "file:///etc/passwd")}},
                   "{}",
                   http::CODE_UNSUPPORTED_SCHEME,
                   {{I, "/a"}}});
  // The URL names the plain target's own port, where something is listening, so a request sent
  // there by mistake could reach it instead of failing unseen.
  cases.push_back({"Location to a gopher URL",
                   at(I, "/a"),
                   {{"/a", redirect(302, "gopher://" + I + ":" + port + "/")}},
                   "{}",
                   http::CODE_UNSUPPORTED_SCHEME,
                   {{I, "/a"}}});
  // The blank in the host name makes the URL unparsable. In a Location this has a code of its own,
  // apart from CODE_INVALID_URL, which stands for an endpoint's URL with no usable host.
  cases.push_back({"Location the parser refuses",
                   at(I, "/a"),
                   {{"/a", redirect(302, "http://bad host/")}},
                   "{}",
                   http::CODE_INVALID_LOCATION,
                   {{I, "/a"}}});

  // The one case that ends at the TLS target needs the test authority; for the plain ones the
  // trust store has no effect.
  HttpCheck check = trusting_check();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, reply] : c.script) target.script(path, reply);
    target.clear_requests();
    Value r = test::result_record(
        check.perform_single_check(endpoint_record(c.start), http_profile(c.patch)));
    EXPECT_EQ(r["res"]["rc"], c.want_rc);
    // The record names the URL the probe started from, however many hops followed and wherever
    // they ended.
    EXPECT_EQ(r["res"]["url"], c.start);
    auto reqs = target.requests();
    // Stops the test when the counts differ, because the loop below indexes both lists with the
    // same number.
    ASSERT_EQ(reqs.size(), c.hops.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].host, c.hops[i].host + ":" + port) << "hop " << i;
      EXPECT_EQ(reqs[i].path, c.hops[i].path) << "hop " << i;
      EXPECT_EQ(reqs[i].method, "GET");
    }
    // Text codes are the check's own failures, and these give status 2. For numeric codes the
    // status depends on the case's list of successful codes, so it is not compared here.
    if (c.want_rc.is_string()) {
      EXPECT_EQ(r["rc"], 2);
      EXPECT_EQ(r["rc_text"], unexpected(c.want_rc.get<std::string>()));
    }
  }
  EXPECT_EQ(tls.count("/healthy"), 1u);  // the http-to-https case
}

// Because nothing is sent, it does not matter whether anything listens at this URL. The bound of
// half a second shows that the failure is decided at once, with no attempt to connect.
TEST(HttpCheckTest, MaxRedirectsZeroTakesNoTime) {
  HttpCheck check;
  Value r = test::result_record(
      check.perform_single_check(endpoint_record("http://127.0.0.1:1/"),
                                 http_profile(R"({"redirect_handling": {"max_redirects": 0}})")));
  EXPECT_EQ(r["rc_text"], unexpected("Too_many_redirects"));
  EXPECT_LT(r["res"]["elapsed_time"].get<double>(), 0.5);
}

// The stop is asked between the requests of a chain, never before the first one: a chain of
// slow redirects must not hold up the daemon's stop.
TEST(HttpCheckTest, StopRequestedEndsTheChainBeforeItsNextRequest) {
  HttpTarget target;
  // The reply redirects to itself, so nothing the target does can end the chain; that leaves the
  // bound on requests and the stop.
  target.script("/loop", {.status = 301, .headers = {{"Location", "/loop"}}, .body = "again"});
  // One moment for the stop with the number of requests that must have been sent by then.
  struct Case {
    const char* name;
    int stop_after;  // requests sent before the stop is asked for; -1: never
    std::size_t requests;
    const char* code;  // null: cut short, no result
  };
  // The first row uses up the default profile's bound of 30 requests. With 0 the token says stop
  // from the first time it is asked, and one request is still sent. With 3 it says so once the
  // third request is recorded, which prevents the fourth.
  const Case cases[] = {
      {"no stop: the bound ends the loop", -1, 30, http::CODE_TOO_MANY_REDIRECTS},
      {"stop from the start: only the first request", 0, 1, nullptr},
      {"stop after three requests", 3, 3, nullptr},
  };
  const HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target.clear_requests();
    // The token asks this function whenever the check asks the token. The moment of the stop is
    // tied to the requests the target has recorded and not to time, so the counts come out the
    // same on a slow machine.
    const StopToken stop([&] {
      return c.stop_after >= 0 && target.count("/loop") >= static_cast<std::size_t>(c.stop_after);
    });
    const CheckOutcome outcome =
        check.perform_single_check(endpoint_record(target.url("/loop")), http_profile(), stop);
    EXPECT_EQ(target.count("/loop"), c.requests);
    // A chain that was stopped says nothing about the site: the outcome holds CutShort in place of
    // a result, and there is no record to read.
    if (c.code == nullptr) {
      EXPECT_TRUE(std::holds_alternative<CutShort>(outcome));
      continue;
    }
    const Value r = test::result_record(outcome);
    EXPECT_EQ(r["res"]["rc"], c.code);
    EXPECT_EQ(r["rc"], 2);
    EXPECT_EQ(r["rc_text"], unexpected(c.code));
  }
}

// Pattern checks in whole probes, where the body first passes through the charset handling and a
// failed search has to become a result instead of an exception.
TEST(HttpCheckTest, ContentChecksOnLiveBodies) {
  HttpTarget target;
  target.script("/empty", {.body = ""});
  // The byte E9 is the accented e in ISO-8859-1, while the pattern for it below is written in
  // UTF-8. The two can match only if the body is converted according to the declared charset
  // before the search.
  target.script("/latin1",
                {.body = "caf\xe9 ouvert", .content_type = "text/html; charset=ISO-8859-1"});
  // The header claims gzip but the body is plain text. The probe does not try to unpack it; a
  // pattern found in the text as sent is the proof.
  target.script("/gzip", {.headers = {{"Content-Encoding", "gzip"}}, .body = "not really gzip"});
  // ccr is the expected content_check_results as JSON text, with "null" where no patterns were
  // run.
  struct Case {
    const char* name;
    const char* path;
    const char* checks;
    int rc;
    std::string text;
    const char* ccr;
  };
  // An empty body is treated in two ways. With negative patterns alone there is nothing to find,
  // so the search is skipped and the check passes. A positive pattern asks for content, so the
  // exception for an empty text is raised and becomes the code, its blanks turned into
  // underscores.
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
    Value r = test::result_record(check.perform_single_check(
        endpoint_record(target.url(c.path)),
        http_profile(std::string(R"({"content_checks": )") + c.checks + "}")));
    EXPECT_EQ(r["rc"], c.rc);
    EXPECT_EQ(r["rc_text"], c.text);
    EXPECT_EQ(r["res"]["content_check_results"], Value::parse(c.ccr));
  }

  // A search that hits its limits fails the check in a bounded time instead of stalling.
  target.script("/aaaa", {.body = std::string(64, 'a') + "!"});
  // The 64 letters can be split into "a" and "aa" in F(65) ways, about 17 trillion, and the final
  // "!" makes each of them fail at the $. A backtracking search without limits would try them in
  // turn and practically never return.
  Value slow = test::result_record(check.perform_single_check(
      endpoint_record(target.url("/aaaa")),
      http_profile(R"J({"content_checks": {"positive": ["^(a|aa)+$"], "negative": []}})J")));
  EXPECT_EQ(slow["rc"], 2);
  // Reading a number as a string would throw, so the type is asserted before the text is taken.
  ASSERT_TRUE(slow["res"]["rc"].is_string());
  EXPECT_TRUE(slow["res"]["rc"].get<std::string>().starts_with("Pattern_search_failed_"))
      << slow["res"]["rc"];

  // An invalid pattern names its failure in one blank-free code.
  Value r = test::result_record(check.perform_single_check(
      endpoint_record(target.url("/healthy")),
      http_profile(R"({"content_checks": {"positive": ["ok"], "negative": ["(unclosed"]}})")));
  EXPECT_EQ(r["rc"], 2);
  ASSERT_TRUE(r["res"]["rc"].is_string());
  // The code is one word without blanks, so it stays a single field wherever a line is split at
  // them; the engine's message behind the prefix is left open.
  const std::string code = r["res"]["rc"].get<std::string>();
  EXPECT_TRUE(code.starts_with("Invalid_pattern_")) << code;
  EXPECT_EQ(code.find(' '), std::string::npos) << code;
  EXPECT_EQ(r["rc_text"], unexpected(code));
  // There are no partial results: the positive pattern "ok" is valid, yet the bad negative one
  // leaves the whole field null.
  EXPECT_TRUE(r["res"]["content_check_results"].is_null());
}

// The thresholds in force are 5 seconds for the warning and 10 for critical, as the expected texts
// show. The stepping clock puts the elapsed time exactly on or beyond them without any waiting.
TEST(HttpCheckTest, TimingAndPrecedence) {
  HttpTarget target;
  struct Case {
    const char* name;
    double elapsed;
    const char* checks;
    int rc;
    const char* text;
  };
  // A time equal to the threshold is still fine: 5.0 passes and 5.5 does not. A failed pattern is
  // reported ahead of the response time even though its status is lower: 11 seconds alone give 2,
  // but with a failed pattern the result is 1.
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
    // The clock is an option of the check, so each case builds a check of its own with its own
    // step.
    HttpCheck check({.clock = std::make_shared<SteppingClock>(c.elapsed)});
    Value r = test::result_record(check.perform_single_check(
        endpoint_record(target.url("/healthy")),
        http_profile(std::string(R"({"content_checks": )") + c.checks + "}")));
    // Exact equality is possible because start and end are consecutive readings of the stepping
    // clock.
    EXPECT_EQ(r["res"]["elapsed_time"], c.elapsed);
    EXPECT_EQ(r["rc"], c.rc);
    EXPECT_EQ(r["rc_text"], c.text);
  }
  // The same with a target that is really slow.
  HttpCheck check;
  // The target waits 300 ms against a warning at 0.1. The text must begin with 0.3, so the probe
  // has to finish in less than 0.4 seconds.
  Value r = test::result_record(check.perform_single_check(
      endpoint_record(target.url("/slow?ms=300")),
      http_profile(
          R"({"alert_thresholds": {"response_time": {"warning": 0.1, "critical": 30}}})")));
  EXPECT_GE(r["res"]["elapsed_time"].get<double>(), 0.3);
  EXPECT_EQ(r["rc"], 1);
  EXPECT_TRUE(r["rc_text"].get<std::string>().starts_with("Response time (0.3"));
  EXPECT_TRUE(
      r["rc_text"].get<std::string>().ends_with("exceeded the warning threshold (0.100000)"));
}

// Raw replies for failures no well-behaved server shows.
void endless_body(int fd, const std::atomic<bool>& stop, std::size_t chunk,
                  std::chrono::milliseconds pause) {
  // Takes in the request first, so that the client has sent it before the reply begins.
  RawTarget::read_request_head(fd, stop);
  // The head gives neither a length nor a chunked coding, so the body lasts until the connection
  // closes. The client cannot know its size beforehand and has to count while reading.
  if (!RawTarget::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
  // One repeated letter, so it does not matter how much of the buffer a single send accepts; the
  // next one may start from the beginning.
  const std::string data(chunk, 'y');
  while (!stop.load()) {
    pollfd p{fd, POLLOUT, 0};
    // Waits at most 20 ms for room to write. When the client stops reading, the loop still comes
    // round to look at the stop flag, so the target can be shut down.
    if (::poll(&p, 1, 20) <= 0) continue;
    // MSG_NOSIGNAL turns a hang-up by the client into an error return; without it SIGPIPE would
    // end the whole test process. EAGAIN only means that the buffer filled up after the poll, so
    // it is tried again, while other errors end the reply.
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
      return;
    // With a pause of 0 the data goes out as fast as the client reads it, to run into the size
    // limit; a pause keeps the amount small, so that the time limit comes first.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// Each way a request can fail is given its own code, and these failures share one shape: status 2,
// a text that names the code, and no content results.
TEST(HttpCheckTest, FailedRequestsBecomeStatusTwo) {
  const auto& certs = test::test_certs();
  HttpTarget plain;
  HttpTarget trusted({.cert_file = certs.server_cert, .key_file = certs.server_key});
  // The two bad certificates fail for different reasons, an unknown authority and a name that does
  // not fit. Both end in CODE_CERTIFICATE.
  HttpTarget untrusted({.cert_file = certs.other_server_cert, .key_file = certs.other_server_key});
  HttpTarget wrong_host({.cert_file = certs.wrong_host_cert, .key_file = certs.wrong_host_key});
  // Reads the request and returns without writing a byte, which the client sees as a connection
  // closed without any reply.
  RawTarget empty(
      [](int fd, const std::atomic<bool>& stop) { RawTarget::read_request_head(fd, stop); });
  RawTarget garbage(RawTarget::reply_with("garbage that is no status line\r\n\r\n"));
  // Announces 100 bytes and sends 5. A status of 200 had already arrived, so only the count of the
  // body tells that something is lost.
  RawTarget truncated(RawTarget::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"));
  // 400 header lines of a little over 1,000 bytes each, more than 400,000 bytes in all. The head
  // is otherwise well formed and the body is two bytes, so its size is the one thing to object to.
  std::string big_head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i)
    big_head += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  RawTarget huge_headers(RawTarget::reply_with(big_head + "Content-Length: 2\r\n\r\nok"));
  // Blocks of 64 KiB without a pause, so that the body limit is reached well before any time
  // limit.
  RawTarget fast_endless([](int fd, const std::atomic<bool>& stop) {
    endless_body(fd, stop, 64 * 1024, std::chrono::milliseconds(0));
  });
  const test::ClosedPort closed;
  const int closed_port = closed.port();
  // One byte above the limit, the smallest size that must be refused. It is served twice: with a
  // length, so the size is announced, and chunked, where it becomes known only while reading.
  const std::string big = std::to_string(http::MAX_BODY_BYTES + 1);

  struct Case {
    std::string name;
    std::string url;
    std::string code;
    // A default, so that the rows which need no change to the profile can leave it out.
    std::string patch = "{}";
  };
  // The ftp and dict URLs name the closed port: an attempt to connect would show as CODE_REFUSED,
  // so their code proves that the scheme was turned down first. The .invalid domain is reserved
  // and does not resolve. A limit of 0 is refused since libcurl would take it as no limit, and
  // "30" as text is not converted.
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
    Value r = test::result_record(
        check.perform_single_check(endpoint_record(c.url), http_profile(c.patch)));
    EXPECT_EQ(r["res"]["rc"], c.code);
    EXPECT_EQ(r["rc"], 2);
    EXPECT_EQ(r["rc_text"], unexpected(c.code));
    EXPECT_TRUE(r["res"]["content_check_results"].is_null());
    // The slow target would take 5 seconds, so staying under 4 shows that its limit of 0.3 cut the
    // request short; the other cases are expected to fail quickly.
    EXPECT_LT(r["res"]["elapsed_time"].get<double>(), 4.0);
  }
  // The trusted one works, and nothing above reached the plain target except its own cases.
  Value r = test::result_record(check.perform_single_check(
      endpoint_record(trusted.url("/healthy", "localhost")), http_profile()));
  EXPECT_EQ(r["rc"], 0);
  // Verification fails during the handshake, before any HTTP is spoken, so neither server may have
  // recorded a request. The same matters for credentials in headers.
  EXPECT_EQ(untrusted.requests().size(), 0u);
  EXPECT_EQ(wrong_host.requests().size(), 0u);
}

// These targets keep sending, so a limit on silence alone would not catch them. The time limit has
// to cover the request as a whole, and the size limits must work while data is still arriving.
TEST(HttpCheckTest, HostileTargetsEndWithinTheTimeLimit) {
  // The reply is 40 bytes long; at one byte a second it would take 40 seconds, against a limit of
  // 1.5.
  RawTarget drip([](int fd, const std::atomic<bool>& stop) {
    RawTarget::read_request_head(fd, stop);
    RawTarget::drip(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", std::chrono::seconds(1),
                    stop);
  });
  // 512 bytes every 20 ms are at most about 25,600 a second, some 38,000 within the limit of 1.5
  // seconds. That is small enough for the time limit to be reached before the one on the body.
  RawTarget trickle([](int fd, const std::atomic<bool>& stop) {
    endless_body(fd, stop, 512, std::chrono::milliseconds(20));
  });
  // The blank line that ends the headers is never sent. The loop ends when the target stops or the
  // client hangs up and send_all fails; the short sleep every 1,000 lines keeps it from running
  // without a break.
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
    // Measured outside the check, so the bound below does not rest on the elapsed_time the check
    // reports about itself.
    auto started = std::chrono::steady_clock::now();
    Value r = test::result_record(check.perform_single_check(
        endpoint_record(c.url), http_profile(R"({"timeouts": {"response": 1.5}})")));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r["rc"], 2);
    EXPECT_EQ(r["res"]["rc"], c.code);
    // Twice the limit of 1.5 seconds, which leaves room for a loaded machine and is still far from
    // the 40 seconds of the dripped reply.
    EXPECT_LT(took, 3.0);
  }
}

// Where the trusted authorities come from, in order of weight: the check's option, then
// SSL_CERT_FILE, then the system's bundle. The same target is probed throughout, and only the
// source changes.
TEST(HttpCheckTest, TrustStoreFromOptionsOrEnvironment) {
  const auto& certs = test::test_certs();
  HttpTarget tls({.cert_file = certs.server_cert, .key_file = certs.server_key});
  // The probe uses the numeric address, so the test certificate has to be valid for it as well as
  // for localhost, which other tests use.
  const Value request = endpoint_record(tls.url("/healthy", "127.0.0.1"));

  // Puts the variables back when the test ends, also when it ends early. The environment belongs
  // to the process, and tests that run afterwards would otherwise inherit the changes.
  struct SavedEnv {
    const char* name;
    // An empty optional means the variable was not set, which is different from being set to an
    // empty text; the destructor removes it in the first case and restores it in the second. The
    // value is copied because a later setenv may invalidate the pointer getenv returned.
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
  // A new check is built for each step, so the result holds whether the environment is read at
  // construction or at the probe.
  EXPECT_EQ(
      test::result_record(HttpCheck().perform_single_check(request, http_profile()))["res"]["rc"],
      http::CODE_CERTIFICATE);
  // SSL_CERT_FILE names the bundle, as it does for OpenSSL.
  ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  EXPECT_EQ(test::result_record(HttpCheck().perform_single_check(request, http_profile()))["rc"],
            0);
  // The option wins over the environment and trusts that bundle alone.
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  // The environment now names a bundle without the test authority, so success can only come from
  // the option.
  EXPECT_EQ(test::result_record(HttpCheck({.ca_file = certs.ca_cert})
                                    .perform_single_check(request, http_profile()))["rc"],
            0);
  // The option names the wrong authority here, and the probe fails. Together with the step before,
  // this shows that the result follows the option's bundle.
  EXPECT_EQ(test::result_record(HttpCheck({.ca_file = certs.other_ca_cert})
                                    .perform_single_check(request, http_profile()))["res"]["rc"],
            http::CODE_CERTIFICATE);
}

// ---------------------------------------------------------------- opt-in readings

const std::vector<std::string> PROBE_KEYS = {
    "url", "start", "end", "rc", "content_check_results", "elapsed_time"};

// Puts the opt-in keys behind the usual ones, which is where certificate and phase readings are
// written. json_check_results stands before elapsed_time instead, so its test spells out the whole
// list.
std::vector<std::string> probe_keys_and(const std::vector<std::string>& more) {
  std::vector<std::string> keys = PROBE_KEYS;
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

// Fewer days left are worse, so these thresholds work the opposite way from the response time:
// critical is the smaller number, 7, and the warning the larger, 30.
TEST(HttpCheckTest, CertificateExpiryOfTheFirstRequestsHost) {
  // An hour beyond the whole days, so that the days rounded down are exactly these. The targets
  // send the CA (30 days) after the leaf: only the leaf counts.
  auto expiring = [](int days) {
    // Two days become 49 hours. With exactly 48, the moment that passes before the probe would
    // leave a little less than two days, and the text would say 1.
    return test::server_cert_expiring_in(std::chrono::hours(24 * days + 1));
  };
  // One certificate for each outcome: 2 days lie below the critical 7, 20 between 7 and the
  // warning at 30, and 200 beyond both.
  const test::ExpiringCert c2 = expiring(2), c20 = expiring(20), c200 = expiring(200);
  HttpTarget t2({.cert_file = c2.cert, .key_file = c2.key});
  HttpTarget t20({.cert_file = c20.cert, .key_file = c20.key});
  HttpTarget t200({.cert_file = c200.cert, .key_file = c200.key});
  HttpTarget plain;
  // Asking for the threshold is what switches the reading on. Without certificate_expiry in the
  // profile the field is not written at all.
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
  // Builds the expected text from the whole number of days and the certificate's own end date, so
  // the test does not depend on the day it is run.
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
    Value r = test::result_record(check.perform_single_check(
        endpoint_record(c.target.url("/healthy")), http_profile(with_key)));
    EXPECT_EQ(r["rc"], c.want_rc);
    EXPECT_EQ(r["rc_text"], c.want_text);
    const Value& res = r["res"];
    EXPECT_EQ(res["rc"], 200);
    EXPECT_EQ(keys_of(res), probe_keys_and({"certificate_expiry_days"}));
    ASSERT_TRUE(res["certificate_expiry_days"].is_number_float());
    // The field keeps the fraction that the text drops: 49 hours are 2.0417 days. The tolerance of
    // 0.01 days is about 14 minutes, enough for the time between making the certificate and
    // probing.
    EXPECT_NEAR(res["certificate_expiry_days"].get<double>(), c.days + 1.0 / 24, 0.01);

    // Without the key the result is the one of before, whatever the certificate.
    r = test::result_record(
        check.perform_single_check(endpoint_record(c.target.url("/healthy")), http_profile()));
    // Even the certificate with 2 days left gives status 0 when the profile does not ask about it.
    EXPECT_EQ(r["rc"], 0);
    EXPECT_EQ(r["rc_text"], "The site is responding normally");
    EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
  }

  // An endpoint record may bring the key, like any threshold.
  Value rec = endpoint_record(t2.url("/healthy"));
  // Copies the whole thresholds object, response_time included, so the endpoint record is complete
  // in itself, whatever the profile says.
  rec["alert_thresholds"] = http_profile(with_key)["alert_thresholds"];
  EXPECT_EQ(test::result_record(check.perform_single_check(rec, http_profile()))["rc"], 2);

  // The first request's certificate counts, wherever the chain goes; a plain first request
  // reads none, and the line keeps its fields of before.
  t2.clear_requests();
  // Two chains in opposite directions over the same pair of targets. The certificate with 2 days
  // left comes first in one and last in the other, so the results differ only if the first request
  // decides.
  t2.script("/to-plain", {.status = 302, .headers = {{"Location", plain.url("/healthy")}}});
  plain.script("/to-tls", {.status = 302, .headers = {{"Location", t2.url("/healthy")}}});
  Value r = test::result_record(
      check.perform_single_check(endpoint_record(t2.url("/to-plain")), http_profile(with_key)));
  EXPECT_EQ(r["rc"], 2);
  EXPECT_EQ(r["rc_text"], expires(2, c2));
  // Shows that the chain did go on to the plain target, and that the certificate reported is not
  // simply that of the only request made.
  EXPECT_EQ(plain.count("/healthy"), 1u);
  r = test::result_record(
      check.perform_single_check(endpoint_record(plain.url("/to-tls")), http_profile(with_key)));
  // This chain ends at the certificate with 2 days left and still gives 0, without the extra
  // field: a later hop's certificate is not read.
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
  EXPECT_EQ(t2.count("/healthy"), 1u);
  r = test::result_record(
      check.perform_single_check(endpoint_record(plain.url("/healthy")), http_profile(with_key)));
  EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
}

TEST(HttpCheckTest, PhaseTimingsOfTheFinalRequestWhenAsked) {
  using namespace std::chrono_literals;
  const auto& certs = test::test_certs();
  HttpTarget plain;
  HttpTarget tls({.cert_file = certs.server_cert, .key_file = certs.server_key});
  // Both targets hold the reply back for 300 ms, which gives the time to the first byte a known
  // lower bound.
  for (HttpTarget* t : {&plain, &tls}) t->script("/late", {.body = "late", .delay = 300ms});
  // The two redirects mirror each other: a quick one leading to the late page, and a late one
  // leading to a quick page. Which of the two delays appears in the first byte tells which request
  // was timed.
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
  // The last row is not marked fresh: its second request goes to the same host and can use the
  // connection of the first, so there may be no connect phase to compare.
  const Case cases[] = {
      {"http", plain.url("/late"), false, true},
      {"https", tls.url("/late"), true, true},
      {"the final request of a chain", plain.url("/to-late"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r =
        test::result_record(timed.perform_single_check(endpoint_record(c.url), http_profile()));
    ASSERT_EQ(r["rc"], 0) << r["rc_text"];
    const Value& res = r["res"];
    EXPECT_EQ(keys_of(res), probe_keys_and(phases));
    // The phases are written as floating-point numbers even when they are 0, so a reader meets one
    // type in either case.
    for (const auto& p : phases) EXPECT_TRUE(res[p].is_number_float()) << p;
    const double first_byte = seconds(res, "first_byte_time");
    EXPECT_GE(first_byte, 0.3);
    EXPECT_LT(first_byte, 5.0);
    EXPECT_LE(first_byte, seconds(res, "elapsed_time"));
    // The times are not lengths of phases but offsets from the start of the request, as libcurl
    // reports them. They can therefore be compared in order: name resolved, connected, TLS ready,
    // first byte.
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
      // Plain HTTP has no handshake; the field is 0 and is not left out.
      EXPECT_EQ(seconds(res, "tls_time"), 0.0);
    }
  }

  // Only the final request is timed: the late first hop is not in its first byte.
  Value r = test::result_record(
      timed.perform_single_check(endpoint_record(plain.url("/late-redirect")), http_profile()));
  ASSERT_EQ(r["res"]["rc"], 200);
  // The elapsed time covers the whole chain, the 300 ms of the first hop included. The first byte
  // belongs to the second request alone, so the two must lie at least 0.3 seconds apart.
  EXPECT_GE(seconds(r["res"], "elapsed_time"), 0.3);
  EXPECT_LE(seconds(r["res"], "first_byte_time"), seconds(r["res"], "elapsed_time") - 0.3);
  // No request sent: every phase 0.
  r = test::result_record(
      timed.perform_single_check(endpoint_record(plain.url("/late")),
                                 http_profile(R"({"redirect_handling": {"max_redirects": 0}})")));
  // Exactly 0, since nothing was measured; the keys are present even though the probe failed
  // before its first request.
  for (const auto& p : phases) EXPECT_EQ(r["res"][p], 0.0) << p;
  // A failed request keeps what it timed.
  const test::ClosedPort closed;
  r = test::result_record(timed.perform_single_check(
      endpoint_record("http://127.0.0.1:" + std::to_string(closed.port()) + "/"), http_profile()));
  EXPECT_EQ(r["res"]["rc"], http::CODE_REFUSED);
  EXPECT_EQ(keys_of(r["res"]), probe_keys_and(phases));
  // No reply came back, so this phase never happened and stays 0. The failure code and the timings
  // stand side by side in the record.
  EXPECT_EQ(r["res"]["first_byte_time"], 0.0);

  // Off by default: the probe record of before.
  r = test::result_record(
      trusting_check().perform_single_check(endpoint_record(plain.url("/late")), http_profile()));
  EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
}

// The check is const and shared: eight threads run ten probes each on it at the same time, with a
// redirect and a content pattern in each, so that the parts a probe goes through are all used at
// once.
TEST(HttpCheckTest, OneInstanceServesManyThreads) {
  HttpTarget target;
  target.script("/moved", {.status = 302, .headers = {{"Location", "/healthy"}}});
  const HttpCheck check;
  std::vector<std::future<int>> runs;
  for (int t = 0; t < 8; ++t) {
    // Captures by reference, which is sound because runs is declared after the target and the
    // check: it is destroyed first, and a future from std::async waits for its thread before it
    // goes. Bad results are counted and returned, so the main thread reports them.
    runs.push_back(std::async(std::launch::async, [&] {
      int bad = 0;
      for (int i = 0; i < 10; ++i) {
        Value r = test::result_record(check.perform_single_check(
            endpoint_record(target.url("/moved")),
            http_profile(R"({"content_checks": {"positive": ["healthy"], "negative": []}})")));
        bad += r["rc"] == 0 ? 0 : 1;
      }
      return bad;
    }));
  }
  for (auto& f : runs) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
  }
  // 8 threads times 10 probes, each arriving at /healthy once after its redirect. A lost or
  // repeated request would change the number.
  EXPECT_EQ(target.count("/healthy"), 80u);
}

// What problems() names, the probe meets: it raises or fails, and a record without problems
// passes.
TEST(HttpCheckTest, TheProbeMeetsWhatTheReviewNames) {
  test::HttpTarget target;
  const HttpCheck check;
  struct Case {
    const char* label;
    std::string url;
    std::string profile_patch;
    int rc;
    // Compared as JSON text, since the field may be a number or a string: 200 is written bare,
    // while a failure code keeps its quotes, hence the escaped ones below.
    std::string res_rc;  // the probe record's rc, as text
  };
  // The pattern "(" is one character long, and the error is found at offset 1, at its end, where
  // the closing parenthesis was still expected. The code is the engine's message with underscores
  // for blanks.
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
    // The agreement goes both ways: a record with problems must fail, and one without must pass,
    // so neither a false alarm nor an overlooked problem gets through.
    EXPECT_EQ(check.problems(record, profile).empty(), c.rc == 0);
    const Value result = test::result_record(check.perform_single_check(record, profile));
    EXPECT_EQ(result["rc"], c.rc);
    EXPECT_EQ(result["res"]["rc"].dump(), c.res_rc);
  }
  // The bracket of the IPv6 address is never closed. Unlike the failures in the table, this one is
  // raised as an exception and gives no result.
  const Value unparsable = test::http_endpoint_record("http://[::1/");
  EXPECT_FALSE(check.problems(unparsable, test::http_profile()).empty());
  EXPECT_THROW(check.perform_single_check(unparsable, test::http_profile()), InvalidArgument);
  const Value no_url = Value{{"check_profile", "http-test"}};
  // A record without a URL is not just faulty, it is marked as refused; the probe meets it with
  // the same exception type as the unparsable URL.
  EXPECT_TRUE(check.problems(no_url, test::http_profile()).refused);
  EXPECT_THROW(check.perform_single_check(no_url, test::http_profile()), InvalidArgument);
}

// ---------------------------------------------------------------- request options

// The header a request carried, "" when it had none (the target keeps names in lower case).
std::string header_of(const test::RecordedRequest& r, const std::string& name) {
  // An absent header and an empty one both come back as "". Where that difference matters, the
  // tests count the name in the headers instead.
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// What is checked is what the server received, so headers that libcurl adds or leaves out by
// itself are covered along with those the profile asks for.
TEST(HttpCheckTest, MethodHeadersAndBodyAsTheTargetSawThem) {
  HttpTarget target;
  // Only the headers listed in a row are compared; an empty list makes no statement about them.
  struct Case {
    const char* name;
    std::string patch;  // the profile's options
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // as seen; "" for none
  };
  // The JSON body is 8 bytes long, which is the length expected. libcurl by itself can add an
  // Expect header, and a form type for a POST body; the rows pin that neither is sent. A POST
  // without a body states a length of 0, a DELETE states none, and a body given for HEAD is
  // dropped.
  const Case cases[] = {
      {"no options: a GET without a body",
       "{}",
       "GET",
       "",
       {{"content-length", ""}, {"content-type", ""}, {"user-agent", "zelkord/0.1"}}},
      {"GET named", R"({"method": "GET"})", "GET", "", {{"content-length", ""}}},
      {"POST with a body and its type",
       R"({"method": "POST", "body": "{\"q\": 1}",
           "headers": {"Content-Type": "application/json"}})",
       "POST",
       R"({"q": 1})",
       {{"content-type", "application/json"}, {"content-length", "8"}, {"expect", ""}}},
      {"POST without a body states its length",
       R"({"method": "POST"})",
       "POST",
       "",
       {{"content-length", "0"}, {"content-type", ""}}},
      {"a body goes without a type unless one is given",
       R"({"method": "PUT", "body": "a=b"})",
       "PUT",
       "a=b",
       {{"content-type", ""}, {"content-length", "3"}}},
      {"PATCH", R"({"method": "PATCH", "body": "x"})", "PATCH", "x", {}},
      {"DELETE with a body", R"({"method": "DELETE", "body": "gone"})", "DELETE", "gone", {}},
      {"DELETE without one", R"({"method": "DELETE"})", "DELETE", "", {{"content-length", ""}}},
      {"OPTIONS", R"({"method": "OPTIONS"})", "OPTIONS", "", {}},
      {"HEAD is never given a body",
       R"({"method": "HEAD", "body": "ignored"})",
       "HEAD",
       "",
       {{"content-length", ""}}},
      {"headers as written, the user agent replaced",
       R"({"headers": {"X-Probe": "a b: c", "User-Agent": "probe/2",
                       "Accept": "application/json"}})",
       "GET",
       "",
       {{"x-probe", "a b: c"}, {"user-agent", "probe/2"}, {"accept", "application/json"}}},
  };
  const HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target.clear_requests();
    const Value r = test::result_record(
        check.perform_single_check(endpoint_record(target.url("/healthy")), http_profile(c.patch)));
    EXPECT_EQ(r["rc"], 0) << r["rc_text"];
    const auto seen = target.requests();
    // Exactly one request: the options must not cause a second attempt, and seen[0] below needs an
    // element to read.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(header_of(seen[0], name), value) << name;
    }
    // header_of cannot tell a missing header from an empty one, so for HEAD the absence itself is
    // checked.
    if (c.method == "HEAD") EXPECT_EQ(seen[0].headers.count("content-length"), 0u);
  }
}

// Browsers' rules: after 301 and 302 a POST becomes a GET without body, after 303 any method but
// GET and HEAD does; 307 and 308 keep the method and the body.
TEST(HttpCheckTest, RedirectsChangeTheMethodAsBrowsersDo) {
  HttpTarget target;
  // A page with a body of its own, so the second request of a followed chain ends in a normal
  // success.
  target.script("/landed", {.body = "landed"});
  struct Case {
    int code;
    const char* method;
    std::string next_method;
    std::string next_body;
    std::string next_type;  // the Content-Type of the second request
  };
  // A PUT keeps its method and body after a 301, because that code and 302 rewrite POST alone;
  // after a 303 the same PUT becomes a GET. 307 and 308 repeat the request as it was.
  const Case cases[] = {
      {301, "POST", "GET", "", ""},
      {302, "POST", "GET", "", ""},
      {303, "POST", "GET", "", ""},
      {307, "POST", "POST", "payload", "text/plain"},
      {308, "POST", "POST", "payload", "text/plain"},
      {301, "PUT", "PUT", "payload", "text/plain"},
      {303, "PUT", "GET", "", ""},
      {303, "DELETE", "GET", "", ""},
      {307, "PATCH", "PATCH", "payload", "text/plain"},
  };
  const HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " then " + std::to_string(c.code));
    // One path per code. Cases with the same code script it again with the same reply, so their
    // order is of no importance.
    const std::string path = "/r" + std::to_string(c.code);
    target.script(path, {.status = c.code, .headers = {{"Location", "/landed"}}});
    target.clear_requests();
    const Value r = test::result_record(check.perform_single_check(
        endpoint_record(target.url(path)),
        http_profile(std::string(R"({"method": ")") + c.method + R"(", "body": "payload",
                     "headers": {"Content-Type": "text/plain", "X-Kept": "1"}})")));
    EXPECT_EQ(r["rc"], 0) << r["rc_text"];
    const auto seen = target.requests();
    // Both requests are read below, so a chain that was not followed has to stop the test here.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, "payload");
    EXPECT_EQ(seen[1].path, "/landed");
    EXPECT_EQ(seen[1].method, c.next_method);
    EXPECT_EQ(seen[1].body, c.next_body);
    // The type describes the body and goes when the body goes. X-Kept, which has nothing to do
    // with it, must survive in both situations.
    EXPECT_EQ(header_of(seen[1], "content-type"), c.next_type);
    EXPECT_EQ(header_of(seen[1], "x-kept"), "1");
  }
  // A GET chain ends at 303 as it always has, and so does HEAD.
  target.script("/see-other", {.status = 303, .headers = {{"Location", "/landed"}}});
  // Here the method needs no change, and the 303 itself is the result, with a single request sent.
  // Compare the rows for PUT and DELETE above, which go on to /landed.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    target.clear_requests();
    const Value r = test::result_record(check.perform_single_check(
        endpoint_record(target.url("/see-other")),
        http_profile(std::string(R"({"method": ")") + method + R"("})")));
    EXPECT_EQ(r["res"]["rc"], 303);
    EXPECT_EQ(target.requests().size(), 1u);
  }
}

// A credential of the profile's goes to the endpoint's origin alone, wherever a redirect points.
TEST(HttpCheckTest, SecretHeadersGoOnlyToTheEndpointsOrigin) {
  // Both targets run on the same address and differ in their port. A comparison of host names
  // alone would take them for one site, so the test shows that the port belongs to the origin.
  HttpTarget site, elsewhere;
  elsewhere.script("/landed", {.body = "landed"});
  site.script("/away", {.status = 302, .headers = {{"Location", elsewhere.url("/landed")}}});
  site.script("/home", {.status = 302, .headers = {{"Location", site.url("/healthy")}}});
  // Authorization and Cookie are treated as secret without being listed; X-Api-Key is so because
  // redact_headers names it. Names are compared ignoring case, as the lower-case cookie and
  // x-api-key show. X-Trace is an ordinary header and may travel.
  const Value profile = http_profile(R"({
      "headers": {"Authorization": "Bearer s3cret", "cookie": "sid=s3cret", "X-Api-Key": "s3cret",
                  "X-Trace": "t-1"},
      "redact_headers": ["x-api-key"]})");
  const HttpCheck check;
  const Value away =
      test::result_record(check.perform_single_check(endpoint_record(site.url("/away")), profile));
  EXPECT_EQ(away["rc"], 0) << away["rc_text"];
  // One request at each target: the redirect was followed, so a header absent from the second was
  // held back and not simply never due.
  ASSERT_EQ(site.requests().size(), 1u);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  const auto first = site.requests()[0], second = elsewhere.requests()[0];
  EXPECT_EQ(header_of(first, "authorization"), "Bearer s3cret");
  EXPECT_EQ(header_of(first, "cookie"), "sid=s3cret");
  EXPECT_EQ(header_of(first, "x-api-key"), "s3cret");
  // Counts the names instead of comparing values, because a header sent with an empty value would
  // pass as "" although it should not be there at all.
  for (const char* secret : {"authorization", "cookie", "x-api-key"}) {
    EXPECT_EQ(second.headers.count(secret), 0u) << secret;
  }
  EXPECT_EQ(header_of(second, "x-trace"), "t-1");

  site.clear_requests();
  (void)check.perform_single_check(endpoint_record(site.url("/home")), profile);
  const auto seen = site.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The redirect to an absolute URL on the same origin keeps the credentials, so a site that
  // redirects within itself can still be probed with them.
  EXPECT_EQ(header_of(seen[1], "authorization"), "Bearer s3cret");
  EXPECT_EQ(header_of(seen[1], "x-api-key"), "s3cret");
}

// The request's record form (the state record's req, zelkorctl check's JSON) never carries the
// value of a secret header; the target was sent every one.
TEST(HttpCheckTest, SecretHeaderValuesAreWrittenRedacted) {
  HttpTarget target;
  // The names are written in different cases on purpose, COOKIE in the headers and X-API-KEY in
  // the list, since masking must not depend on the spelling. X-Trace is the control value that has
  // to stay readable.
  const Value profile = http_profile(R"({
      "headers": {"Authorization": "Basic czNjcmV0", "COOKIE": "sid=c00kie",
                  "Proxy-Authorization": "Basic cHJveHk=", "X-Api-Key": "k3y", "X-Other": "0th3r",
                  "X-Trace": "t-1"},
      "redact_headers": ["X-API-KEY"]})");
  Value endpoint = endpoint_record(target.url("/healthy"));
  // The endpoint record's own list adds to the profile's: X-Api-Key stays hidden.
  endpoint["redact_headers"] = Value::parse(R"(["x-other"])");
  // The outcome is kept in a variable because result below is a reference into it. std::get throws
  // if the probe was cut short, which would fail the test at once.
  const CheckOutcome outcome = HttpCheck().perform_single_check(endpoint, profile);
  const auto& result = std::get<CheckResult>(outcome);
  EXPECT_EQ(result.rc, 0) << result.rc_text;
  // The names keep their spelling and their place; only the values are replaced, so a reader can
  // still see which headers were sent.
  EXPECT_EQ(result.request["headers"], Value::parse(R"({
      "Authorization": "***", "COOKIE": "***", "Proxy-Authorization": "***", "X-Api-Key": "***",
      "X-Other": "***", "X-Trace": "t-1"})"));
  // Searches the whole written result, not just the headers, so that a value copied into another
  // field would be found as well.
  const std::string written = result.to_value().dump();
  for (const char* secret : {"czNjcmV0", "c00kie", "cHJveHk=", "k3y", "0th3r"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  // The reported list is the endpoint's, which replaces the profile's in req. X-Api-Key is masked
  // all the same, so the masking must use both lists and cannot be derived again from req alone.
  EXPECT_EQ(result.request["redact_headers"], Value::parse(R"(["x-other"])"));
  const auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The masking belongs to the record. The target must receive the real values, or the probe would
  // test the site with useless credentials.
  EXPECT_EQ(header_of(seen[0], "authorization"), "Basic czNjcmV0");
  EXPECT_EQ(header_of(seen[0], "x-api-key"), "k3y");
  EXPECT_EQ(header_of(seen[0], "x-other"), "0th3r");
  // A result that is not OK is written the same way.
  const test::ClosedPort closed;
  const Value failed = test::result_record(HttpCheck().perform_single_check(
      endpoint_record("http://127.0.0.1:" + std::to_string(closed.port()) + "/"), profile));
  // The failed path writes the request too, and it masks by the same rules: the listed header is
  // hidden, and the ordinary one is not.
  EXPECT_EQ(failed["rc"], 2);
  EXPECT_EQ(failed["req"]["headers"]["X-Api-Key"], "***");
  EXPECT_EQ(failed["req"]["headers"]["X-Trace"], "t-1");
}

// An unusable option fails the check before anything is sent, with a text that names the key
// or the header and never quotes a header's value.
TEST(HttpCheckTest, UnusableOptionsRaiseBeforeAnyRequest) {
  HttpTarget target;
  struct Case {
    const char* patch;
    std::string raised;
  };
  // The rows with a header value in them expect a message that gives the name and the fault but
  // not the value. A line break in a value is refused because it would start a new header line.
  // The pointer "status" lacks its leading slash, and the message states the rule it breaks.
  const Case cases[] = {
      {R"({"method": "FETCH"})",
       "method \"FETCH\" is not one of GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
      {R"({"headers": {"X-Token": "s3cret\r\nX-Injected: 1"}})",
       "headers/X-Token has a control character in its value"},
      {R"({"headers": {"Bad Name": "s3cret"}})",
       "headers: \"Bad Name\" is not a valid header name"},
      {R"({"headers": {"Authorization": 5}})", "headers/Authorization must be text"},
      {R"({"body": {"a": 1}})", "body must be text"},
      {R"({"tls": {"verify": "no"}})", "tls/verify must be true or false"},
      {R"({"tls": {"ca_file": "/nonexistent/ca.pem"}})",
       "tls/ca_file \"/nonexistent/ca.pem\" cannot be read: No such file or directory"},
      {R"({"redact_headers": "X-Token"})", "redact_headers must be a list of header names"},
      {R"({"json_checks": [{"pointer": "status", "equals": "ok"}]})",
       "json_checks[0]/pointer \"status\" is not a JSON pointer (it is empty or starts with \"/\", "
       "and each \"~\" is followed by 0 or 1)"},
  };
  const HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    try {
      check.perform_single_check(endpoint_record(target.url("/healthy")), http_profile(c.patch));
      // Does not end the test: the check for requests below still runs for this row, and so do the
      // remaining rows.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.raised);
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
    // The target's record is never cleared in this loop, because no row may send anything; a
    // request from an earlier row would show up here too.
    EXPECT_TRUE(target.requests().empty());
  }
}

// tls/ca_file replaces the check's trust store for one request and does not add to it. Each
// direction is tested with a file that holds the right authority and one that does not.
TEST(HttpCheckTest, APrivateAuthorityFromTlsCaFile) {
  const auto& certs = test::test_certs();
  HttpTarget tls({.cert_file = certs.server_cert, .key_file = certs.server_key});
  const Value request = endpoint_record(tls.url("/healthy"));
  // dump() writes the path as a quoted JSON string with the escapes it needs, so it can be set
  // into the patch whatever characters it contains.
  auto ca = [](const std::string& file) {
    return http_profile(R"({"tls": {"ca_file": )" + Value(file).dump() + "}}");
  };
  // The check's own trust store knows the other authority only: the request's file replaces it.
  const HttpCheck check({.ca_file = certs.other_ca_cert});
  // The starting point: with the check's own store the site is not trusted, so the success that
  // follows is due to the file.
  EXPECT_EQ(test::result_record(check.perform_single_check(request, http_profile()))["res"]["rc"],
            http::CODE_CERTIFICATE);
  Value r = test::result_record(check.perform_single_check(request, ca(certs.ca_cert)));
  EXPECT_EQ(r["rc"], 0) << r["rc_text"];
  // And the other way round: a file that does not hold the site's authority is trusted alone.
  r = test::result_record(trusting_check().perform_single_check(request, ca(certs.other_ca_cert)));
  // The check's own store would accept this site, but the request's file does not hold its
  // authority. If the two were merged, the probe would pass.
  EXPECT_EQ(r["res"]["rc"], http::CODE_CERTIFICATE);
  // An endpoint record may bring its own.
  Value own = request;
  // The same option, brought by the endpoint record instead of the profile.
  own["tls"] = {{"ca_file", certs.ca_cert}};
  EXPECT_EQ(test::result_record(check.perform_single_check(own, http_profile()))["rc"], 0);
  EXPECT_TRUE(check.problems(own, http_profile()).empty());
}

// One switch covers both parts of the verification, the chain up to a trusted authority and the
// name in the certificate. Each target fails one of them.
TEST(HttpCheckTest, VerifyFalseAcceptsAnyCertificateAndIsAWarning) {
  const auto& certs = test::test_certs();
  HttpTarget untrusted({.cert_file = certs.other_server_cert, .key_file = certs.other_server_key});
  HttpTarget wrong_host({.cert_file = certs.wrong_host_cert, .key_file = certs.wrong_host_key});
  const Value off = http_profile(R"({"tls": {"verify": false}})");
  const Value on = http_profile(R"({"tls": {"verify": true}})");
  const HttpCheck check = trusting_check();
  for (const HttpTarget* t : {&untrusted, &wrong_host}) {
    SCOPED_TRACE(t == &untrusted ? "an untrusted authority" : "another host's certificate");
    const Value request = endpoint_record(t->url("/healthy"));
    // With verification on, the probe has to fail first; otherwise the success with it off would
    // say nothing.
    EXPECT_EQ(test::result_record(check.perform_single_check(request, on))["res"]["rc"],
              http::CODE_CERTIFICATE);
    const Value r = test::result_record(check.perform_single_check(request, off));
    EXPECT_EQ(r["rc"], 0) << r["rc_text"];
    EXPECT_EQ(r["res"]["rc"], 200);
    // problems() keeps faults and warnings apart: empty() speaks of the faults, so the record
    // counts as usable while the warning is still there to be shown. The warning names the host
    // without its port.
    const RecordProblems p = check.problems(request, off);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.warnings, std::vector<std::string>{
                              "tls/verify is false: the certificate of 127.0.0.1 is not verified"});
    EXPECT_TRUE(check.problems(request, on).warnings.empty());
  }
}

TEST(HttpCheckTest, JsonChecksOnLiveBodies) {
  HttpTarget target;
  target.script("/health", {.body = R"({"status": "ok", "checks": {"db": {"up": true}},
                                        "version": "2.4.1", "items": [{"id": 7}]})",
                            .content_type = "application/json"});
  target.script("/degraded", {.body = R"({"status": "degraded", "version": "2.4.1"})",
                              .content_type = "application/json"});
  // The status is as expected, but the text contains "maintenance": a body where the JSON
  // condition holds and a negative pattern fails.
  target.script("/maintenance", {.body = R"({"status": "ok", "note": "maintenance"})",
                                 .content_type = "application/json"});
  // The same conversion as for content patterns: the byte E9 is not valid UTF-8 here, and JSON has
  // to be, so the body must be decoded before it is parsed.
  target.script("/latin1", {.body = "{\"name\": \"caf\xe9\"}",
                            .content_type = "application/json; charset=ISO-8859-1"});
  // A million opening brackets. A parser that calls itself for each level could run out of stack,
  // so the depth has to be limited while reading; the expected text names 512 levels.
  target.script("/deep", {.body = std::string(1'000'000, '['), .content_type = "application/json"});
  target.script(
      "/down",
      {.status = 503, .body = R"({"status": "down"})", .content_type = "application/json"});
  // The delay of 300 ms is above both limits its case sets, 0.1 and 0.2, so the response time
  // alone would already be critical.
  target.script("/slow-degraded",
                {.body = R"({"status": "degraded"})", .delay = std::chrono::milliseconds(300)});
  const char* const STATUS_OK = R"([{"pointer": "/status", "equals": "ok"}])";
  struct Case {
    const char* name;
    const char* path;
    std::string patch;
    int rc;
    std::string text;
    const char* results;  // json_check_results, JSON
  };
  // Conditions go on after a failure: with version present, status wrong and uptime missing the
  // markers are P, F, F, and the text comes from the first F. /items/1/id is absent because the
  // array has one element, at index 0. A failed condition gives 2 and stands before a failed
  // pattern, which gives 1, and before a slow response; an unlisted status code stands before it,
  // yet its marker is still recorded.
  const std::vector<Case> cases = {
      {"every kind holds", "/health",
       R"({"json_checks": [{"pointer": "/status", "equals": "ok"},
                           {"pointer": "/checks/db/up", "equals": true},
                           {"pointer": "/version", "matches": "^2\\."},
                           {"pointer": "/items/0/id", "exists": true},
                           {"pointer": "/error", "exists": false}]})",
       0, "The site is responding normally", R"(["P","P","P","P","P"])"},
      {"equals fails", "/degraded", std::string(R"({"json_checks": )") + STATUS_OK + "}", 2,
       R"(/status is "degraded", expected "ok")", R"(["F"])"},
      {"matches fails", "/degraded",
       R"({"json_checks": [{"pointer": "/version", "matches": "^3"}]})", 2,
       R"(/version is "2.4.1", which does not match "^3")", R"(["F"])"},
      {"exists fails", "/health",
       R"({"json_checks": [{"pointer": "/items/1/id", "exists": true}]})", 2,
       "/items/1/id does not exist", R"(["F"])"},
      {"the first failure is the text", "/degraded",
       R"({"json_checks": [{"pointer": "/version", "exists": true},
                           {"pointer": "/status", "equals": "ok"},
                           {"pointer": "/uptime", "exists": true}]})",
       2, R"(/status is "degraded", expected "ok")", R"(["P","F","F"])"},
      {"a body that is not JSON", "/healthy", std::string(R"({"json_checks": )") + STATUS_OK + "}",
       2,
       "The body is not JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: 'S'",
       "null"},
      {"a million brackets", "/deep", std::string(R"({"json_checks": )") + STATUS_OK + "}", 2,
       "The body nests deeper than 512 levels", "null"},
      {"the declared charset decoded", "/latin1",
       R"({"json_checks": [{"pointer": "/name", "equals": "café"}]})", 0,
       "The site is responding normally", R"(["P"])"},
      {"an empty list runs nothing", "/healthy", R"({"json_checks": []})", 0,
       "The site is responding normally", "null"},
      // Precedence: the code first, then the time, the patterns, the JSON conditions.
      {"an unlisted code stands before the conditions", "/down",
       std::string(R"({"json_checks": )") + STATUS_OK + "}", 2, unexpected("503"), R"(["F"])"},
      {"a failed pattern and a failed condition: the condition", "/degraded",
       std::string(R"({"content_checks": {"positive": [], "negative": ["degraded"]},
                       "json_checks": )") +
           STATUS_OK + "}",
       2, R"(/status is "degraded", expected "ok")", R"(["F"])"},
      {"a failed pattern alone", "/maintenance",
       std::string(R"({"content_checks": {"positive": [], "negative": ["maintenance"]},
                       "json_checks": )") +
           STATUS_OK + "}",
       1, "One or more negative content checks failed", R"(["P"])"},
      {"a slow response and a failed condition: the condition", "/slow-degraded",
       std::string(R"({"alert_thresholds": {"response_time": {"warning": 0.1, "critical": 0.2}},
                       "json_checks": )") +
           STATUS_OK + "}",
       2, R"(/status is "degraded", expected "ok")", R"(["F"])"},
  };
  const HttpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value r = test::result_record(
        check.perform_single_check(endpoint_record(target.url(c.path)), http_profile(c.patch)));
    EXPECT_EQ(r["rc"], c.rc);
    EXPECT_EQ(r["rc_text"], c.text);
    // The field is there whenever the profile has the key, even if it is null because the list was
    // empty or the body could not be read as JSON.
    EXPECT_EQ(keys_of(r["res"]),
              (std::vector<std::string>{"url", "start", "end", "rc", "content_check_results",
                                        "json_check_results", "elapsed_time"}));
    EXPECT_EQ(r["res"]["json_check_results"], Value::parse(c.results));
  }
  // Without the key the record is the one of before.
  const Value r = test::result_record(
      check.perform_single_check(endpoint_record(target.url("/degraded")), http_profile()));
  // The body says "degraded" and the check still passes: without conditions or patterns, the
  // content has no influence on the status.
  EXPECT_EQ(r["rc"], 0);
  EXPECT_EQ(keys_of(r["res"]), PROBE_KEYS);
}

}  // namespace
}  // namespace zelkor
