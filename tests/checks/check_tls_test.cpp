#include "checks/check_tls.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "checks/check_result.h"
#include "checks/request_fields.h"
#include "common/errors.h"
#include "support/certs.h"
#include "support/http_records.h"
#include "support/problem_rows.h"
#include "support/process.h"
#include "support/tcp_targets.h"
#include "support/tls_certs.h"
#include "support/tls_servers.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::OpensslServer;
using test::OpensslServerOptions;
using test::StartTlsFake;
using test::TcpTarget;
using Mode = test::TcpTargetOptions::Mode;
using Protocol = test::StartTlsFakeOptions::Protocol;

constexpr const char* INVALID = "A valid TLS check structure is required.";

const std::vector<std::string> RECORD_KEYS = {"endpoint",
                                              "server_name",
                                              "rc",
                                              "tls_version",
                                              "cipher",
                                              "certificate_subject",
                                              "certificate_issuer",
                                              "certificate_not_after",
                                              "certificate_expiry_days",
                                              "handshake_time",
                                              "start",
                                              "end",
                                              "elapsed_time"};

// A TLS profile trusting the test CA, with short limits so that silent services end tests
// quickly; `patch` is merged in (a null value removes a key).
Value tls_profile(const std::string& patch = "{}") {
  Value p = Value::parse(R"({
    "profile_name": "tls-default", "_type": "zelkor:tls:1", "alert_hostname": "prod-mail",
    "timeouts": {"connect": 5, "response": 5}, "retries": 2})");
  p["tls"] = Value{{"ca_file", test::test_certs().ca_cert}};
  p.merge_patch(Value::parse(patch));
  return p;
}

Value endpoint_record(const std::string& url, const std::string& patch = "{}") {
  Value r = Value{{"endpoint", url}, {"check_profile", "tls-default"}};
  r.merge_patch(Value::parse(patch));
  return r;
}

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

CheckResult run(const TlsCheck& check, const Value& request, const Value& profile) {
  CheckOutcome outcome = check.perform_single_check(request, profile);
  if (std::holds_alternative<CutShort>(outcome)) throw std::logic_error("cut short");
  return std::move(std::get<CheckResult>(outcome));
}

// Runs a check on its own thread and gives up waiting after the limit, so that a probe that
// does not honour its deadline fails the test instead of hanging it.
std::optional<CheckResult> run_bounded(std::shared_ptr<const TlsCheck> check, Value request,
                                       Value profile, std::chrono::seconds limit) {
  auto task = std::make_shared<std::packaged_task<CheckResult()>>(
      [check, request = std::move(request), profile = std::move(profile)] {
        return run(*check, request, profile);
      });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

std::string port_of(int port) { return std::to_string(port); }

// Wall-clock readings handed out in turn (the last repeats), for exact handshake times.
class ScriptedClock final : public Clock {
 public:
  explicit ScriptedClock(std::vector<double> walls) : walls_(std::move(walls)) {}
  WallTime wall() const override {
    std::lock_guard<std::mutex> lk(m_);
    double v = walls_[std::min(next_, walls_.size() - 1)];
    ++next_;
    return wall_at(v);
  }
  SteadyTime steady() const override { return SystemClock().steady(); }

 private:
  mutable std::mutex m_;
  std::vector<double> walls_;
  mutable std::size_t next_ = 0;
};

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
};

// A certificate of the test CA whose notAfter lies the whole days and an hour from now, so that
// the days rounded down are exactly these.
test::LeafCert expiring_in_days(int days) {
  return test::make_leaf_cert({.valid_for = std::chrono::hours(24 * days + 1)});
}

// ---------------------------------------------------------------- the record

TEST(TlsCheckValidation, RefusesUnusableRecordsWithoutConnecting) {
  TcpTarget target({.mode = Mode::silent});
  const TlsCheck check;
  const Value good = endpoint_record("tls://127.0.0.1:" + port_of(target.port()));
  Value http_profile = tls_profile();
  http_profile["_type"] = "zelkor:http:1";
  Value untyped = tls_profile();
  untyped.erase("_type");
  Value claims = good;
  claims["_type"] = "zelkor:tls:1";
  auto with_endpoint = [&](Value v) {
    Value r = good;
    r["endpoint"] = std::move(v);
    return r;
  };
  Value no_endpoint = good;
  no_endpoint.erase("endpoint");
  struct Case {
    const char* name;
    Value request;
    Value profile;
  };
  const std::vector<Case> cases = {
      {"request null", nullptr, tls_profile()},
      {"request empty", Value::object(), tls_profile()},
      {"profile empty", good, Value::object()},
      {"profile without _type", good, untyped},
      {"profile of the HTTP type", good, http_profile},
      {"only the request claims the TLS type", claims, http_profile},
      {"no endpoint", no_endpoint, tls_profile()},
      {"endpoint empty text", with_endpoint(""), tls_profile()},
      {"endpoint a number", with_endpoint(443), tls_profile()},
      {"endpoint an object", with_endpoint(Value{{"host", "x"}}), tls_profile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check.perform_single_check(c.request, c.profile);
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), INVALID);
    }
  }
  EXPECT_EQ(target.accepted(), 0);
}

