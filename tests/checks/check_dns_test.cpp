#include "checks/check_dns.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "checks/check_result.h"
#include "checks/regex.h"
#include "common/errors.h"
#include "support/dns_server.h"
#include "support/problem_rows.h"
#include "support/process.h"
#include "support/tcp_targets.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::DnsServer;
using test::SilentDnsServer;

constexpr const char* INVALID = "A valid DNS check structure is required.";
constexpr const char* NOT_OF_THE_FORM =
    "The endpoint URL is not of the form dns://SERVER[:PORT]/NAME";
constexpr const char* NORMAL = "The name server answered normally";

// A profile of the DNS check with nothing but what every check has: every key of its own is
// left at its default unless `patch` sets it (a null value removes a key).
Value dns_profile(const std::string& patch = "{}") {
  Value p = Value::parse(R"({
    "profile_name": "dns-test", "_type": "zelkor:dns:1", "alert_hostname": "prod-dns",
    "retries": 0})");
  p.merge_patch(Value::parse(patch));
  return p;
}

Value endpoint_record(const std::string& url, const std::string& patch = "{}") {
  Value r{{"endpoint", url}, {"check_profile", "dns-test"}};
  r.merge_patch(Value::parse(patch));
  return r;
}

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<std::string> texts_of(const Value& answers) {
  std::vector<std::string> out;
  for (const Value& a : answers) out.push_back(a.get<std::string>());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

Value markers(std::initializer_list<const char*> positive,
              std::initializer_list<const char*> negative) {
  Value p = Value::array(), n = Value::array();
  for (const char* m : positive) p.push_back(m);
  for (const char* m : negative) n.push_back(m);
  return Value{{"positive", std::move(p)}, {"negative", std::move(n)}};
}

// The check's result; the tests that stop a check ask for CutShort themselves.
CheckResult run(const DnsCheck& check, const Value& request, const Value& profile,
                const StopToken& stop = {}) {
  return std::get<CheckResult>(check.perform_single_check(request, profile, stop));
}

// Runs a check on its own thread and gives up waiting after the limit, so that a probe that
// does not honour its deadline fails the test instead of hanging it.
std::optional<CheckOutcome> run_bounded(std::shared_ptr<const DnsCheck> check, Value request,
                                        Value profile, std::chrono::seconds limit,
                                        StopToken stop = {}) {
  auto task = std::make_shared<std::packaged_task<CheckOutcome()>>(
      [check, request = std::move(request), profile = std::move(profile), stop] {
        return check->perform_single_check(request, profile, stop);
      });
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

Value result_record(const std::optional<CheckOutcome>& outcome) {
  if (!outcome) return Value("no result within the test's bound");
  if (const auto* r = std::get_if<CheckResult>(&*outcome)) return r->to_value();
  return Value("cut short");
}

// Wall-clock readings handed out in turn (the last repeats), for exact response times.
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

std::vector<std::string> measured(const CheckResult& r) {
  std::vector<MeasuredField> fields;
  r.probe->measured_fields(fields);
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(fmt::format("{}={}", f.name, f.value));
  return out;
}

// ---------------------------------------------------------------- refusals

TEST(DnsCheckValidation, RefusesUnusableRecordsWithoutAsking) {
  SilentDnsServer silent;
  const DnsCheck check;
  const Value good = endpoint_record(silent.url("host.example.test"));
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
      {"request null", nullptr, dns_profile()},
      {"request empty", Value::object(), dns_profile()},
      {"request not an object", Value::array({1}), dns_profile()},
      {"profile null", good, nullptr},
      {"profile empty", good, Value::object()},
      {"profile without _type", good, dns_profile(R"({"_type": null})")},
      {"profile of the TCP type", good, dns_profile(R"({"_type": "zelkor:tcp:1"})")},
      {"no endpoint", no_endpoint, dns_profile()},
      {"endpoint empty text", with_endpoint(""), dns_profile()},
      {"endpoint null", with_endpoint(nullptr), dns_profile()},
      {"endpoint a number", with_endpoint(53), dns_profile()},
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
  EXPECT_EQ(silent.questions(), 0);
}

// ---------------------------------------------------------------- answers

TEST(DnsCheckAnswers, EveryRecordTypeAnswersWithItsPresentationText) {
  DnsServer server;
  const DnsCheck check;
  struct Case {
    const char* type;
    const char* name;
    std::vector<std::string> answers;  // in any order
  };
  const std::vector<Case> cases = {
      {"A", "host.example.test", {"192.0.2.10"}},
      {"AAAA", "host.example.test", {"2001:db8::10"}},
      {"CNAME", "www.example.test", {"host.example.test."}},
      {"MX", "example.test", {"10 mx1.example.test.", "20 mx2.example.test."}},
      {"NS", "example.test", {"ns.example.test."}},
      {"TXT", "example.test", {"\"v=spf1 -all\""}},
      {"TXT", "multi.example.test", {"\"first part\" \"second part\""}},
      {"SRV", "_ldap._tcp.example.test", {"0 100 389 ldap.example.test."}},
      {"PTR", "10.2.0.192.in-addr.arpa", {"host.example.test."}},
      {"CAA", "example.test", {"0 issue \"ca.example.net\""}},
      // The server follows the alias; only the answers of the type asked for count.
      {"A", "www.example.test", {"192.0.2.10"}},
      // Record types are read whatever their case.
      {"mx", "example.test", {"10 mx1.example.test.", "20 mx2.example.test."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name);
    const Value request =
        endpoint_record(server.url(c.name), fmt::format(R"({{"record_type": "{}"}})", c.type));
    const CheckResult result = run(check, request, dns_profile());
    const Value res = result.to_value()["res"];
    EXPECT_EQ(result.rc, 0) << result.rc_text;
    EXPECT_EQ(result.rc_text, NORMAL);
    EXPECT_EQ(res["rcode"], "NOERROR");
    EXPECT_EQ(res["record_type"], Value(c.type).get<std::string>() == "mx" ? "MX" : c.type);
    EXPECT_EQ(sorted(texts_of(res["answers"])), sorted(c.answers));
  }
  // The serial of the zone's SOA is the server's start time.
  const CheckResult soa =
      run(check, endpoint_record(server.url("example.test"), R"({"record_type": "SOA"})"),
          dns_profile());
  EXPECT_EQ(soa.rc, 0) << soa.rc_text;
  const Value answers = soa.to_value()["res"]["answers"];
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_THAT(answers[0].get<std::string>(),
              testing::MatchesRegex("ns\\.example\\.test\\. hostmaster\\.ns\\.example\\.test\\. "
                                    "[0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+"));
}

TEST(DnsCheckAnswers, RecordFormAndMeasurement) {
  DnsServer server;
  const DnsCheck check;
  EXPECT_EQ(check._type(), "zelkor:dns:1");
  Value request = endpoint_record(server.url("example.test"), R"({"record_type": "MX"})");
  request["alert_hostname"] = "edge-1";
  const CheckResult result = run(check, request, dns_profile(R"({"extra_key": [1]})"));
  const Value record = result.to_value();
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"log", "rc", "rc_text", "req", "res"}));
  EXPECT_EQ(record["req"]["extra_key"], Value::parse("[1]"));
  EXPECT_EQ(record["req"]["alert_hostname"], "edge-1");
  const Value& res = record["res"];
  EXPECT_EQ(keys_of(res), (std::vector<std::string>{
                              "endpoint", "server", "address", "record_type", "transport", "rcode",
                              "answers", "answer_check_results", "start", "end", "elapsed_time"}));
  EXPECT_EQ(res["endpoint"], server.url("example.test"));
  EXPECT_EQ(res["server"], "127.0.0.1");
  EXPECT_EQ(res["address"], "127.0.0.1");
  EXPECT_EQ(res["transport"], "udp");
  EXPECT_TRUE(res["answer_check_results"].is_null());
  EXPECT_GE(res["end"].get<double>(), res["start"].get<double>());
  EXPECT_DOUBLE_EQ(res["elapsed_time"].get<double>(),
                   res["end"].get<double>() - res["start"].get<double>());
  EXPECT_EQ(result.probe->result_code(), 0);
  EXPECT_DOUBLE_EQ(result.probe->elapsed_time(), res["elapsed_time"].get<double>());
  EXPECT_EQ(
      measured(result),
      (std::vector<std::string>{fmt::format("response_time={}", res["elapsed_time"].get<double>()),
                                "answer_count=2", "rcode=0"}));

  // The numeric rcode is the result code.
  const CheckResult nx = run(check, endpoint_record(server.url("nope.example.test")),
                             dns_profile(R"({"expected_rcode": "NXDOMAIN"})"));
  EXPECT_EQ(nx.rc, 0) << nx.rc_text;
  EXPECT_EQ(nx.probe->result_code(), 3);
  EXPECT_EQ(nx.to_value()["res"]["rcode"], "NXDOMAIN");
  EXPECT_THAT(measured(nx), testing::ElementsAre(testing::StartsWith("response_time="),
                                                 "answer_count=0", "rcode=3"));
}

