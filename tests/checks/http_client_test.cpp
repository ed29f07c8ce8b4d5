// The libcurl client of one attempt against live loopback targets: one GET with the reply as
// received, cookies and the connection carried from one request of a chain to the next on the
// same handle, the leaf certificate read only when asked for, and the phases of the last
// request.

#include "checks/http_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "support/certs.h"
#include "support/curl_environment.h"
#include "support/http_targets.h"

namespace zelkor::http {
namespace {

using test::HttpTarget;

const HttpResponse& response_of(const HttpOutcome& outcome) {
  static const HttpResponse none;
  const auto* r = std::get_if<HttpResponse>(&outcome);
  EXPECT_NE(r, nullptr) << "no response";
  return r ? *r : none;
}

TEST(HttpClientTest, OneGetGivesTheReplyAndItsPhases) {
  HttpTarget target;
  ClientState client(std::nullopt, std::nullopt);
  ASSERT_TRUE(client.ok());
  const HttpOutcome outcome = client.get(target.url("/healthy"), 5000);
  const HttpResponse& r = response_of(outcome);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Service healthy");
  ASSERT_NE(find_header(r.headers, "Content-Type"), nullptr);
  const PhaseTimes p = client.phase_times();
  EXPECT_GT(p.connect, 0.0);
  EXPECT_EQ(p.tls, 0.0);  // http
  EXPECT_GE(p.first_byte, p.connect);
  EXPECT_EQ(client.leaf_not_after(), std::nullopt) << "read although not asked for";
  const auto requests = target.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
}

TEST(HttpClientTest, CookiesGoWithTheNextRequestOfTheSameHandle) {
  HttpTarget target;
  target.script("/login", {.headers = {{"Set-Cookie", "session=abc; Path=/"}}, .body = "in"});
  ClientState client(std::nullopt, std::nullopt);
  (void)response_of(client.get(target.url("/login"), 5000));
  (void)response_of(client.get(target.url("/healthy"), 5000));
  const auto requests = target.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.count("cookie"), 0u);
  EXPECT_EQ(requests[1].headers.count("cookie") ? requests[1].headers.at("cookie") : "",
            "session=abc");
  // A new attempt starts without them.
  ClientState fresh(std::nullopt, std::nullopt);
  (void)response_of(fresh.get(target.url("/healthy"), 5000));
  EXPECT_EQ(target.requests().back().headers.count("cookie"), 0u);
}

TEST(HttpClientTest, TheLeafCertificateIsReadWhenAsked) {
  const auto cert = test::server_cert_expiring_in(std::chrono::hours(24 * 10));
  HttpTarget site({.cert_file = cert.cert, .key_file = cert.key});
  ClientState client(test::test_certs().ca_cert, std::string());
  client.gather_certificates(true);
  EXPECT_EQ(response_of(client.get(site.url("/healthy"), 5000)).status, 200);
  ASSERT_TRUE(client.leaf_not_after().has_value());
  EXPECT_EQ(std::llround(*client.leaf_not_after()), cert.not_after);
  EXPECT_GT(client.phase_times().tls, 0.0);

  // Untrusted: the handshake fails as a verification failure, no response.
  ClientState untrusting(test::test_certs().other_ca_cert, std::string());
  const HttpOutcome refused = untrusting.get(site.url("/healthy"), 5000);
  ASSERT_TRUE(std::holds_alternative<InternalResult>(refused));
  EXPECT_EQ(std::get<InternalResult>(refused).getcode(), "Certificate_verification_failed");
}

}  // namespace
}  // namespace zelkor::http