TEST(TlsCheckHandshake, ValidCertificateRecord) {
  const test::LeafCert cert = expiring_in_days(200);
  OpensslServer server({.cert = cert.cert, .key = cert.key});
  const TlsCheck check;
  EXPECT_EQ(check._type(), "zelkor:tls:1");
  Value request = endpoint_record(server.url());
  request["extra_key"] = "carried along";

  const CheckResult result = run(check, request, tls_profile());
  const Value record = result.to_value();
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"log", "rc", "rc_text", "req", "res"}));
  EXPECT_EQ(result.rc, 0);
  EXPECT_TRUE(
      result.rc_text.starts_with("The service's certificate is valid and the handshake took "))
      << result.rc_text;
  EXPECT_TRUE(result.rc_text.ends_with(" s")) << result.rc_text;
  EXPECT_EQ(record["req"]["extra_key"], "carried along");
  EXPECT_EQ(record["req"]["alert_hostname"], "prod-mail");

  const Value& res = record["res"];
  EXPECT_EQ(keys_of(res), RECORD_KEYS);
  EXPECT_EQ(res["endpoint"], server.url());
  EXPECT_EQ(res["server_name"], "127.0.0.1");
  EXPECT_EQ(res["rc"], 0);
  EXPECT_EQ(res["tls_version"], "TLSv1.3");
  EXPECT_TRUE(res["cipher"].get<std::string>().starts_with("TLS_")) << res["cipher"];
  EXPECT_EQ(res["certificate_subject"], "CN=localhost");
  EXPECT_EQ(res["certificate_issuer"], "CN=Zelkor Test CA");
  EXPECT_EQ(res["certificate_not_after"], cert.not_after);
  EXPECT_NEAR(res["certificate_expiry_days"].get<double>(), 200 + 1.0 / 24, 0.01);
  const double took = res["handshake_time"].get<double>();
  EXPECT_GE(took, 0.0);
  EXPECT_LE(took, res["elapsed_time"].get<double>());
  EXPECT_LE(res["start"].get<double>(), res["end"].get<double>());
  EXPECT_DOUBLE_EQ(res["elapsed_time"].get<double>(),
                   res["end"].get<double>() - res["start"].get<double>());
  EXPECT_EQ(
      result.rc_text,
      fmt::format("The service's certificate is valid and the handshake took {:.3f} s", took));

  // The measurement: the probe's code and time, and the type's own numbers.
  EXPECT_EQ(result.probe->result_code(), 0);
  EXPECT_DOUBLE_EQ(result.probe->elapsed_time(), res["elapsed_time"].get<double>());
  std::vector<MeasuredField> fields;
  result.probe->measured_fields(fields);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_STREQ(fields[0].name, "handshake_time");
  EXPECT_DOUBLE_EQ(fields[0].value, took);
  EXPECT_STREQ(fields[1].name, "certificate_expiry_days");
  EXPECT_DOUBLE_EQ(fields[1].value, res["certificate_expiry_days"].get<double>());
  EXPECT_STREQ(fields[2].name, "tls_version");
  EXPECT_DOUBLE_EQ(fields[2].value, 1.3);
}

TEST(TlsCheckHandshake, VerificationFailuresNameTheirCause) {
  const auto& certs = test::test_certs();
  const test::LeafCert expired = test::make_leaf_cert(
      {.valid_from = std::chrono::hours(-24 * 10), .valid_for = std::chrono::hours(-24 * 2)});
  const test::LeafCert early = test::make_leaf_cert(
      {.valid_from = std::chrono::hours(24 * 2), .valid_for = std::chrono::hours(24 * 30)});
  const test::LeafCert self_signed = test::make_leaf_cert({.self_signed = true});
  const test::LeafCert expired_ca =
      test::make_leaf_cert({.common_name = "Expired Intermediate",
                            .alt_names = "",
                            .valid_from = std::chrono::hours(-24 * 10),
                            .valid_for = std::chrono::hours(-24 * 3),
                            .authority = true});
  const test::LeafCert behind_expired = test::make_leaf_cert({.issuer = &expired_ca});
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string patch;  // to the endpoint record
    std::string text;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"expired", expired.cert, expired.key, "{}",
       "The certificate expired on " + test::utc_date(expired.not_after), "CN=localhost"},
      {"not yet valid", early.cert, early.key, "{}",
       "The certificate is not valid before " + test::utc_date(early.not_before), "CN=localhost"},
      {"another host's", certs.wrong_host_cert, certs.wrong_host_key, "{}",
       "The certificate does not name 127.0.0.1", "CN=wrong.example"},
      {"a name it does not carry", certs.server_cert, certs.server_key,
       R"({"server_name": "mail.example.com"})", "The certificate does not name mail.example.com",
       "CN=localhost"},
      {"self-signed", self_signed.cert, self_signed.key, "{}",
       "The certificate is self-signed and not trusted", "CN=localhost"},
      {"an authority nobody trusts", certs.other_server_cert, certs.other_server_key, "{}",
       "The certificate chain does not lead to a trusted authority", "CN=localhost"},
      {"an authority of the chain expired", behind_expired.cert, behind_expired.key, "{}",
       "The certificate of CN=Expired Intermediate in the chain expired on " +
           test::utc_date(expired_ca.not_after),
       "CN=localhost"},
      {"trust of another authority only", certs.server_cert, certs.server_key,
       R"({"tls": {"ca_file": ")" + certs.other_ca_cert + R"("}})",
       "The certificate chain does not lead to a trusted authority", "CN=localhost"},
  };
  const TlsCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's further certificates go out as the chain.
    OpensslServer server({.cert = c.cert, .key = c.key, .args = {"-cert_chain", c.cert}});
    const CheckResult result = run(check, endpoint_record(server.url(), c.patch), tls_profile());
    EXPECT_EQ(result.rc, 2);
    EXPECT_EQ(result.rc_text, c.text);
    const Value res = result.to_value()["res"];
    EXPECT_EQ(res["rc"], 8);
    // The handshake itself was made: what it showed is kept.
    EXPECT_EQ(res["tls_version"], "TLSv1.3");
    EXPECT_EQ(res["certificate_subject"], c.subject);
    EXPECT_TRUE(res["handshake_time"].is_number());
    EXPECT_TRUE(res["certificate_not_after"].is_number());
  }
}

TEST(TlsCheckTrust, SystemTrustHonoursTheEnvironment) {
  const auto& certs = test::test_certs();
  OpensslServer server;
  const TlsCheck check;
  SavedEnv file("SSL_CERT_FILE"), dir("SSL_CERT_DIR");
  const Value system = tls_profile(R"({"tls": null})");
  const Value request = endpoint_record(server.url());

  // The system's authorities know nothing of the test CA.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  CheckResult r = run(check, request, system);
  EXPECT_EQ(r.rc_text, "The certificate chain does not lead to a trusted authority");
  // SSL_CERT_FILE names the bundle, as it does for OpenSSL.
  ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  EXPECT_EQ(run(check, request, system).rc, 0);
  EXPECT_EQ(run(check, request, tls_profile(R"({"tls": {}})")).rc, 0);
  // A CA file replaces the system's trust, whatever the environment says.
  const Value other = tls_profile(R"({"tls": {"ca_file": ")" + certs.other_ca_cert + R"("}})");
  r = run(check, request, other);
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.rc_text, "The certificate chain does not lead to a trusted authority");
  // An endpoint record's null undoes the profile's file.
  ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  Value undone = endpoint_record(server.url());
  undone["tls"] = nullptr;
  EXPECT_EQ(run(check, undone, other).rc, 0);
}