// ---------------------------------------------------------------- transports

TEST(DnsCheckTransport, TcpWhenAsked) {
  DnsServer server;
  const DnsCheck check;
  for (const char* transport : {"tcp", "TCP", "udp"}) {
    SCOPED_TRACE(transport);
    const CheckResult r = run(check,
                              endpoint_record(server.url("host.example.test"),
                                              fmt::format(R"({{"transport": "{}"}})", transport)),
                              dns_profile());
    EXPECT_EQ(r.rc, 0) << r.rc_text;
    EXPECT_EQ(r.to_value()["res"]["transport"], transport[0] == 'u' ? "udp" : "tcp");
    EXPECT_EQ(texts_of(r.to_value()["res"]["answers"]), std::vector<std::string>{"192.0.2.10"});
  }
}

// dnsmasq answers the big TXT set truncated over UDP (a few records and TC set), and whole over
// TCP on the same port.
TEST(DnsCheckTransport, TruncatedAnswerIsAskedAgainOverTcp) {
  DnsServer server;
  const DnsCheck check;
  const CheckResult r =
      run(check, endpoint_record(server.url("big.example.test"), R"({"record_type": "TXT"})"),
          dns_profile(R"({"min_answers": 40})"));
  EXPECT_EQ(r.rc, 0) << r.rc_text;
  const Value res = r.to_value()["res"];
  EXPECT_EQ(res["transport"], "tcp");
  // The record keeps the first 32; the count and the verdict see all of them.
  ASSERT_EQ(res["answers"].size(), dns::MAX_RECORDED_ANSWERS);
  EXPECT_THAT(res["answers"][0].get<std::string>(),
              testing::MatchesRegex("\"record [0-9]+ of a set that does not fit one datagram\""));
  EXPECT_THAT(measured(r),
              testing::Contains(fmt::format("answer_count={}", DnsServer::BIG_TXT_COUNT)));
  const CheckResult too_many =
      run(check, endpoint_record(server.url("big.example.test"), R"({"record_type": "TXT"})"),
          dns_profile(R"({"min_answers": 41})"));
  EXPECT_EQ(too_many.rc, 2);
  EXPECT_EQ(too_many.rc_text, "The name server gave 40 TXT answers, expected at least 41");
}

