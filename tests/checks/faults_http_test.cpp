// Hostile HTTP targets beyond the ones in check_http_test.cpp: a TLS server that stalls the
// handshake, a single header line of 1 MiB, a redirect loop between two pages, Location values
// with control characters, a gzip bomb, bodies with invalid UTF-8 and NUL bytes, bodies that
// make patterns backtrack or recurse deeply, and bodies whose text outgrows the body cap. Every
// attempt ends within its time limit; failures are status 2 with an internal error code.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "checks/check_http.h"
#include "checks/http_errors.h"
#include "support/curl_environment.h"
#include "support/http_records.h"
#include "support/http_targets.h"
#include "support/pattern_bait.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::HttpTarget;
using test::RawTarget;
using test::ScriptedReply;

// The shared profile with a short time limit: every hostile target must end within it.
Value http_profile(const std::string& patch = "{}") {
  Value p = test::http_profile(R"({"timeouts": {"response": 1.5}})");
  p.merge_patch(Value::parse(patch));
  return p;
}

Value endpoint_record(const std::string& url) { return test::http_endpoint_record(url); }

std::string redirect_to(std::string_view location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + std::string(location) +
         "\r\nContent-Length: 0\r\n\r\n";
}

struct Timed {
  Value result;
  double seconds;
};