TEST(TlsCheckTrust, UnusableCaFileFailsWithoutConnecting) {
  TcpTarget target({.mode = Mode::silent});
  test::TempDir dir("zelkor-ca");
  const std::string no_pem = dir.write("no-pem.txt", "not a certificate\n");
  const std::string empty = dir.write("empty.pem", "");
  const std::string broken =
      dir.write("broken.pem",
                test::read_file(test::test_certs().ca_cert) +
                    "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", dir.file("missing.pem"), "it cannot be read: No such file or directory"},
      {"a directory", dir.path(), "it is not a regular file"},
      {"a device", "/dev/zero", "it is not a regular file"},
      {"no PEM", no_pem, "it holds no PEM certificate"},
      {"empty", empty, "it holds no PEM certificate"},
  };
  const TlsCheck check;
  const std::string url = "tls://127.0.0.1:" + port_of(target.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value profile = tls_profile(R"({"tls": {"ca_file": ")" + c.path + R"("}})");
    const CheckResult result = run(check, endpoint_record(url), profile);
    EXPECT_EQ(result.rc, 2);
    EXPECT_EQ(result.rc_text, "The CA file " + c.path + " cannot be used: " + c.reason);
    const Value res = result.to_value()["res"];
    EXPECT_EQ(res["rc"], 9);
    EXPECT_TRUE(res["tls_version"].is_null());
    // The review warns of the same file; the record is no problem.
    const RecordProblems p = check.problems(endpoint_record(url), profile);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.warnings, (std::vector<std::string>{"tls/ca_file \"" + c.path +
                                                    "\" cannot be used here: " + c.reason}));
  }
  // A certificate that is not valid PEM behind a good one.
  const Value profile = tls_profile(R"({"tls": {"ca_file": ")" + broken + R"("}})");
  const CheckResult r = run(check, endpoint_record(url), profile);
  EXPECT_TRUE(r.rc_text.starts_with("The CA file " + broken +
                                    " cannot be used: a certificate in it is not valid PEM ("))
      << r.rc_text;
  EXPECT_EQ(target.accepted(), 0);
}

// ---------------------------------------------------------------- expiry and versions

TEST(TlsCheckExpiry, ThresholdsInDays) {
  const test::LeafCert c2 = expiring_in_days(2), c20 = expiring_in_days(20),
                       c200 = expiring_in_days(200);
  const TlsCheck check;
  const Value rated = tls_profile(
      R"({"alert_thresholds": {"certificate_expiry": {"warning": 30, "critical": 7}}})");
  struct Case {
    int days;
    const test::LeafCert& cert;
    int rc;
  };
  const Case cases[] = {{2, c2, 2}, {20, c20, 1}, {200, c200, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    OpensslServer server({.cert = c.cert.cert, .key = c.cert.key});
    CheckResult r = run(check, endpoint_record(server.url()), rated);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_TRUE(r.rc_text.starts_with("The service's certificate is valid")) << r.rc_text;
    } else {
      EXPECT_EQ(r.rc_text, "The service's certificate expires in " + std::to_string(c.days) +
                               " days (" + test::utc_date(c.cert.not_after) + ")");
    }
    Value res = r.to_value()["res"];
    EXPECT_EQ(res["rc"], 0);
    EXPECT_NEAR(res["certificate_expiry_days"].get<double>(), c.days + 1.0 / 24, 0.01);
    // Without thresholds the expiry is measured, not rated.
    r = run(check, endpoint_record(server.url()), tls_profile());
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.to_value()["res"]["certificate_expiry_days"].is_number());
  }
}

TEST(TlsCheckProtocol, MinimumVersion) {
  OpensslServer modern;
  OpensslServer only12({.args = {"-tls1_2"}});
  const TlsCheck check;
  struct Case {
    const char* name;
    const OpensslServer& server;
    Value min_protocol;  // null: absent
    std::string version;
    std::string text;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"default against TLSv1.3", modern, nullptr, "TLSv1.3", ""},
      {"default against TLSv1.2 only", only12, nullptr, "TLSv1.2", ""},
      {"TLSv1.2 asked", only12, "TLSv1.2", "TLSv1.2", ""},
      {"TLSv1.3 against TLSv1.3", modern, "TLSv1.3", "TLSv1.3", ""},
      {"TLSv1.3 in other letters", modern, "tlsv1.3", "TLSv1.3", ""},
      {"TLSv1.3 against TLSv1.2 only", only12, "TLSv1.3", "",
       "The TLS handshake failed: the server offers no protocol version from TLSv1.3 on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value profile = tls_profile();
    if (!c.min_protocol.is_null()) profile["min_protocol"] = c.min_protocol;
    const CheckResult r = run(check, endpoint_record(c.server.url()), profile);
    const Value res = r.to_value()["res"];
    std::vector<MeasuredField> fields;
    r.probe->measured_fields(fields);
    if (c.text.empty()) {
      EXPECT_EQ(r.rc, 0) << r.rc_text;
      EXPECT_EQ(res["tls_version"], c.version);
      ASSERT_EQ(fields.size(), 3u);
      EXPECT_DOUBLE_EQ(fields[2].value, c.version == "TLSv1.3" ? 1.3 : 1.2);
    } else {
      EXPECT_EQ(r.rc, 2);
      EXPECT_EQ(r.rc_text, c.text);
      EXPECT_EQ(res["rc"], 6);
      EXPECT_TRUE(res["tls_version"].is_null());
      EXPECT_TRUE(res["handshake_time"].is_null());
      EXPECT_TRUE(fields.empty());
    }
  }
}