// ---------------------------------------------------------------- no answer

TEST(DnsCheckNoAnswer, SilentServerEndsAtTheLimit) {
  struct Case {
    const char* transport;
    const char* how;
  };
  for (const Case& c : {Case{"udp", ""}, Case{"tcp", " over TCP"}}) {
    SCOPED_TRACE(c.transport);
    SilentDnsServer silent;
    auto check = std::make_shared<const DnsCheck>();
    const auto outcome =
        run_bounded(check,
                    endpoint_record(silent.url("host.example.test"),
                                    fmt::format(R"({{"transport": "{}"}})", c.transport)),
                    dns_profile(R"({"timeouts": {"response": 0.3}})"), 10s);
    const Value record = result_record(outcome);
    ASSERT_TRUE(record.is_object()) << record;
    EXPECT_EQ(record["rc"], 2);
    EXPECT_EQ(record["rc_text"], fmt::format("The name server 127.0.0.1 port {} did not answer{} "
                                             "within 0.3 seconds",
                                             silent.port(), c.how));
    EXPECT_TRUE(record["res"]["rcode"].is_null());
    EXPECT_EQ(record["res"]["answers"], Value::array());
    EXPECT_EQ(record["res"]["address"], "127.0.0.1");
    const CheckResult& result = std::get<CheckResult>(*outcome);
    EXPECT_EQ(result.probe->result_code(), 0);
    EXPECT_THAT(measured(result), testing::ElementsAre(testing::StartsWith("response_time=")));
    EXPECT_EQ(silent.questions(), 1);
  }
}

TEST(DnsCheckNoAnswer, ClosedPortIsUnreachable) {
  // A port nothing listens on, over either transport.
  const int port = test::free_port();
  const DnsCheck check;
  const std::string url = fmt::format("dns://127.0.0.1:{}/host.example.test", port);
  const CheckResult udp = run(check, endpoint_record(url), dns_profile());
  EXPECT_EQ(udp.rc, 2);
  EXPECT_EQ(udp.rc_text, fmt::format("The name server 127.0.0.1 port {} could not be reached: "
                                     "Connection refused",
                                     port));
  const CheckResult tcp =
      run(check, endpoint_record(url, R"({"transport": "tcp"})"), dns_profile());
  EXPECT_EQ(tcp.rc, 2);
  EXPECT_EQ(tcp.rc_text, fmt::format("The name server 127.0.0.1 port {} could not be reached over "
                                     "TCP: Connection refused",
                                     port));
}

TEST(DnsCheckNoAnswer, StopEndsTheWait) {
  SilentDnsServer silent;
  auto check = std::make_shared<const DnsCheck>();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  std::thread([asked] {
    std::this_thread::sleep_for(300ms);
    asked->store(true);
  }).detach();
  const auto outcome = run_bounded(check, endpoint_record(silent.url("host.example.test")),
                                   dns_profile(R"({"timeouts": {"response": 60}})"), 20s,
                                   StopToken([asked] { return asked->load(); }));
  ASSERT_TRUE(outcome.has_value()) << "the check did not end after the stop";
  EXPECT_TRUE(std::holds_alternative<CutShort>(*outcome));
}

// ---------------------------------------------------------------- rcode and answers

TEST(DnsCheckVerdict, RcodeExpectedAndNot) {
  DnsServer server;
  const DnsCheck check;
  struct Case {
    const char* name;
    const char* patch;
    int rc;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"nope.example.test", "{}", 2, "The name server answered NXDOMAIN, expected NOERROR"},
      {"nope.example.test", R"({"expected_rcode": "NXDOMAIN"})", 0, NORMAL},
      {"nope.example.test", R"({"expected_rcode": "nxdomain"})", 0, NORMAL},
      {"host.example.test", R"({"expected_rcode": "NXDOMAIN"})", 2,
       "The name server answered NOERROR, expected NXDOMAIN"},
      // Outside its zones, with no upstream, the server refuses.
      {"elsewhere.test", "{}", 2, "The name server answered REFUSED, expected NOERROR"},
      {"elsewhere.test", R"({"expected_rcode": "REFUSED"})", 0, NORMAL},
      {"nope.example.test", R"({"expected_rcode": "NXDOMAIN", "min_answers": 1})", 2,
       "The name server gave 0 A answers, expected at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.patch);
    const CheckResult r = run(check, endpoint_record(server.url(c.name), c.patch), dns_profile());
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.rc_text, c.text);
  }
}

