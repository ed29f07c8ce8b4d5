// The libcurl client of one attempt against live loopback targets: one GET with the reply as
// received, cookies and the connection carried from one request of a chain to the next on the
// same handle, the leaf certificate read only when asked for, and the phases of the last
// request; the request options as they go on the wire (method, body, header lines), a handle
// that goes back to a plain GET after them, verification switched off, and the CA files that
// can serve as a request's authorities.

#include "checks/http_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cmath>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "support/certs.h"
#include "support/curl_environment.h"
#include "support/http_targets.h"

namespace zelkor::http {
namespace {

using test::HttpTarget;

// Runs ClientState against servers on loopback sockets and checks both ends of each exchange: what
// the client returns and what the server recorded. HttpTarget hands back parsed requests and can
// be scripted, while WireRecorder keeps the raw bytes, for the checks that depend on exact header
// lines. An outcome is a variant, so a test either unwraps it through response_of or expects an
// InternalResult and compares its code. When there is no response, response_of marks the test as
// failed and returns an empty static one, so the remaining checks can still run.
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
  // The outcome needs a name of its own: r refers into it, and a reference into a temporary would
  // dangle after this statement.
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
  // Stops the test here on a wrong count, because the next line indexes the list.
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
  // The count is asked first because at() throws for a missing key; a lost cookie then shows as an
  // empty string in the failure text.
  EXPECT_EQ(requests[1].headers.count("cookie") ? requests[1].headers.at("cookie") : "",
            "session=abc");
  // A new attempt starts without them.
  ClientState fresh(std::nullopt, std::nullopt);
  (void)response_of(fresh.get(target.url("/healthy"), 5000));
  // back() is the third request this target has seen, the one from the fresh handle.
  EXPECT_EQ(target.requests().back().headers.count("cookie"), 0u);
}

TEST(HttpClientTest, TheLeafCertificateIsReadWhenAsked) {
  const auto cert = test::server_cert_expiring_in(std::chrono::hours(24 * 10));
  HttpTarget site({.cert_file = cert.cert, .key_file = cert.key});
  ClientState client(test::test_certs().ca_cert, std::string());
  // Asked for before the request, since the server presents its certificate during the handshake.
  client.gather_certificates(true);
  EXPECT_EQ(response_of(client.get(site.url("/healthy"), 5000)).status, 200);
  ASSERT_TRUE(client.leaf_not_after().has_value());
  // llround turns the client's floating-point time into a whole number that can be compared
  // exactly.
  EXPECT_EQ(std::llround(*client.leaf_not_after()), cert.not_after);
  EXPECT_GT(client.phase_times().tls, 0.0);

  // Untrusted: the handshake fails as a verification failure, no response.
  ClientState untrusting(test::test_certs().other_ca_cert, std::string());
  const HttpOutcome refused = untrusting.get(site.url("/healthy"), 5000);
  // Asserted first because std::get throws when the variant holds the other alternative.
  ASSERT_TRUE(std::holds_alternative<InternalResult>(refused));
  EXPECT_EQ(std::get<InternalResult>(refused).getcode(), "Certificate_verification_failed");
}

// Each connection's requests as they came over the wire, heads and bodies (by Content-Length).
class WireRecorder {
 public:
  WireRecorder() : target_([this](int fd, const std::atomic<bool>& stop) { serve(fd, stop); }) {}
  std::string url(std::string_view path) const { return target_.url(path); }
  // Returns a copy made under the lock, so the caller can read it while a connection is still
  // adding requests.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Gathers bytes in one buffer and on each turn either cuts a complete request off its front or
  // waits for more. One connection can therefore carry several requests. It ends when the peer
  // closes, on a receive error, on stop, or when the time is up.
  void serve(int fd, const std::atomic<bool>& stop) {
    std::string in;
    // Five seconds for the whole connection, not for each request, so a client that keeps its
    // connection open cannot hold the loop for longer.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = in.find("Content-Length: ");
        // A match after the head belongs to the body or to a later request and is ignored. 16 is
        // the length of "Content-Length: ", and stoul stops at the first character that is no
        // digit, so the rest of the buffer does no harm.
        if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
        // The 4 is the blank line's "\r\n\r\n". For the PUT below, whole is head_end + 4 + 7.
        const std::size_t whole = head_end + 4 + length;
        if (in.size() >= whole) {
          {
            // The request is recorded before its reply is sent, so a test that has the reply finds
            // the request in the list. The lock covers only the push and is not held during the
            // socket write.
            std::lock_guard lock(mu_);
            requests_.push_back(in.substr(0, whole));
          }
          // Bytes of a following request stay in the buffer, and the continue below looks at them
          // before polling again.
          in.erase(0, whole);
          test::RawTarget::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          continue;
        }
      }
      pollfd p{fd, POLLIN, 0};
      // Waits 20 ms at most, so that an idle connection still notices stop and the deadline.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last: the lock and the list exist before the target can call serve, and are destroyed
  // after it.
  test::RawTarget target_;
};

// Sends PUT, GET, HEAD and POST in this order on one handle, so that an option left over from one
// request would show up in the next.
TEST(HttpClientTest, RequestOptionsAsTheyGoOnTheWire) {
  WireRecorder wire;
  ClientState client(std::nullopt, std::nullopt);
  const std::string body = "a=1&b=2";
  const std::string put_url = wire.url("/put"), get_url = wire.url("/get"),
                    head_url = wire.url("/head"), post_url = wire.url("/post");
  EXPECT_EQ(response_of(client.send({.url = put_url,
                                     .method = Method::put,
                                     .body = &body,
                                     .header_lines = {"X-Empty;", "X-Token: t 1"}},
                                    5000))
                .status,
            200);
  // The same handle sends a plain GET afterwards, and what else the options allow.
  EXPECT_EQ(response_of(client.get(get_url, 5000)).status, 200);
  EXPECT_EQ(response_of(client.send({.url = head_url, .method = Method::head, .body = &body}, 5000))
                .status,
            200);
  EXPECT_EQ(response_of(client.send({.url = post_url,
                                     .method = Method::post,
                                     .header_lines = {"Content-Type: application/json"}},
                                    5000))
                .status,
            200);
  const auto seen = wire.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The line breaks on both sides make this match a whole header line, not a part of a longer one.
  auto has_line = [](const std::string& request, const std::string& line) {
    return request.find("\r\n" + line + "\r\n") != std::string::npos;
  };
  EXPECT_TRUE(seen[0].starts_with("PUT /put HTTP/1.1\r\n")) << seen[0];
  // "X-Empty;" is how libcurl is told to send a header with no value; written with a colon and
  // nothing after it, the header would be left out.
  EXPECT_TRUE(has_line(seen[0], "X-Empty:")) << seen[0];
  EXPECT_TRUE(has_line(seen[0], "X-Token: t 1")) << seen[0];
  EXPECT_TRUE(has_line(seen[0], "Content-Length: 7")) << seen[0];
  EXPECT_TRUE(seen[0].ends_with("\r\n\r\na=1&b=2")) << seen[0];
  EXPECT_EQ(seen[0].find("Content-Type"), std::string::npos) << seen[0];
  // libcurl can announce an upload with "Expect: 100-continue" and hold the body back for a while;
  // the recorder sends no interim reply.
  EXPECT_EQ(seen[0].find("Expect"), std::string::npos) << seen[0];

  EXPECT_TRUE(seen[1].starts_with("GET /get HTTP/1.1\r\n")) << seen[1];
  EXPECT_EQ(seen[1].find("X-Token"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[1].find("Content-Length"), std::string::npos) << seen[1];

  EXPECT_TRUE(seen[2].starts_with("HEAD /head HTTP/1.1\r\n")) << seen[2];
  EXPECT_TRUE(seen[2].ends_with("\r\n\r\n")) << seen[2];
  // A body was given for the HEAD request, yet neither its bytes nor its length may go out.
  EXPECT_EQ(seen[2].find("Content-Length"), std::string::npos) << seen[2];

  EXPECT_TRUE(seen[3].starts_with("POST /post HTTP/1.1\r\n")) << seen[3];
  EXPECT_TRUE(has_line(seen[3], "Content-Type: application/json")) << seen[3];
  // A POST without a body still states its length, as zero.
  EXPECT_TRUE(has_line(seen[3], "Content-Length: 0")) << seen[3];
}

TEST(HttpClientTest, VerificationSwitchedOff) {
  const auto& certs = test::test_certs();
  HttpTarget untrusted({.cert_file = certs.other_server_cert, .key_file = certs.other_server_key});
  ClientState verifying(certs.ca_cert, std::string());
  const HttpOutcome refused = verifying.get(untrusted.url("/healthy", "localhost"), 5000);
  ASSERT_TRUE(std::holds_alternative<InternalResult>(refused));
  EXPECT_EQ(std::get<InternalResult>(refused).getcode(), "Certificate_verification_failed");
  // Same authorities and same URL as the client that refused, so the third argument alone makes
  // the difference.
  ClientState trusting_all(certs.ca_cert, std::string(), false);
  EXPECT_EQ(response_of(trusting_all.get(untrusted.url("/healthy", "localhost"), 5000)).status,
            200);
}

TEST(HttpClientTest, CaFilesThatCanServe) {
  const auto& certs = test::test_certs();
  struct Case {
    const char* name;
    std::string path;
    // The complete text expected, or nullopt for a file that can serve; a private key next to the
    // certificate is no obstacle.
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"a CA certificate", certs.ca_cert, std::nullopt},
      {"a certificate followed by its key", certs.client_combined, std::nullopt},
      {"missing", certs.dir + "/none.pem",
       "tls/ca_file \"" + certs.dir + "/none.pem\" cannot be read: No such file or directory"},
      {"a directory", certs.dir, "tls/ca_file \"" + certs.dir + "\" is not a file"},
      {"a key", certs.server_key,
       "tls/ca_file \"" + certs.server_key + "\" holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ca_file_problem(c.path), c.problem);
  }
}

}  // namespace
}  // namespace zelkor::http