TEST(TlsCheckServerName, SniAndTheNameVerified) {
  const test::LeafCert mail = test::make_leaf_cert(
      {.common_name = "mail.example.com", .alt_names = "DNS:mail.example.com"});
  OpensslServer server(
      {.args = {"-servername", "mail.example.com", "-cert2", mail.cert, "-key2", mail.key}});
  const TlsCheck check;
  struct Case {
    const char* name;
    std::string url;
    std::string patch;
    std::string server_name;  // as the record shows it
    std::string subject;
    std::string text;  // empty: valid
  };
  const std::string port = port_of(server.port());
  const std::vector<Case> cases = {
      {"the address, no SNI", server.url(), "{}", "127.0.0.1", "CN=localhost", ""},
      {"the host's name", "tls://LocalHost:" + port, "{}", "localhost", "CN=localhost", ""},
      {"SNI picks the certificate", server.url(), R"({"server_name": "mail.example.com"})",
       "mail.example.com", "CN=mail.example.com", ""},
      {"names in other letters", server.url(), R"({"server_name": "Mail.Example.COM"})",
       "mail.example.com", "CN=mail.example.com", ""},
      {"a name the server does not know", server.url(), R"({"server_name": "other.example"})",
       "other.example", "CN=localhost", "The certificate does not name other.example"},
      {"null: the host", server.url(), R"({"server_name": null})", "127.0.0.1", "CN=localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckResult r = run(check, endpoint_record(c.url, c.patch), tls_profile());
    const Value res = r.to_value()["res"];
    EXPECT_EQ(r.rc, c.text.empty() ? 0 : 2) << r.rc_text;
    if (!c.text.empty()) {
      EXPECT_EQ(r.rc_text, c.text);
    }
    EXPECT_EQ(res["server_name"], c.server_name);
    EXPECT_EQ(res["certificate_subject"], c.subject);
  }
}

// ---------------------------------------------------------------- STARTTLS

TEST(TlsCheckStartTls, DialogueThenHandshake) {
  struct Case {
    const char* name;
    test::StartTlsFakeOptions fake;
    const char* starttls;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"SMTP", {.protocol = Protocol::smtp}, "smtp", {"EHLO [127.0.0.1]", "STARTTLS"}},
      {"SMTP, replies of many lines",
       {.protocol = Protocol::smtp,
        .greeting = "220-fake.example ESMTP\r\n220-more to say\r\n220 ready\r\n"},
       "SMTP",
       {"EHLO [127.0.0.1]", "STARTTLS"}},
      {"IMAP", {.protocol = Protocol::imap}, "imap", {"a001 STARTTLS"}},
      {"IMAP, untagged data first",
       {.protocol = Protocol::imap,
        .starttls_reply = "* OK [ALERT] noise\r\n{tag} OK Begin TLS negotiation\r\n"},
       "imap",
       {"a001 STARTTLS"}},
      {"IMAP, bare line feeds",
       {.protocol = Protocol::imap, .greeting = "* OK ready\n"},
       "imap",
       {"a001 STARTTLS"}},
      {"POP3", {.protocol = Protocol::pop3}, "pop3", {"STLS"}},
  };
  const TlsCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartTlsFake fake(c.fake);
    const Value request = endpoint_record(
        fake.url(), fmt::format(R"({{"starttls": "{}", "server_name": "localhost"}})", c.starttls));
    const CheckResult r = run(check, request, tls_profile());
    EXPECT_EQ(r.rc, 0) << r.rc_text;
    EXPECT_EQ(r.to_value()["res"]["tls_version"], "TLSv1.3");
    ASSERT_TRUE(fake.wait_connections_done(1, 5s));
    EXPECT_EQ(fake.commands(), c.commands);
    EXPECT_EQ(fake.handshakes(), 1);
    EXPECT_EQ(fake.server_names(), (std::vector<std::string>{"localhost"}));
  }
}

TEST(TlsCheckStartTls, RefusalsAndBrokenDialogues) {
  struct Case {
    const char* name;
    test::StartTlsFakeOptions fake;
    const char* starttls;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"SMTP refuses STARTTLS",
       {.starttls_reply = "454 4.7.0 TLS not available due to temporary reason\r\n"},
       "smtp",
       4,
       "The server refused STARTTLS: 454 4.7.0 TLS not available due to temporary reason"},
      {"SMTP greeting not ready",
       {.greeting = "554 5.3.2 no service here\r\n"},
       "smtp",
       4,
       "The SMTP server did not greet with 220: 554 5.3.2 no service here"},
      {"SMTP refuses EHLO",
       {.ehlo_reply = "502 5.5.2 no EHLO here\r\n"},
       "smtp",
       4,
       "The SMTP server refused EHLO: 502 5.5.2 no EHLO here"},
      {"IMAP refuses STARTTLS",
       {.protocol = Protocol::imap, .starttls_reply = "{tag} NO STARTTLS disabled\r\n"},
       "imap",
       4,
       "The server refused STARTTLS: a001 NO STARTTLS disabled"},
      {"IMAP says BYE",
       {.protocol = Protocol::imap, .greeting = "* BYE too busy\r\n"},
       "imap",
       4,
       "The IMAP server did not greet with OK: * BYE too busy"},
      {"POP3 refuses STLS",
       {.protocol = Protocol::pop3, .starttls_reply = "-ERR not now\r\n"},
       "pop3",
       4,
       "The server refused STARTTLS: -ERR not now"},
      {"POP3 greeting an error",
       {.protocol = Protocol::pop3, .greeting = "-ERR go away\r\n"},
       "pop3",
       4,
       "The POP3 server did not greet with +OK: -ERR go away"},
      {"data behind the acceptance",
       {.after_reply = "250 injected\r\n"},
       "smtp",
       5,
       "The server sent data after accepting STARTTLS"},
      {"SMTP greeting of another protocol",
       {.greeting = "+OK POP3 ready\r\n"},
       "smtp",
       5,
       "The server's reply in the SMTP dialogue is malformed: +OK POP3 ready"},
      {"control characters are not quoted",
       {.greeting = "554 go\x1b[31m away\r\n"},
       "smtp",
       4,
       "The SMTP server did not greet with 220: 554 go?[31m away"},
      {"IMAP answer of another tag",
       {.protocol = Protocol::imap, .starttls_reply = "b002 OK fine\r\n"},
       "imap",
       5,
       "The server's reply in the IMAP dialogue is malformed: b002 OK fine"},
  };
  const TlsCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartTlsFake fake(c.fake);
    const Value request =
        endpoint_record(fake.url(), fmt::format(R"({{"starttls": "{}"}})", c.starttls));
    const CheckResult r = run(check, request, tls_profile());
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.rc_text, c.text);
    const Value res = r.to_value()["res"];
    EXPECT_EQ(res["rc"], c.code);
    EXPECT_TRUE(res["tls_version"].is_null());
    EXPECT_TRUE(res["handshake_time"].is_null());
    EXPECT_TRUE(fake.wait_connections_done(1, 5s));
    EXPECT_EQ(fake.handshakes(), 0);
  }
}

// ---------------------------------------------------------------- hostile and silent peers