TEST(DnsCheckVerdict, MinAnswers) {
  DnsServer server;
  const DnsCheck check;
  struct Case {
    const char* name;
    const char* patch;
    int rc;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"example.test", R"({"record_type": "MX", "min_answers": 2})", 0, NORMAL},
      {"example.test", R"({"record_type": "MX", "min_answers": 3})", 2,
       "The name server gave 2 MX answers, expected at least 3"},
      {"example.test", R"({"record_type": "TXT", "min_answers": 2})", 2,
       "The name server gave 1 TXT answer, expected at least 2"},
      // A name with no record of the type answers NOERROR with nothing.
      {"v4only.example.test", R"({"record_type": "AAAA"})", 2,
       "The name server gave 0 AAAA answers, expected at least 1"},
      {"v4only.example.test", R"({"record_type": "AAAA", "min_answers": 0})", 0, NORMAL},
      // An alias asked for its address type counts only the address.
      {"www.example.test", R"({"record_type": "CNAME", "min_answers": 2})", 2,
       "The name server gave 1 CNAME answer, expected at least 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.patch);
    const CheckResult r = run(check, endpoint_record(server.url(c.name), c.patch), dns_profile());
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.rc_text, c.text);
  }
}

TEST(DnsCheckVerdict, AnswerPatterns) {
  DnsServer server;
  const DnsCheck check;
  struct Case {
    const char* label;
    const char* name;
    const char* patch;
    int rc;
    std::string text;
    Value results;
  };
  const std::vector<Case> cases = {
      {"positives found in some answer", "example.test",
       R"({"record_type": "MX", "answer_checks": {"positive": ["^10 mx1\\.", "mx2"]}})", 0, NORMAL,
       markers({"P", "P"}, {})},
      {"a positive found in none", "example.test",
       R"({"record_type": "MX", "answer_checks": {"positive": ["^10 mx1", "mx3"]}})", 2,
       "No MX answer matched positive pattern 1", markers({"P", "F"}, {})},
      {"a negative found", "example.test",
       R"({"record_type": "MX", "answer_checks": {"negative": ["mx9", "^20 "]}})", 2,
       "An MX answer matched negative pattern 1: 20 mx2.example.test.", markers({}, {"P", "F"})},
      {"both fail: the negative names its answer", "example.test",
       R"({"record_type": "MX", "answer_checks": {"positive": ["mx3"], "negative": ["mx1"]}})", 2,
       "An MX answer matched negative pattern 0: 10 mx1.example.test.", markers({"F"}, {"F"})},
      {"a TXT negative", "example.test",
       R"({"record_type": "TXT", "answer_checks": {"negative": ["spf1"]}})", 2,
       "A TXT answer matched negative pattern 0: \"v=spf1 -all\"", markers({}, {"F"})},
      {"patterns over no answer", "nope.example.test",
       R"({"expected_rcode": "NXDOMAIN", "answer_checks": {"positive": ["."], "negative": ["."]}})",
       2, "No A answer matched positive pattern 0", markers({"F"}, {"P"})},
      {"empty answer checks", "host.example.test", R"({"answer_checks": {}})", 0, NORMAL,
       markers({}, {})},
      {"no answer checks", "host.example.test", "{}", 0, NORMAL, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CheckResult r = run(check, endpoint_record(server.url(c.name), c.patch), dns_profile());
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.rc_text, c.text);
    EXPECT_EQ(r.to_value()["res"]["answer_check_results"], c.results);
  }
}

TEST(DnsCheckVerdict, ThresholdsAndPrecedence) {
  DnsServer server;
  struct Case {
    const char* label;
    const char* name;
    const char* patch;
    int rc;
    const char* text;
  };
  const char* warning = "Response time (0.512000) exceeded the warning threshold (0.400000)";
  const char* critical = "Response time (0.512000) exceeded the critical threshold (0.500000)";
  const std::vector<Case> cases = {
      {"below both", "host.example.test",
       R"({"alert_thresholds": {"response_time": {"warning": 1, "critical": 2}}})", 0, NORMAL},
      {"above warning", "host.example.test",
       R"({"alert_thresholds": {"response_time": {"warning": 0.4, "critical": 1}}})", 1, warning},
      {"above critical", "host.example.test",
       R"({"alert_thresholds": {"response_time": {"warning": 0.4, "critical": 0.5}}})", 2,
       critical},
      {"a failed pattern after a warning time", "host.example.test",
       R"({"alert_thresholds": {"response_time": {"warning": 0.4, "critical": 1}},
           "answer_checks": {"positive": ["^10\\."]}})",
       2, "No A answer matched positive pattern 0"},
      {"a failed pattern after a critical time", "host.example.test",
       R"({"alert_thresholds": {"response_time": {"warning": 0.4, "critical": 0.5}},
           "answer_checks": {"negative": ["192"]}})",
       2, "An A answer matched negative pattern 0: 192.0.2.10"},
      {"patterns that hold keep the time's verdict", "host.example.test",
       R"({"alert_thresholds": {"response_time": {"warning": 0.4, "critical": 1}},
           "answer_checks": {"positive": ["192"]}})",
       1, warning},
      {"the rcode before the time", "nope.example.test",
       R"({"alert_thresholds": {"response_time": {"warning": 0.4, "critical": 0.5}}})", 2,
       "The name server answered NXDOMAIN, expected NOERROR"},
      {"too few answers before the time", "example.test",
       R"({"record_type": "MX", "min_answers": 3,
           "alert_thresholds": {"response_time": {"warning": 0.4, "critical": 1}}})",
       2, "The name server gave 2 MX answers, expected at least 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const DnsCheck check({.clock = std::make_shared<ScriptedClock>(std::vector{100.0, 100.512})});
    const CheckResult r = run(check, endpoint_record(server.url(c.name), c.patch), dns_profile());
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.rc_text, c.text);
    EXPECT_DOUBLE_EQ(r.to_value()["res"]["elapsed_time"].get<double>(), 100.512 - 100.0);
  }
}