Timed timed_check(const Value& request, const Value& profile) {
  const auto t0 = std::chrono::steady_clock::now();
  Value r = test::result_record(HttpCheck().perform_single_check(request, profile));
  return {std::move(r),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

TEST(HttpFaults, HostileServersFailWithinTheTimeLimit) {
  // Takes the connection and the ClientHello, then says nothing: the handshake never ends.
  RawTarget stalled_tls([](int fd, const std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop.load()) {
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Half a ServerHello record header, then silence.
  RawTarget half_hello([](int fd, const std::atomic<bool>& stop) {
    RawTarget::send_all(fd, std::string("\x16\x03\x03\x00", 4));
    while (!stop.load()) std::this_thread::sleep_for(20ms);
  });
  RawTarget one_huge_line(
      RawTarget::reply_with("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(1 << 20, 'h') +
                            "\r\nContent-Length: 2\r\n\r\nok"));
  std::string many = "HTTP/1.1 200 OK\r\n";
  while (many.size() < (1u << 20)) many += "X-Many-" + std::to_string(many.size()) + ": v\r\n";
  RawTarget one_mib_of_lines(RawTarget::reply_with(many + "Content-Length: 2\r\n\r\nok"));

  struct Case {
    const char* name;
    std::string url;
    std::string code;
  };
  const std::string https_stalled = "https://127.0.0.1:" + std::to_string(stalled_tls.port()) + "/";
  const std::string https_half = "https://127.0.0.1:" + std::to_string(half_hello.port()) + "/";
  const Case cases[] = {
      {"TLS handshake stalled after the ClientHello", https_stalled, http::CODE_TIMED_OUT},
      {"TLS handshake stalled inside the ServerHello", https_half, http::CODE_TIMED_OUT},
      {"one header line of 1 MiB", one_huge_line.url(), http::CODE_HEADERS_TOO_LARGE},
      {"1 MiB of short header lines", one_mib_of_lines.url(), http::CODE_HEADERS_TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Timed t = timed_check(endpoint_record(c.url), http_profile());
    EXPECT_EQ(t.result["rc"], 2);
    EXPECT_EQ(t.result["res"]["rc"], c.code);
    EXPECT_LT(t.seconds, 1.5 + 1.5);
  }
}

TEST(HttpFaults, RedirectLoopsEndAtTheBound) {
  HttpTarget target;
  target.script("/ping", {.status = 302, .headers = {{"Location", "/pong"}}});
  target.script("/pong", {.status = 301, .headers = {{"Location", target.url("/ping")}}});
  target.script("/self", {.status = 307, .headers = {{"Location", target.url("/self")}}});
  struct Case {
    const char* name;
    std::string path;
    int max_redirects;
  };
  const Case cases[] = {
      {"two pages, relative and absolute", "/ping", 30},
      {"a page to itself, absolute", "/self", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target.clear_requests();
    const Timed t = timed_check(endpoint_record(target.url(c.path)),
                                http_profile(R"({"redirect_handling": {"max_redirects": )" +
                                             std::to_string(c.max_redirects) + "}}"));
    EXPECT_EQ(t.result["rc"], 2);
    EXPECT_EQ(t.result["res"]["rc"], http::CODE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(target.requests().size(), static_cast<std::size_t>(c.max_redirects));
  }
}

TEST(HttpFaults, LocationWithControlCharactersIsRefused) {
  struct Case {
    const char* name;
    std::string location;
  };
  const Case cases[] = {
      {"relative with a SOH", std::string("/next\x01page")},
      {"relative with DEL", std::string("/next\x7fpage")},
      {"relative with an ESC sequence", std::string("/\x1b[2Jnext")},
      {"absolute with a control in the host", std::string("http://exa\x02mple.com/")},
      {"absolute with a NUL", std::string("http://127.0.0.1/\0next", 22)},
      {"relative with a lone CR", std::string("/a\rb")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTarget target(RawTarget::reply_with(redirect_to(c.location)));
    const Timed t = timed_check(endpoint_record(target.url("/start")), http_profile());
    EXPECT_EQ(t.result["rc"], 2);
    const Value& code = t.result["res"]["rc"];
    ASSERT_TRUE(code.is_string()) << code.dump();
    // Refused before anything is requested from the target a second time.
    EXPECT_EQ(target.connections(), 1u) << code.dump();
    // The code names an internal failure and carries no byte of the hostile value.
    for (char ch : code.get<std::string>()) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << code.dump();
    }
  }
}

TEST(HttpFaults, ContentCodingIsNeverRequestedNorDecoded) {
  // 64 MiB of zeros compressed to a few dozen KiB.
  test::TempDir dir("zelkor-gzip");
  const std::string bomb_path = dir.file("bomb.gz");
  ASSERT_EQ(test::run_command({"sh", "-c", "head -c 67108864 /dev/zero | gzip -9"}, 60s, bomb_path),
            0);
  const std::string bomb = test::read_file(bomb_path);
  ASSERT_GT(bomb.size(), 1000u);
  ASSERT_LT(bomb.size(), 1u << 20);

  HttpTarget target;
  target.script("/bomb", {.headers = {{"Content-Encoding", "gzip"}},
                          .body = bomb,
                          .content_type = "application/octet-stream"});
  const Timed t = timed_check(
      endpoint_record(target.url("/bomb")),
      http_profile(
          R"({"content_checks": {"positive": ["^\\x1f\\x{fffd}\\x08"], "negative": []}})"));
  // The compressed bytes are the body: the check sees the gzip magic, never the zeros.
  EXPECT_EQ(t.result["rc"], 0) << t.result.dump();
  EXPECT_EQ(t.result["res"]["rc"], 200);
  EXPECT_EQ(t.result["res"]["content_check_results"],
            (Value{{"positive", {"P"}}, {"negative", Value::array()}}));
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_FALSE(target.requests()[0].headers.contains("accept-encoding"));
  EXPECT_FALSE(target.requests()[0].headers.contains("te"));
}

TEST(HttpFaults, InvalidUtf8AndNulBytesInTheBody) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    Value checks;
    Value markers;
    int rc;
  };
  const std::string nul_inside("before\0after-the-nul", 20);
  const std::string broken_utf8 = "ok \xff\xfe\xc3 tail \xed\xa0\x80 end";
  const std::vector<Case> cases = {
      {"a NUL does not cut the text",
       nul_inside,
       "text/plain",
       {{"positive", {"after-the-nul", "before"}}, {"negative", Value::array()}},
       {{"positive", {"P", "P"}}, {"negative", Value::array()}},
       0},
      {"a NUL is matched as itself",
       nul_inside,
       "text/plain",
       {{"positive", Value::array()}, {"negative", {"\\x00"}}},
       {{"positive", Value::array()}, {"negative", {"F"}}},
       1},
      {"bytes that are not UTF-8 around good text",
       broken_utf8,
       "text/html; charset=utf-8",
       {{"positive", {"tail", "end$"}}, {"negative", {"\\xff"}}},
       {{"positive", {"P", "P"}}, {"negative", {"P"}}},
       0},
      {"a body of NUL bytes only",
       std::string(4096, '\0'),
       "application/octet-stream",
       {{"positive", {"^\\x00+$"}}, {"negative", Value::array()}},
       {{"positive", {"P"}}, {"negative", Value::array()}},
       0},
  };
  HttpTarget target;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target.script("/body", {.body = c.body, .content_type = c.content_type});
    Value profile = http_profile();
    profile["content_checks"] = c.checks;
    const Timed t = timed_check(endpoint_record(target.url("/body")), profile);
    EXPECT_EQ(t.result["res"]["rc"], 200);
    EXPECT_EQ(t.result["res"]["content_check_results"], c.markers);
    EXPECT_EQ(t.result["rc"], c.rc);
    // The check result is always valid JSON text, whatever the body held.
    EXPECT_NO_THROW(t.result.dump());
  }
}

TEST(HttpFaults, BacktrackingPatternsEndWithinTheTimeLimit) {
  // Unbounded, the hostile pattern took tens of seconds over these 16 KiB, and the check said OK.
  HttpTarget target;
  target.script("/bait", {.body = test::backtracking_bait(16 * 1024)});
  const std::string hostile = test::BACKTRACKING_PATTERN;
  const Value timed_out = "Pattern_search_failed_time_limit_reached";
  struct Case {
    const char* name;
    Value checks;
    int rc;
    Value probe_rc;
    Value markers;
  };
  const std::vector<Case> cases = {
      {"positive", {{"positive", {hostile}}, {"negative", Value::array()}}, 2, timed_out, nullptr},
      {"negative after a benign one",
       {{"positive", Value::array()}, {"negative", {"nowhere", hostile}}},
       2,
       timed_out,
       nullptr},
      {"benign patterns over the same body",
       {{"positive", {"a{21}\\.", "\\.$"}}, {"negative", {"maintenance"}}},
       0,
       200,
       {{"positive", {"P", "P"}}, {"negative", {"P"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value profile = http_profile(R"({"timeouts": {"response": 2}})");
    profile["content_checks"] = c.checks;
    const Timed t = timed_check(endpoint_record(target.url("/bait")), profile);
    EXPECT_EQ(t.result["rc"], c.rc);
    EXPECT_EQ(t.result["res"]["rc"], c.probe_rc);
    EXPECT_EQ(t.result["res"]["content_check_results"], c.markers);
    EXPECT_LT(t.seconds, 10.0);
  }
}

TEST(HttpFaults, LongRunsOfARepeatedGroupAreNoFalseCritical) {
  // JIT code on its default stack reported "JIT stack limit reached" from about 1,000 characters.
  HttpTarget target;
  Value profile = http_profile(R"({"content_checks": {"positive": ["(a|b)*!"], "negative": []}})");
  for (std::size_t n : {800u, 1'200u, 100'000u}) {
    SCOPED_TRACE(n);
    target.script("/run", {.body = test::alternating_run(n)});
    const Timed t = timed_check(endpoint_record(target.url("/run")), profile);
    EXPECT_EQ(t.result["rc"], 0) << t.result["res"]["rc"];
    EXPECT_EQ(t.result["res"]["content_check_results"]["positive"], Value::array({"P"}));
  }
  // Beyond the JIT stack and the interpreter's depth limit the search fails, and says why.
  target.script("/run", {.body = test::alternating_run(1'000'000)});
  const Timed t = timed_check(endpoint_record(target.url("/run")), profile);
  EXPECT_EQ(t.result["rc"], 2);
  EXPECT_EQ(t.result["res"]["rc"], "Pattern_search_failed_matching_depth_limit_exceeded");
  EXPECT_LT(t.seconds, 10.0);
}

TEST(HttpFaults, TextLongerThanTheBodyCapEndsTheContentChecks) {
  // Under the cap as bytes, three times over it as text: each byte becomes U+FFFD. Nothing is
  // decoded when no pattern runs.
  const std::string invalid(http::MAX_BODY_BYTES - 1, '\xff');
  const std::string too_large =
      "Response_body_too_large_the_decoded_text_is_longer_than_33554432_bytes";
  HttpTarget target;
  target.script("/invalid", {.body = invalid, .content_type = "text/html"});
  target.script("/latin1", {.body = std::string(http::MAX_BODY_BYTES / 2 + 1, '\xe9'),
                            .content_type = "text/html; charset=ISO-8859-1"});
  // Exactly at the cap, received whole and searched where it lies.
  target.script("/at-cap", {.body = std::string(http::MAX_BODY_BYTES - 3, 'x') + "END"});
  // Converts to no text at all: only positive patterns bring the checks in, as for an empty body.
  target.script("/bom", {.body = "\xff\xfe", .content_type = "text/plain; charset=UTF-16"});
  struct Case {
    const char* name;
    const char* path;
    const char* checks;
    int rc;
    Value probe_rc;
    Value markers = nullptr;
  };
  const Case cases[] = {
      {"no patterns", "/invalid", R"({"positive": [], "negative": []})", 0, 200},
      {"valid text at the cap",
       "/at-cap",
       R"({"positive": ["^x+END$"], "negative": []})",
       0,
       200,
       {{"positive", {"P"}}, {"negative", Value::array()}}},
      {"negative pattern", "/invalid", R"({"positive": [], "negative": ["down"]})", 2, too_large},
      {"charset doubling the size", "/latin1", R"({"positive": ["\u00e9"], "negative": []})", 2,
       too_large},
      {"no text, negative pattern", "/bom", R"({"positive": [], "negative": ["down"]})", 0, 200},
      {"no text, no negative key", "/bom", R"({"positive": []})", 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value profile = http_profile();
    profile["content_checks"] = Value::parse(c.checks);
    const Timed t = timed_check(endpoint_record(target.url(c.path)), profile);
    EXPECT_EQ(t.result["rc"], c.rc);
    EXPECT_EQ(t.result["res"]["rc"], c.probe_rc);
    EXPECT_EQ(t.result["res"]["content_check_results"], c.markers);
  }
}

}  // namespace
}  // namespace zelkor