TEST(TlsCheckHostile, SilentServiceEndsAtTheResponseLimit) {
  TcpTarget target({.mode = Mode::silent});
  auto check = std::make_shared<const TlsCheck>();
  struct Case {
    Value starttls;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, 7, "The TLS handshake did not finish within the response limit of 0.5 s"},
      {"smtp", 5, "The SMTP dialogue did not finish within the response limit of 0.5 s"},
      {"imap", 5, "The IMAP dialogue did not finish within the response limit of 0.5 s"},
      {"pop3", 5, "The POP3 dialogue did not finish within the response limit of 0.5 s"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value profile = tls_profile(R"({"timeouts": {"connect": 5, "response": 0.5}})");
    profile["starttls"] = c.starttls;
    auto r = run_bounded(check, endpoint_record("tls://127.0.0.1:" + port_of(target.port())),
                         profile, 20s);
    ASSERT_TRUE(r.has_value()) << "the attempt ignored its time limit";
    EXPECT_EQ(r->rc, 2);
    EXPECT_EQ(r->rc_text, c.text);
    const Value res = r->to_value()["res"];
    EXPECT_EQ(res["rc"], c.code);
    EXPECT_GE(res["elapsed_time"].get<double>(), 0.45);
    EXPECT_TRUE(target.wait_closed_by_client(++n, 5s));
  }
}

TEST(TlsCheckHostile, DialogueReadsAreCapped) {
  std::string many;
  while (many.size() <= TlsCheck::DIALOGUE_MAX) many += "220-" + std::string(60, 'x') + "\r\n";
  const std::string long_reply = "554 " + std::string(TlsCheck::DIALOGUE_LINE_MAX - 4, 'y');
  struct Case {
    const char* name;
    test::TcpTargetOptions target;
    Value starttls;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a line without end",
       {.banner = std::string(5000, 'x')},
       "smtp",
       5,
       "The server sent a line longer than 4096 bytes in the SMTP dialogue"},
      {"a line at the cap, quoted in part",
       {.banner = long_reply + "\r\n"},
       "smtp",
       4,
       "The SMTP server did not greet with 220: " + long_reply.substr(0, 200) + "..."},
      {"endless lines",
       {.banner = many},
       "smtp",
       5,
       "The server sent more than 65536 bytes in the SMTP dialogue"},
      {"closed at once",
       {.mode = Mode::close_at_once},
       "pop3",
       5,
       "The server closed the connection during the POP3 dialogue"},
      {"reset at once",
       {.mode = Mode::reset},
       "imap",
       5,
       "The server closed the connection during the IMAP dialogue"},
      {"closed before the handshake",
       {.mode = Mode::close_at_once},
       nullptr,
       6,
       "The server closed the connection during the TLS handshake"},
      {"plain text instead of TLS",
       {.banner = "220 mail.example ESMTP\r\n"},
       nullptr,
       6,
       "The TLS handshake failed: the server did not answer in TLS"},
  };
  const TlsCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpTarget target(c.target);
    Value profile = tls_profile();
    profile["starttls"] = c.starttls;
    const int fds_before = open_fd_count();
    const CheckResult r =
        run(check, endpoint_record("tls://127.0.0.1:" + port_of(target.port())), profile);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.rc_text, c.text);
    EXPECT_EQ(r.to_value()["res"]["rc"], c.code);
    EXPECT_TRUE(test::wait_until([&] { return open_fd_count() <= fds_before; }, 5s))
        << open_fd_count() << " descriptors open, " << fds_before << " before";
  }
}

// ---------------------------------------------------------------- connecting