// ---------------------------------------------------------------- endpoints

TEST(DnsCheckEndpoints, FormsThatAsk) {
  const bool ipv6 = DnsServer::ipv6_loopback();
  DnsServer server({.ipv6 = ipv6});
  const DnsCheck check;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    const char* server;
  };
  std::vector<Case> cases = {
      {"dns://127.0.0.1:" + port + "/host.example.test", "127.0.0.1"},
      {"DNS://127.0.0.1:" + port + "/host.example.test.", "127.0.0.1"},
      // A host name is resolved once per check, here from /etc/hosts.
      {"dns://localhost:" + port + "/host.example.test", "localhost"},
  };
  if (ipv6) cases.push_back({"dns://[::1]:" + port + "/host.example.test", "::1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const CheckResult r = run(check, endpoint_record(c.url), dns_profile());
    EXPECT_EQ(r.rc, 0) << r.rc_text;
    const Value res = r.to_value()["res"];
    EXPECT_EQ(res["server"], c.server);
    EXPECT_EQ(texts_of(res["answers"]), std::vector<std::string>{"192.0.2.10"});
  }
}

TEST(DnsCheckEndpoints, UrlsNotOfTheFormRaiseBeforeAsking) {
  SilentDnsServer silent;
  const DnsCheck check;
  const std::string port = std::to_string(silent.port());
  for (const std::string& url : std::vector<std::string>{
           "tcp://127.0.0.1:" + port + "/host.example.test",
           "127.0.0.1:" + port,
           "dns://127.0.0.1:" + port,
           "dns://127.0.0.1:" + port + "/",
           "dns://127.0.0.1:0/host.example.test",
           "dns://127.0.0.1:" + port + "/a..b",
           "dns://127.0.0.1:" + port + "/host example",
           "dns://user:secret@127.0.0.1:" + port + "/host.example.test",
           "dns://::1/host.example.test",
           "dns://[::1/host.example.test",
           "dns://:" + port + "/host.example.test",
       }) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(check.problems(endpoint_record(url), dns_profile()).empty());
    try {
      check.perform_single_check(endpoint_record(url), dns_profile());
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), NOT_OF_THE_FORM);
    }
  }
  EXPECT_EQ(silent.questions(), 0);
}

// ---------------------------------------------------------------- hostile servers

TEST(DnsCheckHostile, ServersThatNeverFinishAnAnswer) {
  using test::TcpTarget;
  using Mode = test::TcpTargetOptions::Mode;
  struct Case {
    const char* label;
    test::TcpTargetOptions target;
    std::string text;  // a pattern of what follows "The name server 127.0.0.1 port P "
  };
  const std::vector<Case> cases = {
      // A length of 64 bytes, then one byte every 100 ms: each read comes in time, the answer
      // never does.
      {"trickling",
       {.mode = Mode::banner,
        .banner = std::string("\x00\x40", 2) + std::string(64, 'x'),
        .piece = 1,
        .gap = 100ms},
       "did not answer over TCP within 0\\.5 seconds$"},
      // It closes with the question unread, which the kernel may turn into a reset.
      {"closing mid-answer",
       {.mode = Mode::banner, .banner = std::string("\x00\x40xyz", 5), .close_after_banner = true},
       "(closed|reset) the TCP connection before its answer was complete"},
      {"not a DNS message",
       {.mode = Mode::banner, .banner = std::string("\x00\x05hello", 7)},
       "gave an answer that could not be read over TCP: "},
      {"silent", {.mode = Mode::silent}, "did not answer over TCP within 0\\.5 seconds$"},
      {"reset", {.mode = Mode::reset}, "reset the TCP connection before its answer was complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TcpTarget target(c.target);
    auto check = std::make_shared<const DnsCheck>();
    const auto outcome = run_bounded(
        check,
        endpoint_record(fmt::format("dns://127.0.0.1:{}/host.example.test", target.port()),
                        R"({"transport": "tcp", "timeouts": {"response": 0.5}})"),
        dns_profile(), 10s);
    const Value record = result_record(outcome);
    ASSERT_TRUE(record.is_object()) << record;
    EXPECT_EQ(record["rc"], 2);
    EXPECT_THAT(record["rc_text"].get<std::string>(),
                testing::ContainsRegex(fmt::format("^The name server 127\\.0\\.0\\.1 port {} {}",
                                                   target.port(), c.text)));
  }
}

// ---------------------------------------------------------------- the system's resolvers

// A run inside namespaces of its own, its result records as a JSON array; skipped where the
// namespaces cannot be made.
#define RUN_ISOLATED(result, body, resolv_conf)                                   \
  const test::IsolatedRun result = test::run_isolated(body, resolv_conf, 60s);    \
  if (!result.ran) GTEST_SKIP() << "no namespaces of its own: " << result.output; \
  ASSERT_EQ(result.status, 0) << result.output

// The record forms of the results, for the parent.
template <typename... Results>
std::string records_of(const Results&... results) {
  return Value::array({results.to_value()...}).dump();
}

TEST(DnsCheckSystemResolver, AsksTheNameServersOfEtcResolvConf) {
  test::TempDir dir("zelkor-dns-resolv");
  const std::string conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  auto body = [] {
    DnsServer server({.port = 53});
    const DnsCheck check;  // reads /etc/resolv.conf, which the namespace shows as the test's
    return records_of(
        run(check, endpoint_record("dns:///host.example.test"), dns_profile()),
        run(check, endpoint_record("dns:///example.test", R"({"record_type": "MX"})"),
            dns_profile()),
        // Port 53 by default.
        run(check, endpoint_record("dns://127.0.0.1/host.example.test"), dns_profile()),
        // The server's own name is resolved by the system, which asks the same server.
        run(check, endpoint_record("dns://no-such-server.example.test/host.example.test"),
            dns_profile()));
  };
  RUN_ISOLATED(isolated, body, conf);
  const Value records = Value::parse(isolated.output);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["rc"], 0) << records[0];
  EXPECT_EQ(records[0]["res"]["server"], "127.0.0.1");
  EXPECT_EQ(records[0]["res"]["answers"], Value::parse(R"(["192.0.2.10"])"));
  EXPECT_EQ(records[1]["rc"], 0) << records[1];
  EXPECT_EQ(records[1]["res"]["answers"].size(), 2u);
  EXPECT_EQ(records[2]["rc"], 0) << records[2];
  EXPECT_EQ(records[3]["rc"], 2);
  EXPECT_THAT(records[3]["rc_text"].get<std::string>(),
              testing::StartsWith("The name server's name no-such-server.example.test could not "
                                  "be resolved: "));
}