TEST(TlsCheckConnection, FailuresAreCriticalResults) {
  const TlsCheck check;
  const test::ClosedPort closed;
  const int nobody = closed.port();
  struct Case {
    const char* name;
    std::string url;
    int code;
    std::string text;  // a prefix
  };
  const std::vector<Case> cases = {
      {"refused", "tls://127.0.0.1:" + port_of(nobody), 2,
       "The connection to 127.0.0.1:" + port_of(nobody) + " was refused"},
      {"a name nobody has", "tls://no-such-host.invalid:443", 1,
       "The name no-such-host.invalid could not be resolved: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckResult r = run(check, endpoint_record(c.url), tls_profile());
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(r.rc_text.starts_with(c.text)) << r.rc_text;
    const Value res = r.to_value()["res"];
    EXPECT_EQ(keys_of(res), RECORD_KEYS);
    EXPECT_EQ(res["rc"], c.code);
    for (const char* key : {"tls_version", "cipher", "certificate_subject", "certificate_issuer",
                            "certificate_not_after", "certificate_expiry_days", "handshake_time"}) {
      EXPECT_TRUE(res[key].is_null()) << key;
    }
    EXPECT_GE(res["elapsed_time"].get<double>(), 0.0);
    std::vector<MeasuredField> fields;
    r.probe->measured_fields(fields);
    EXPECT_TRUE(fields.empty());
  }
}

TEST(TlsCheckConnection, UnansweredConnectionEndsAtTheConnectLimit) {
  test::UnansweredTarget target;
  if (!target.ready()) GTEST_SKIP() << "this kernel answers SYNs beyond a full accept queue";
  auto check = std::make_shared<const TlsCheck>();
  const std::string url = "tls://127.0.0.1:" + port_of(target.port());
  auto r = run_bounded(check, endpoint_record(url),
                       tls_profile(R"({"timeouts": {"connect": 0.5, "response": 5}})"), 20s);
  ASSERT_TRUE(r.has_value()) << "the connection attempt ignored its time limit";
  EXPECT_EQ(r->rc_text, "The connection to 127.0.0.1:" + port_of(target.port()) +
                            " was not made within the connect limit of 0.5 s");
  EXPECT_EQ(r->to_value()["res"]["rc"], 3);
}

TEST(TlsCheckConnection, EndpointFormsThatConnect) {
  OpensslServer server;
  const TlsCheck check;
  const std::string port = port_of(server.port());
  for (const std::string& url :
       {"tls://127.0.0.1:" + port, "TLS://127.0.0.1:" + port + "/", "tls://127.0.0.1:000" + port}) {
    SCOPED_TRACE(url);
    const CheckResult r = run(check, endpoint_record(url), tls_profile());
    EXPECT_EQ(r.rc, 0) << r.rc_text;
    EXPECT_EQ(r.to_value()["res"]["endpoint"], url);
  }
}

TEST(TlsCheckConnection, IPv6AddressesAndTheirCertificates) {
  const test::LeafCert v6 = test::make_leaf_cert({.alt_names = "IP:::1"});
  std::unique_ptr<OpensslServer> server;
  try {
    server = std::make_unique<OpensslServer>(
        OpensslServerOptions{.cert = v6.cert, .key = v6.key, .accept = "[::1]:0"});
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  const TlsCheck check;
  CheckResult r = run(check, endpoint_record(server->url("[::1]")), tls_profile());
  EXPECT_EQ(r.rc, 0) << r.rc_text;
  EXPECT_EQ(r.to_value()["res"]["server_name"], "::1");
  // The address is what the certificate must name.
  r = run(check, endpoint_record(server->url("[::1]"), R"({"server_name": "127.0.0.1"})"),
          tls_profile());
  EXPECT_EQ(r.rc_text, "The certificate does not name 127.0.0.1");
  r = run(check, endpoint_record("tls://[::1]:" + port_of(test::free_port())), tls_profile());
  EXPECT_TRUE(r.rc_text.starts_with("The connection to [::1]:")) << r.rc_text;
}

// ---------------------------------------------------------------- the verdict

TEST(TlsCheckVerdict, ThresholdsAndPrecedence) {
  const test::LeafCert c2 = expiring_in_days(2), c20 = expiring_in_days(20),
                       c200 = expiring_in_days(200);
  OpensslServer s2({.cert = c2.cert, .key = c2.key});
  OpensslServer s20({.cert = c20.cert, .key = c20.key});
  OpensslServer s200({.cert = c200.cert, .key = c200.key});
  const std::string handshake = R"("handshake_time": {"warning": 0.5, "critical": 1})";
  const std::string expiry = R"("certificate_expiry": {"warning": 30, "critical": 7})";
  auto expires = [](int days, const test::LeafCert& c) {
    return "The service's certificate expires in " + std::to_string(days) + " days (" +
           test::utc_date(c.not_after) + ")";
  };
  struct Case {
    const char* name;
    double took;
    const OpensslServer& server;
    std::string thresholds;
    int rc;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"below warning", 0.2, s200, handshake, 0,
       "The service's certificate is valid and the handshake took 0.200 s"},
      {"equal to warning", 0.5, s200, handshake, 0,
       "The service's certificate is valid and the handshake took 0.500 s"},
      {"above warning", 0.7, s200, handshake, 1,
       "Handshake time (0.700000) exceeded the warning threshold (0.500000)"},
      {"equal to critical", 1.0, s200, handshake, 1,
       "Handshake time (1.000000) exceeded the warning threshold (0.500000)"},
      {"above critical", 1.5, s200, handshake, 2,
       "Handshake time (1.500000) exceeded the critical threshold (1.000000)"},
      {"no handshake thresholds", 100.0, s200, expiry, 0,
       "The service's certificate is valid and the handshake took 100.000 s"},
      {"expiry worse than the handshake", 0.7, s2, handshake + ", " + expiry, 2, expires(2, c2)},
      {"expiry as bad as the handshake", 0.7, s20, handshake + ", " + expiry, 1,
       "Handshake time (0.700000) exceeded the warning threshold (0.500000)"},
      {"handshake worse than the expiry", 1.5, s20, handshake + ", " + expiry, 2,
       "Handshake time (1.500000) exceeded the critical threshold (1.000000)"},
      {"expiry alone", 0.2, s20, handshake + ", " + expiry, 1, expires(20, c20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double start = static_cast<double>(std::time(nullptr));
    // Read at the start, when the handshake starts and at the end.
    const TlsCheck check({.clock = std::make_shared<ScriptedClock>(
                              std::vector<double>{start, start + 0.25, start + 0.25 + c.took})});
    const CheckResult r = run(check, endpoint_record(c.server.url()),
                              tls_profile(R"({"alert_thresholds": {)" + c.thresholds + "}}"));
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.rc_text, c.text);
    const Value res = r.to_value()["res"];
    EXPECT_EQ(res["start"], start);
    EXPECT_EQ(res["end"], start + 0.25 + c.took);
    // Differences of epoch seconds keep about a microsecond.
    EXPECT_NEAR(res["handshake_time"].get<double>(), c.took, 1e-6);
  }
}

TEST(TlsCheckVerdict, FailuresOutrankEveryThreshold) {
  // A failed verification is rated before (and instead of) the times and the expiry.
  const test::LeafCert expired = test::make_leaf_cert(
      {.valid_from = std::chrono::hours(-48), .valid_for = std::chrono::hours(-24)});
  OpensslServer server({.cert = expired.cert, .key = expired.key});
  const TlsCheck check;
  const CheckResult r =
      run(check, endpoint_record(server.url()), tls_profile(R"({"alert_thresholds": {
          "handshake_time": {"warning": -1, "critical": -1},
          "certificate_expiry": {"warning": 30, "critical": 7}}})"));
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.rc_text, "The certificate expired on " + test::utc_date(expired.not_after));
}

// ---------------------------------------------------------------- unusable requests

TEST(TlsCheckMalformed, UnusableRequestsRaiseBeforeConnecting) {
  TcpTarget target({.mode = Mode::silent});
  const TlsCheck check;
  const std::string port = port_of(target.port());
  struct Case {
    const char* name;
    std::string record_patch;
    std::string profile_patch;
    bool missing;  // MissingEntry, else InvalidArgument
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no timeouts", "{}", R"({"timeouts": null})", true, "'timeouts'"},
      {"no connect limit", "{}", R"({"timeouts": {"connect": null}})", true, "'connect'"},
      {"no response limit", "{}", R"({"timeouts": {"response": null}})", true, "'response'"},
      {"connect limit 0", R"({"timeouts": {"connect": 0, "response": 5}})", "{}", false,
       "timeouts/connect must be a number of seconds above 0"},
      {"response limit as text", R"({"timeouts": {"connect": 5, "response": "5"}})", "{}", false,
       "timeouts/response must be a number of seconds above 0"},
      {"half the handshake thresholds",
       R"({"alert_thresholds": {"handshake_time": {"warning": 1}}})", "{}", true, "'critical'"},
      {"a threshold as text",
       R"({"alert_thresholds": {"handshake_time": {"warning": "1", "critical": 2}}})", "{}", false,
       "alert_thresholds/handshake_time/warning is not a number"},
      {"half the expiry thresholds",
       R"({"alert_thresholds": {"certificate_expiry": {"critical": 7}}})", "{}", true, "'warning'"},
      {"thresholds not an object", R"({"alert_thresholds": 5})", "{}", false,
       "alert_thresholds must be an object"},
      {"unknown starttls", R"({"starttls": "ftp"})", "{}", false,
       "starttls must be \"smtp\", \"imap\" or \"pop3\""},
      {"starttls not text", R"({"starttls": true})", "{}", false,
       "starttls must be \"smtp\", \"imap\" or \"pop3\""},
      {"a server name with a blank", R"({"server_name": "mail example"})", "{}", false,
       "server_name must be a host name or an IP address"},
      {"an empty server name", R"({"server_name": ""})", "{}", false,
       "server_name must be a host name or an IP address"},
      {"unknown min_protocol", R"({"min_protocol": "TLSv1.1"})", "{}", false,
       "min_protocol must be \"TLSv1.2\" or \"TLSv1.3\""},
      {"tls not an object", R"({"tls": "yes"})", "{}", false, "tls must be an object"},
      {"empty CA file", R"({"tls": {"ca_file": ""}})", "{}", false,
       "tls/ca_file must be the path of a PEM file"},
      {"relative CA file", R"({"tls": {"ca_file": "ca.pem"}})", "{}", false,
       "tls/ca_file must be an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value request = endpoint_record("tls://127.0.0.1:" + port, c.record_patch);
    const Value profile = tls_profile(c.profile_patch);
    try {
      check.perform_single_check(request, profile);
      ADD_FAILURE() << "no error raised";
    } catch (const MissingEntry& e) {
      EXPECT_TRUE(c.missing);
      EXPECT_STREQ(e.what(), c.message.c_str());
    } catch (const InvalidArgument& e) {
      EXPECT_FALSE(c.missing);
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
    // The review names it too.
    EXPECT_FALSE(check.problems(request, profile).empty());
  }
  EXPECT_EQ(target.accepted(), 0);
}

TEST(TlsCheckMalformed, EndpointFormsThatAreRefused) {
  TcpTarget target({.mode = Mode::silent});
  const TlsCheck check;
  const std::string port = port_of(target.port());
  const char* not_tls = "The endpoint URL must be tls://HOST:PORT";
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tls://127.0.0.1", not_tls},
      {"tls://127.0.0.1:", not_tls},
      {"tcp://127.0.0.1:" + port, not_tls},
      {"localhost:" + port, not_tls},
      {"//127.0.0.1:" + port, not_tls},
      {"tls://user:secret@127.0.0.1:" + port, not_tls},
      {"tls://127.0.0.1:" + port + "/path", not_tls},
      {"tls://127.0.0.1:" + port + "?q", not_tls},
      {"tls://127.0.0.1:" + port + "#f", not_tls},
      {"tls://:" + port, not_tls},
      {"tls://[v1.x]:" + port, not_tls},
      {"tls://127.0.0.1:0", "The endpoint URL's port must be a number from 1 to 65535"},
      {"tls://127.0.0.1:65536", "The endpoint URL's port must be a number from 1 to 65535"},
      {"tls://[::1:" + port, "The endpoint URL cannot be parsed"},
      {"127.0.0.1:" + port, "The endpoint URL cannot be parsed"},
      {"tls://127.0.0.1:" + port + " x", "The endpoint URL cannot be parsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      check.perform_single_check(endpoint_record(c.url), tls_profile());
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(target.accepted(), 0);
}

// ---------------------------------------------------------------- stopping and sharing

TEST(TlsCheckStop, AnAttemptInProgressIsCutShort) {
  TcpTarget target({.mode = Mode::silent});
  const TlsCheck check;
  for (const char* starttls : {"smtp", ""}) {
    SCOPED_TRACE(starttls);
    std::atomic<bool> stopping{false};
    const StopToken stop([&] { return stopping.load(); });
    Value profile = tls_profile(R"({"timeouts": {"connect": 30, "response": 3600}})");
    if (*starttls != '\0') profile["starttls"] = starttls;
    auto outcome = std::async(std::launch::async, [&] {
      return check.perform_single_check(
          endpoint_record("tls://127.0.0.1:" + port_of(target.port())), profile, stop);
    });
    ASSERT_TRUE(target.wait_accepted(1, 5s));
    stopping = true;
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the stop was not heard";
    EXPECT_TRUE(std::holds_alternative<CutShort>(outcome.get()));
  }
}

TEST(TlsCheckConcurrency, OneInstanceServesManyWorkers) {
  OpensslServer server;
  const TlsCheck check;
  const Value request = endpoint_record(server.url());
  const Value profile = tls_profile();
  constexpr int THREADS = 4, ROUNDS = 3;
  std::vector<std::future<int>> done;
  for (int t = 0; t < THREADS; ++t) {
    done.push_back(std::async(std::launch::async, [&] {
      int valid = 0;
      for (int i = 0; i < ROUNDS; ++i) valid += run(check, request, profile).rc == 0 ? 1 : 0;
      return valid;
    }));
  }
  int valid = 0;
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    valid += f.get();
  }
  EXPECT_EQ(valid, THREADS * ROUNDS);
}

TEST(TlsCheckInterface, KeysAndLimits) {
  const TlsCheck check;
  std::vector<std::string> keys(check.known_keys().begin(), check.known_keys().end());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "starttls", "server_name", "tls",
                                            "timeouts", "alert_thresholds", "min_protocol"}));
  std::vector<std::string> urls(check.probe_url_keys().begin(), check.probe_url_keys().end());
  EXPECT_EQ(urls, (std::vector<std::string>{"endpoint"}));
  ASSERT_EQ(check.limits().size(), 2u);
  EXPECT_STREQ(check.limits()[0].subkey, "connect");
  EXPECT_STREQ(check.limits()[1].subkey, "response");
  for (const RequestLimit& l : check.limits()) {
    EXPECT_STREQ(l.key, "timeouts");
    EXPECT_EQ(l.bound, TIME_LIMIT_BOUND);
  }
}

// ---------------------------------------------------------------- problems()

constexpr const char* TLS_REFUSED =
    "endpoint is missing or not text: the check raises \"A valid TLS check structure is "
    "required.\"";

Value problems_profile(const std::string& patch = "{}") {
  Value p = Value::parse(R"({
    "profile_name": "tls-test", "_type": "zelkor:tls:1", "alert_hostname": "prod-mail",
    "timeouts": {"connect": 5, "response": 5}, "retries": 0})");
  p.merge_patch(Value::parse(patch));
  return p;
}