TEST(DnsCheckSystemResolver, SilentFirstServerLeavesTimeForTheNext) {
  test::TempDir dir("zelkor-dns-resolv");
  const std::string conf = dir.write("resolv.conf", "nameserver 127.0.0.2\nnameserver 127.0.0.1\n");
  auto body = [] {
    DnsServer server({.port = 53});
    SilentDnsServer silent("127.0.0.2", 53);
    const DnsCheck check;
    return records_of(run(check, endpoint_record("dns:///host.example.test"),
                          dns_profile(R"({"timeouts": {"response": 2}})")));
  };
  RUN_ISOLATED(isolated, body, conf);
  const Value record = Value::parse(isolated.output)[0];
  EXPECT_EQ(record["rc"], 0) << record;
  EXPECT_EQ(record["res"]["server"], "127.0.0.1");
}

TEST(DnsCheckSystemResolver, NoServerAnswers) {
  test::TempDir dir("zelkor-dns-resolv");
  // 192.0.2.53 has no route inside the namespace: nothing leaves it.
  const std::string conf =
      dir.write("resolv.conf", "nameserver 127.0.0.2\nnameserver 192.0.2.53\n");
  auto body = [] {
    SilentDnsServer silent("127.0.0.2", 53);
    const DnsCheck check;
    return records_of(run(check, endpoint_record("dns:///host.example.test"),
                          dns_profile(R"({"timeouts": {"response": 1}})")));
  };
  RUN_ISOLATED(isolated, body, conf);
  const Value record = Value::parse(isolated.output)[0];
  EXPECT_EQ(record["rc"], 2);
  EXPECT_EQ(record["rc_text"],
            "None of the system's name servers answered: 127.0.0.2 port 53 did not answer within "
            "0.5 seconds; 192.0.2.53 port 53 could not be reached: Network is unreachable");
  EXPECT_EQ(record["res"]["server"], "192.0.2.53");
}

// The machine's own resolver configuration, in a network that reaches none of its servers (the
// sandbox's own resolver is not to be asked): a clear status 2 within the time limit.
TEST(DnsCheckSystemResolver, MachineResolverOutOfReach) {
  auto body = [] {
    auto check = std::make_shared<const DnsCheck>();
    const auto outcome = run_bounded(check, endpoint_record("dns:///localhost"),
                                     dns_profile(R"({"timeouts": {"response": 1}})"), 10s);
    return Value::array({result_record(outcome)}).dump();
  };
  RUN_ISOLATED(isolated, body, "");
  const Value record = Value::parse(isolated.output)[0];
  ASSERT_TRUE(record.is_object()) << record;
  EXPECT_EQ(record["rc"], 2);
  EXPECT_THAT(record["rc_text"].get<std::string>(),
              testing::AnyOf(testing::StartsWith("The system's name server "),
                             testing::StartsWith("None of the system's name servers answered: "),
                             testing::StartsWith("The system's resolver configuration ")));
}

TEST(DnsCheckSystemResolver, UnusableResolverConfiguration) {
  test::TempDir dir("zelkor-dns-resolv");
  const std::string none = dir.file("none.conf");
  const std::string empty = dir.write("empty.conf", "search example.test\n");
  const std::string broken = dir.write("broken.conf", "nameserver not-an-address\n");
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {none, "The system's resolver configuration " + none +
                 " could not be read: Could not open the files"},
      {empty, "The system's resolver configuration " + empty + " names no name server"},
      {broken, "The system's resolver configuration " + broken + " could not be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DnsCheck check({.resolv_conf = c.path});
    const CheckResult r = run(check, endpoint_record("dns:///host.example.test"), dns_profile());
    EXPECT_EQ(r.rc, 2);
    EXPECT_THAT(r.rc_text, testing::StartsWith(c.text));
    EXPECT_TRUE(r.to_value()["res"]["server"].is_null());
    EXPECT_TRUE(r.to_value()["res"]["address"].is_null());
  }
}