TEST(TlsCheckProblems, RecordsAndTheirProblems) {
  const std::vector<test::ProblemRow> rows = {
      {"a clean record", R"({"endpoint": "tls://mail.example.com:465"})", "{}"},
      {"every key", R"({"endpoint": "tls://mail.example.com:25", "starttls": "smtp",
           "server_name": "mx.example.com",
           "tls": {"ca_file": "/etc/ssl/certs/ca-certificates.crt"},
           "min_protocol": "TLSv1.3",
           "alert_thresholds": {"certificate_expiry": {"warning": 30, "critical": 7},
                                "handshake_time": {"warning": 1, "critical": 2}}})",
       "{}"},
      {"IPv6 and a trailing slash", R"({"endpoint": "tls://[2001:db8::1]:993/"})", "{}"},
      {"nulls stand for absent keys", R"({"endpoint": "tls://mail.example.com:995",
           "starttls": null, "server_name": null, "tls": null, "min_protocol": null,
           "alert_thresholds": {"handshake_time": null}})",
       "{}"},
      {"no endpoint", R"({"check_profile": "x"})", "{}", TLS_REFUSED},
      {"a profile of the other check", R"({"endpoint": "tls://a.example:1"})",
       R"({"_type": "zelkor:tcp:1"})",
       "the profile's _type is not \"zelkor:tls:1\": the check raises \"A valid TLS check "
       "structure is required.\""},
      {"refused by the grammar",
       R"({"endpoint": "tls://[::1:25"})",
       "{}",
       {},
       {"endpoint \"tls://[::1:25\" cannot be parsed as a URL"}},
      {"another scheme",
       R"({"endpoint": "smtp://mail.example.com:25"})",
       "{}",
       {},
       {"endpoint \"smtp://mail.example.com:25\" is not a tls://HOST:PORT URL"}},
      {"a password, shown without it",
       R"({"endpoint": "tls://u:secret@mail.example.com:25"})",
       "{}",
       {},
       {"endpoint \"tls://u:***@mail.example.com:25\" has more than tls://HOST:PORT (a user, "
        "path, query or fragment)"}},
      {"a path",
       R"({"endpoint": "tls://mail.example.com:25/x"})",
       "{}",
       {},
       {"endpoint \"tls://mail.example.com:25/x\" has more than tls://HOST:PORT (a user, path, "
        "query or fragment)"}},
      {"no host",
       R"({"endpoint": "tls://:25"})",
       "{}",
       {},
       {"endpoint \"tls://:25\" names no host (write it as tls://HOST:PORT)"}},
      {"no port",
       R"({"endpoint": "tls://mail.example.com"})",
       "{}",
       {},
       {"endpoint \"tls://mail.example.com\" names no port (write it as tls://HOST:PORT)"}},
      {"port 0",
       R"({"endpoint": "tls://mail.example.com:0"})",
       "{}",
       {},
       {"endpoint \"tls://mail.example.com:0\" has a port that is not a number from 1 to 65535"}},
      {"unknown names",
       R"({"endpoint": "tls://a.example:1", "starttls": "ftp", "min_protocol": "SSLv3",
           "server_name": "a b"})",
       "{}",
       {},
       {"starttls \"ftp\" must be \"smtp\", \"imap\" or \"pop3\"",
        "server_name \"a b\" must be a host name or an IP address",
        "min_protocol \"SSLv3\" must be \"TLSv1.2\" or \"TLSv1.3\""}},
      {"CA files",
       R"({"endpoint": "tls://a.example:1", "tls": {"ca_file": "certs/ca.pem"}})",
       "{}",
       {},
       {"tls/ca_file \"certs/ca.pem\" must be an absolute path"}},
      {"a CA file that is no text",
       R"({"endpoint": "tls://a.example:1", "tls": {"ca_file": 5}})",
       "{}",
       {},
       {"tls/ca_file must be the path of a PEM file"}},
      {"tls that is no object",
       R"({"endpoint": "tls://a.example:1", "tls": []})",
       "{}",
       {},
       {"tls must be an object"}},
      {"time limits",
       R"({"endpoint": "tls://a.example:1", "timeouts": {"connect": -1}})",
       "{}",
       {},
       {"timeouts/connect must be a number of seconds above 0", "timeouts/response is missing"}},
      {"no time limits",
       R"({"endpoint": "tls://a.example:1"})",
       R"({"timeouts": null})",
       {},
       {"timeouts is missing"}},
      {"thresholds",
       R"({"endpoint": "tls://a.example:1", "alert_thresholds": {
           "handshake_time": {"warning": "1"},
           "certificate_expiry": {"warning": 30, "critical": "7"}}})",
       "{}",
       {},
       {"alert_thresholds/handshake_time/warning must be a number of seconds",
        "alert_thresholds/handshake_time/critical is missing",
        "alert_thresholds/certificate_expiry/critical must be a number of days"}},
      {"thresholds that are no object",
       R"({"endpoint": "tls://a.example:1", "alert_thresholds": [1]})",
       "{}",
       {},
       {"alert_thresholds must be an object"}},
      {"no alert_hostname",
       R"({"endpoint": "tls://a.example:1"})",
       R"({"alert_hostname": null})",
       {},
       {"alert_hostname is missing"}},
  };
  test::expect_problem_rows(TlsCheck(), problems_profile, rows);
}

TEST(TlsCheckProblems, TheProbeMeetsWhatIsNamed) {
  OpensslServer server;
  const TlsCheck check;
  const Value profile =
      problems_profile(R"({"tls": {"ca_file": ")" + test::test_certs().ca_cert + R"("}})");
  auto record = [](const std::string& url) { return Value{{"endpoint", url}}; };
  EXPECT_TRUE(check.problems(record(server.url()), profile).empty());
  EXPECT_TRUE(check.problems(record(server.url()), profile).warnings.empty());
  EXPECT_EQ(test::result_record(check.perform_single_check(record(server.url()), profile))["rc"],
            0);
  for (const std::string& url : std::vector<std::string>{
           "tls://127.0.0.1", "tcp://127.0.0.1:" + port_of(server.port()), "tls://[::1:25"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(check.problems(record(url), profile).empty());
    EXPECT_THROW(check.perform_single_check(record(url), profile), InvalidArgument);
  }
}

}  // namespace
}  // namespace zelkor