// ---------------------------------------------------------------- problems()

constexpr const char* DNS_REFUSED =
    "endpoint is missing or not text: the check raises \"A valid DNS check structure is "
    "required.\"";

TEST(DnsCheckProblems, RecordsAndTheirProblems) {
  const std::vector<test::ProblemRow> rows = {
      {"a clean record", R"({"endpoint": "dns://192.0.2.1/example.com", "check_profile": "x"})",
       "{}"},
      {"every key", R"({"endpoint": "dns://[2001:db8::1]:5353/_sip._tcp.example.com."})",
       R"({"record_type": "srv", "transport": "tcp", "expected_rcode": "NOERROR",
           "min_answers": 2, "timeouts": {"response": 2.5},
           "alert_thresholds": {"response_time": {"warning": 0.5, "critical": 1}},
           "answer_checks": {"positive": ["5060"], "negative": ["^0 "]}})"},
      {"the system's resolvers", R"({"endpoint": "dns:///example.com"})", "{}"},
      {"a server by name", R"({"endpoint": "dns://ns1.example.net:53/example.com"})", "{}"},
      {"the root", R"({"endpoint": "dns://192.0.2.1/."})", R"({"record_type": "NS"})"},
      {"NOTIMP and other rcodes", R"({"endpoint": "dns://192.0.2.1/example.com"})",
       R"({"expected_rcode": "notimp"})"},
      {"no endpoint", R"({"check_profile": "x"})", "{}", DNS_REFUSED},
      {"a profile of the other check", R"({"endpoint": "dns://192.0.2.1/a"})",
       R"({"_type": "zelkor:tcp:1"})",
       "the profile's _type is not \"zelkor:dns:1\": the check raises \"A valid DNS check "
       "structure is required.\""},
      {"another scheme",
       R"({"endpoint": "tcp://192.0.2.1:53/a"})",
       "{}",
       {},
       {"endpoint \"tcp://192.0.2.1:53/a\" is not a dns:// URL (write it as "
        "dns://SERVER[:PORT]/NAME)"}},
      {"a password",
       R"({"endpoint": "dns://u:secret@192.0.2.1/a"})",
       "{}",
       {},
       {"endpoint \"dns://u:***@192.0.2.1/a\" has a user name before the server, which a DNS "
        "question cannot carry"}},
      {"a port without server",
       R"({"endpoint": "dns://:53/a"})",
       "{}",
       {},
       {"endpoint \"dns://:53/a\" names a port but no server"}},
      {"IPv6 without brackets",
       R"({"endpoint": "dns://2001:db8::1/a"})",
       "{}",
       {},
       {"endpoint \"dns://2001:db8::1/a\" names a server that is neither an IPv4 address, an "
        "IPv6 address in brackets nor a host name"}},
      {"a number that is no address",
       R"({"endpoint": "dns://300.1.1.1/a"})",
       "{}",
       {},
       {"endpoint \"dns://300.1.1.1/a\" names a server that is neither an IPv4 address, an "
        "IPv6 address in brackets nor a host name"}},
      {"port 0",
       R"({"endpoint": "dns://192.0.2.1:0/a"})",
       "{}",
       {},
       {"endpoint \"dns://192.0.2.1:0/a\" has a port that is not a number from 1 to 65535"}},
      {"no name",
       R"({"endpoint": "dns://192.0.2.1"})",
       "{}",
       {},
       {"endpoint \"dns://192.0.2.1\" names no name to ask for (write it as "
        "dns://SERVER[:PORT]/NAME)"}},
      {"a query after the name",
       R"({"endpoint": "dns://192.0.2.1/example.com?type=MX"})",
       "{}",
       {},
       {"endpoint \"dns://192.0.2.1/example.com?type=MX\" asks for a name that is not a DNS "
        "name"}},
      {"a label above 63",
       R"({"endpoint": "dns://192.0.2.1/)" + std::string(64, 'a') + R"(.com"})",
       "{}",
       {},
       {"endpoint \"dns://192.0.2.1/" + std::string(64, 'a') +
        ".com\" asks for a name that is not a DNS name"}},
      {"unknown values",
       R"({"endpoint": "dns://192.0.2.1/a"})",
       R"({"record_type": "ANY", "transport": "quic", "expected_rcode": "OK"})",
       {},
       {"record_type \"ANY\" is not one of A, AAAA, CNAME, MX, NS, TXT, SOA, SRV, PTR, CAA",
        "transport \"quic\" is not \"udp\" or \"tcp\"",
        "expected_rcode \"OK\" is not the name of a response code (NOERROR, NXDOMAIN, SERVFAIL, "
        "REFUSED, ...)"}},
      {"values of the wrong kind",
       R"({"endpoint": "dns://192.0.2.1/a"})",
       R"({"record_type": 1, "transport": true, "expected_rcode": 3, "min_answers": "1"})",
       {},
       {"record_type 1 is not one of A, AAAA, CNAME, MX, NS, TXT, SOA, SRV, PTR, CAA",
        "transport true is not \"udp\" or \"tcp\"",
        "expected_rcode 3 is not the name of a response code (NOERROR, NXDOMAIN, SERVFAIL, "
        "REFUSED, ...)",
        "min_answers must be a whole number of at least 0"}},
      {"min_answers below 0 or a fraction",
       R"({"endpoint": "dns://192.0.2.1/a", "min_answers": 1.5})",
       "{}",
       {},
       {"min_answers must be a whole number of at least 0"}},
      {"time limits",
       R"({"endpoint": "dns://192.0.2.1/a", "timeouts": {"response": 0}})",
       "{}",
       {},
       {"timeouts/response must be a positive number of seconds"}},
      {"timeouts not an object",
       R"({"endpoint": "dns://192.0.2.1/a", "timeouts": 5})",
       "{}",
       {},
       {"timeouts must be an object"}},
      {"half the thresholds",
       R"({"endpoint": "dns://192.0.2.1/a",
           "alert_thresholds": {"response_time": {"warning": 1}}})",
       "{}",
       {},
       {"alert_thresholds/response_time/critical is missing"}},
      {"thresholds of another type are not read",
       R"({"endpoint": "dns://192.0.2.1/a",
           "alert_thresholds": {"connect_time": {"warning": 1}}})",
       "{}"},
      {"answer checks that are no object",
       R"({"endpoint": "dns://192.0.2.1/a", "answer_checks": ["x"]})",
       "{}",
       {},
       {"answer_checks must be an object"}},
      {"answer patterns",
       R"({"endpoint": "dns://192.0.2.1/a",
           "answer_checks": {"positive": ["10", null], "negative": ["[a-"]}})",
       "{}",
       {},
       {"answer_checks/positive[1] must be text",
        "answer_checks/negative[0] \"[a-\" does not compile: missing terminating ] for "
        "character class at offset 3"}},
      {"no alert_hostname",
       R"({"endpoint": "dns://192.0.2.1/a"})",
       R"({"alert_hostname": null})",
       {},
       {"alert_hostname is missing"}},
  };
  test::expect_problem_rows(DnsCheck(), dns_profile, rows);
}

TEST(DnsCheckProblems, TheProbeMeetsWhatIsNamed) {
  SilentDnsServer silent;
  const DnsCheck check;
  const Value record = endpoint_record(silent.url("host.example.test"));
  struct Case {
    const char* patch;
    const char* raised;  // null: RegexError
  };
  const std::vector<Case> cases = {
      {R"({"record_type": "ANY"})", "The record type is not one the DNS check asks for"},
      {R"({"transport": "quic"})", "The transport must be \"udp\" or \"tcp\""},
      {R"({"expected_rcode": "OK"})", "The expected rcode is not the name of a response code"},
      {R"({"min_answers": -1})",
       "The least number of answers must be a whole number of at least 0"},
      {R"({"timeouts": {"response": "5"}})", "The response time limit must be a positive number"},
      {R"({"alert_thresholds": {"response_time": {"warning": "1", "critical": 2}}})",
       "The response_time thresholds must be numbers"},
      {R"({"answer_checks": {"positive": "x"}})",
       "The answer checks must be an object of arrays of text patterns"},
      {R"({"answer_checks": {"negative": ["[a-"]}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    const Value profile = dns_profile(c.patch);
    EXPECT_FALSE(check.problems(record, profile).empty());
    if (c.raised == nullptr) {
      EXPECT_THROW(check.perform_single_check(record, profile), RegexError);
      continue;
    }
    try {
      check.perform_single_check(record, profile);
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.raised);
    }
  }
  // A threshold given half is missing when met.
  EXPECT_THROW(check.perform_single_check(
                   record, dns_profile(R"({"alert_thresholds": {"response_time": {}}})")),
               MissingEntry);
  // Nothing was asked for any of them.
  EXPECT_EQ(silent.questions(), 0);
}

TEST(DnsCheckKeys, KeysAndLimits) {
  const DnsCheck check;
  std::vector<std::string> keys(check.known_keys().begin(), check.known_keys().end());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "record_type", "transport",
                                            "expected_rcode", "answer_checks", "min_answers",
                                            "timeouts", "alert_thresholds"}));
  ASSERT_EQ(check.limits().size(), 1u);
  EXPECT_STREQ(check.limits()[0].key, "timeouts");
  EXPECT_STREQ(check.limits()[0].subkey, "response");
  EXPECT_EQ(check.limits()[0].bound, TIME_LIMIT_BOUND);
  ASSERT_EQ(check.probe_url_keys().size(), 1u);
  EXPECT_STREQ(check.probe_url_keys()[0], "endpoint");
}

// ---------------------------------------------------------------- concurrency

TEST(DnsCheckConcurrency, OneInstanceServesManyWorkers) {
  DnsServer server;
  auto check = std::make_shared<const DnsCheck>();
  constexpr int THREADS = 8, ROUNDS = 10;
  std::vector<std::future<int>> done;
  for (int t = 0; t < THREADS; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      int normal = 0;
      for (int i = 0; i < ROUNDS; ++i) {
        const char* patch = t % 2 == 0 ? R"({"record_type": "MX",
            "answer_checks": {"positive": ["mx1"], "negative": ["mx9"]}})"
                                       : R"({"transport": "tcp"})";
        const CheckResult r = run(
            *check,
            endpoint_record(server.url(t % 2 == 0 ? "example.test" : "host.example.test"), patch),
            dns_profile());
        normal += r.rc == 0;
      }
      return normal;
    }));
  }
  int normal = 0;
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    normal += f.get();
  }
  EXPECT_EQ(normal, THREADS * ROUNDS);
}

}  // namespace
}  // namespace zelkor
