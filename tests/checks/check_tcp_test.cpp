#include "checks/check_tcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "checks/check_result.h"
#include "checks/regex.h"
#include "checks/request_fields.h"
#include "common/errors.h"
#include "common/handles.h"
#include "support/http_records.h"
#include "support/pattern_bait.h"
#include "support/problem_rows.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tcp_targets.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::TcpTarget;
using test::TcpTargetOptions;
using Mode = TcpTargetOptions::Mode;

constexpr const char* INVALID = "A valid TCP check structure is required.";
constexpr const char* NORMAL = "The service is responding normally";
constexpr const char* UNEXPECTED = "The service returned an unexpected result code";
constexpr const char* BANNER_TIMEOUT =
    "Connection succeeded but a timeout occurred while waiting for the service banner";
constexpr const char* WARNING = "Response time exceeded the warning threshold";
constexpr const char* CRITICAL = "Response time exceeded the critical threshold";
constexpr const char* POSITIVE_FAILED = "One or more positive content checks failed";
constexpr const char* NEGATIVE_FAILED = "One or more negative content checks failed";
constexpr const char* CLOSED = "The service closed the connection before sending a banner";
constexpr const char* SEND_INVALID =
    "The send value must be text whose every backslash starts an escape";
constexpr const char* SEND_TIMEOUT =
    "Connection succeeded but a timeout occurred while sending to the service";
constexpr const char* SEND_RESET = "The service reset the connection while the check was sending";
constexpr const char* SEND_WARNING =
    "send is set but banner_check is not true: the text is sent and the reply never read";

// The example TCP profile, with a short banner limit so that silent services end tests quickly.
Value tcp_profile() {
  return Value::parse(R"({
    "profile_name": "tcp-default", "_type": "zelkor:tcp:1", "alert_hostname": "prod-services",
    "alert_thresholds": {"connect_time": {"critical": 10, "warning": 5}},
    "timeouts": {"connect": 5, "banner": 0.3}, "retries": 6})");
}

Value with_banner_checks(Value profile, const Value& checks) {
  profile["banner_check"] = true;
  if (!checks.is_null()) profile["banner_checks"] = checks;
  return profile;
}

Value endpoint_record(const std::string& url) {
  return Value{{"endpoint", url}, {"check_profile", "tcp-default"}};
}

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

Value markers(std::initializer_list<const char*> ms) {
  Value a = Value::array();
  for (const char* m : ms) a.push_back(bytes_value(m));
  return a;
}

Value results(Value positive, Value negative) {
  return Value{{"positive", std::move(positive)}, {"negative", std::move(negative)}};
}

std::string replace_port(std::string s, int port) {
  auto at = s.find("{port}");
  if (at != std::string::npos) s.replace(at, 6, std::to_string(port));
  return s;
}

int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// The check's result: the TCP check is never cut short.
CheckResult run(const TcpCheck& check, const Value& request, const Value& profile) {
  return std::get<CheckResult>(check.perform_single_check(request, profile));
}

// Runs a check on its own thread and gives up waiting after the limit, so that a probe that
// does not honour its deadline fails the test instead of hanging it.
std::optional<CheckResult> run_bounded(std::shared_ptr<const TcpCheck> check, Value request,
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

// Wall-clock readings handed out in turn (the last repeats), for exact connection times.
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

TEST(TcpCheckValidation, RefusesUnusableRecordsWithoutConnecting) {
  TcpTarget target;
  TcpCheck check;
  const Value good_request = endpoint_record(target.url());
  Value http_profile = tcp_profile();
  http_profile["_type"] = "zelkor:http:1";
  Value untyped_profile = tcp_profile();
  untyped_profile.erase("_type");
  Value numeric_type_profile = tcp_profile();
  numeric_type_profile["_type"] = 1;
  Value request_claims_tcp = good_request;
  request_claims_tcp["_type"] = "zelkor:tcp:1";

  struct Case {
    const char* name;
    Value request;
    Value profile;
  };
  auto with_endpoint = [&](Value v) {
    Value r = good_request;
    r["endpoint"] = std::move(v);
    return r;
  };
  Value no_endpoint = good_request;
  no_endpoint.erase("endpoint");
  const std::vector<Case> cases = {
      {"request null", nullptr, tcp_profile()},
      {"request empty", Value::object(), tcp_profile()},
      {"request not an object", Value::array({1}), tcp_profile()},
      {"profile null", good_request, nullptr},
      {"profile empty", good_request, Value::object()},
      {"profile without _type", good_request, untyped_profile},
      {"profile of the HTTP type", good_request, http_profile},
      {"profile _type not text", good_request, numeric_type_profile},
      {"only the request claims the TCP type", request_claims_tcp, http_profile},
      {"no endpoint", no_endpoint, tcp_profile()},
      {"endpoint empty text", with_endpoint(""), tcp_profile()},
      {"endpoint null", with_endpoint(nullptr), tcp_profile()},
      {"endpoint false", with_endpoint(false), tcp_profile()},
      {"endpoint 0", with_endpoint(0), tcp_profile()},
      {"endpoint 0.0", with_endpoint(0.0), tcp_profile()},
      {"endpoint a number", with_endpoint(8080), tcp_profile()},
      {"endpoint an object", with_endpoint(Value{{"host", "x"}}), tcp_profile()},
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
  // Connections are accepted in order, so one good check accepted first proves none came before.
  EXPECT_EQ(run(check, good_request, tcp_profile()).rc, 0);
  ASSERT_TRUE(target.wait_accepted(1, 5s));
  EXPECT_EQ(target.accepted(), 1);
}

TEST(TcpCheckConnection, ConnectedServiceIsNormal) {
  TcpTarget target({.mode = Mode::silent});
  TcpCheck check;
  EXPECT_EQ(check._type(), "zelkor:tcp:1");
  Value profile = tcp_profile();
  profile["extra_key"] = Value{{"kept", true}};
  Value request = endpoint_record(target.url());
  request["_type"] = "something:else";  // only the profile's own type is validated
  request["alert_hostname"] = "edge-1";

  const CheckResult result = run(check, request, profile);
  const Value record = result.to_value();

  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"log", "rc", "rc_text", "req", "res"}));
  EXPECT_EQ(record["log"], Value::array());
  EXPECT_EQ(result.rc, 0);
  EXPECT_EQ(record["rc"], 0);
  EXPECT_EQ(result.rc_text, NORMAL);
  EXPECT_EQ(record["rc_text"], NORMAL);
  EXPECT_EQ(record["req"]["extra_key"], profile["extra_key"]);
  EXPECT_EQ(record["req"]["alert_hostname"], "edge-1");
  EXPECT_EQ(record["req"]["_type"], "something:else");
  EXPECT_EQ(record["req"]["check_profile"], "tcp-default");

  const Value& res = record["res"];
  EXPECT_EQ(keys_of(res), (std::vector<std::string>{"endpoint", "banner_check_results", "start",
                                                    "rc", "end", "elapsed_time"}));
  EXPECT_EQ(res["endpoint"], target.url());
  EXPECT_TRUE(res["banner_check_results"].is_null());
  EXPECT_EQ(res["rc"], 0);
  EXPECT_LE(res["start"].get<double>(), res["end"].get<double>());
  EXPECT_DOUBLE_EQ(res["elapsed_time"].get<double>(),
                   res["end"].get<double>() - res["start"].get<double>());

  // The socket is closed afterwards and nothing was ever sent.
  ASSERT_TRUE(target.wait_closed_by_client(1, 5s));
  EXPECT_EQ(target.bytes_received(), 0u);
}

TEST(TcpCheckConnection, EndpointFormsThatConnect) {
  TcpTarget target({.mode = Mode::silent});
  TcpCheck check;
  struct Case {
    std::string url;
    std::string shown;  // the endpoint as the result writes it; empty: as written
  };
  const std::vector<Case> urls = {
      {"tcp://127.0.0.1:{port}", ""},
      {"smtp://LOCALHOST:{port}/ignored/path?and=query#fragment", ""},
      {"//127.0.0.1:{port}", ""},
      // A result never carries the password.
      {"tcp://user:secret@127.0.0.1:{port}", "tcp://user:***@127.0.0.1:{port}"},
      {"anything://127.0.0.1:000{port}", ""},
      // Taken as a browser takes a URL, as the HTTP check does.
      {"tcp://127.0.0.1:{port}/a b?c=\"d\"#e|f", ""},
      {"tcp://127.0.0.1:{port}/caf\xC3\xA9", ""},
  };
  for (const auto& c : urls) {
    const std::string url = replace_port(c.url, target.port());
    SCOPED_TRACE(url);
    const CheckResult result = run(check, endpoint_record(url), tcp_profile());
    EXPECT_EQ(result.rc, 0);
    const Value res = result.to_value()["res"];
    EXPECT_EQ(res["rc"], 0);
    EXPECT_EQ(res["endpoint"], c.shown.empty() ? url : replace_port(c.shown, target.port()));
  }
  EXPECT_TRUE(target.wait_accepted(static_cast<int>(urls.size()), 5s));
}

TEST(TcpCheckConnection, FailuresAreCriticalResults) {
  TcpTarget live({.mode = Mode::silent});
  const test::ClosedPort closed;
  const int nobody = closed.port();
  TcpCheck check;
  // Thresholds are only read after a successful connection, so a failure never needs them.
  Value profile = tcp_profile();
  profile.erase("alert_thresholds");
  profile["banner_check"] = true;

  struct Case {
    const char* name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"refused", "tcp://127.0.0.1:" + std::to_string(nobody)},
      {"no port", "tcp://127.0.0.1"},
      {"empty port", "tcp://127.0.0.1:/"},
      {"port above 65535", "tcp://127.0.0.1:65536"},
      {"port beyond any integer", "tcp://127.0.0.1:99999999999999999999999"},
      {"port 0", "tcp://127.0.0.1:0"},
      {"no scheme, named host", replace_port("localhost:{port}", live.port())},
      {"no scheme, address", replace_port("127.0.0.1:{port}", live.port())},
      {"empty host", replace_port("tcp://:{port}", live.port())},
      {"IPv6 address", replace_port("tcp://[::1]:{port}", live.port())},
      {"future address format", replace_port("tcp://[v1.x]:{port}", live.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckResult result = run(check, endpoint_record(c.url), profile);
    EXPECT_EQ(result.rc, 2);
    EXPECT_EQ(result.rc_text, UNEXPECTED);
    const Value res = result.to_value()["res"];
    EXPECT_EQ(keys_of(res), (std::vector<std::string>{"endpoint", "banner_check_results", "start",
                                                      "rc", "end", "elapsed_time"}));
    EXPECT_EQ(res["rc"], 2);
    EXPECT_EQ(res["endpoint"], c.url);
    EXPECT_TRUE(res["banner_check_results"].is_null());
    EXPECT_GE(res["elapsed_time"].get<double>(), 0.0);
  }
  EXPECT_EQ(live.accepted(), 0);
}

TEST(TcpCheckConnection, UnparsableUrlRaisesBeforeConnecting) {
  TcpTarget target({.mode = Mode::silent});
  TcpCheck check;
  const std::vector<std::string> urls = {"tcp://[::1:{port}", "tcp://127.0.0.1:{port} x",
                                         "tcp://127.0.0.1:abc"};
  for (const std::string& u : urls) {
    const std::string url = replace_port(u, target.port());
    SCOPED_TRACE(url);
    try {
      check.perform_single_check(endpoint_record(url), tcp_profile());
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "The endpoint URL could not be parsed");
    }
  }
  EXPECT_EQ(run(check, endpoint_record(target.url()), tcp_profile()).rc, 0);
  ASSERT_TRUE(target.wait_accepted(1, 5s));
  EXPECT_EQ(target.accepted(), 1);
}

TEST(TcpCheckConnection, UnansweredConnectionEndsAtConnectLimit) {
  test::UnansweredTarget target;
  if (!target.ready()) GTEST_SKIP() << "this kernel answers SYNs beyond a full accept queue";
  auto check = std::make_shared<const TcpCheck>();
  Value profile = tcp_profile();
  profile["timeouts"] = Value{{"connect", 0.5}};
  auto result = run_bounded(check, endpoint_record(target.url()), profile, 20s);
  ASSERT_TRUE(result.has_value()) << "the connection attempt ignored its time limit";
  EXPECT_EQ(result->rc, 2);
  EXPECT_EQ(result->rc_text, UNEXPECTED);
  // The failure is reported with the time until it, which is the limit.
  EXPECT_GE(result->to_value()["res"]["elapsed_time"].get<double>(), 0.45);
}

TEST(TcpCheckBanner, PatternVerdicts) {
  struct Case {
    const char* name;
    std::string banner;
    Value checks;  // null: no banner_checks key
    int rc;
    const char* text;
    Value expected;  // banner_check_results
  };
  const std::vector<Case> cases = {
      {"example profile, good banner",
       "220 mail service ready\r\n",
       {{"negative", {"error"}}, {"positive", {"service"}}},
       0,
       NORMAL,
       results(markers({"P"}), markers({"P"}))},
      {"positive pattern missing",
       "220 mail ready\r\n",
       {{"positive", {"ready", "service", "220"}}},
       1,
       POSITIVE_FAILED,
       results(markers({"P", "F", "P"}), Value::array())},
      {"negative pattern found",
       "500 internal error\r\n",
       {{"negative", {"fatal", "error"}}},
       1,
       NEGATIVE_FAILED,
       results(Value::array(), markers({"P", "F"}))},
      {"both fail: negative wins",
       "500 error\r\n",
       {{"positive", {"service"}}, {"negative", {"error"}}},
       1,
       NEGATIVE_FAILED,
       results(markers({"F"}), markers({"F"}))},
      {"regular expression, unanchored",
       "SSH-2.0-Server_9.2\r\n",
       {{"positive", {"^SSH-2\\.0-", "Server_[0-9]+\\.[0-9]"}}},
       0,
       NORMAL,
       results(markers({"P", "P"}), Value::array())},
      {"case-sensitive",
       "service ready",
       {{"positive", {"SERVICE"}}},
       1,
       POSITIVE_FAILED,
       results(markers({"F"}), Value::array())},
      {"empty banner_checks", "hello", Value::object(), 0, NORMAL,
       results(Value::array(), Value::array())},
      {"no banner_checks: read, not tested", "500 error", nullptr, 0, NORMAL, nullptr},
      {"non-ASCII pattern matches its UTF-8",
       "Dienst l\xc3\xa4uft\r\n",
       {{"positive", {"l\xc3\xa4uft", "l..uft"}}, {"negative", {"l.uft"}}},
       0,
       NORMAL,
       results(markers({"P", "P"}), markers({"P"}))},
      {"binary banner",
       std::string("\xff\x00\x01ok", 5),
       {{"positive", {"\\xff\\x00\\x01", "ok$"}}},
       0,
       NORMAL,
       results(markers({"P", "P"}), Value::array())},
  };
  TcpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpTarget target({.mode = Mode::banner, .banner = c.banner});
    const CheckResult result =
        run(check, endpoint_record(target.url()), with_banner_checks(tcp_profile(), c.checks));
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(result.rc_text, c.text);
    const Value res = result.to_value()["res"];
    EXPECT_EQ(res["rc"], 0);
    EXPECT_EQ(res["banner_check_results"], c.expected);
    EXPECT_FALSE(res.contains("rc_text"));
    ASSERT_TRUE(target.wait_closed_by_client(1, 5s));
    EXPECT_EQ(target.bytes_received(), 0u);
  }
}

TEST(TcpCheckBanner, SilentServiceTimesOut) {
  TcpTarget target({.mode = Mode::silent});
  TcpCheck check;
  // Thresholds are not read after a banner timeout either.
  Value profile = with_banner_checks(tcp_profile(), Value{{"positive", {"x"}}});
  profile.erase("alert_thresholds");
  const CheckResult result = run(check, endpoint_record(target.url()), profile);
  EXPECT_EQ(result.rc, 2);
  EXPECT_EQ(result.rc_text, BANNER_TIMEOUT);
  const Value res = result.to_value()["res"];
  EXPECT_EQ(keys_of(res), (std::vector<std::string>{"endpoint", "banner_check_results", "start",
                                                    "rc", "end", "elapsed_time", "rc_text"}));
  EXPECT_EQ(res["rc"], 2);
  EXPECT_EQ(res["rc_text"], BANNER_TIMEOUT);
  EXPECT_TRUE(res["banner_check_results"].is_null());
  ASSERT_TRUE(target.wait_closed_by_client(1, 5s));
}

TEST(TcpCheckBanner, WaitLimitIsBannerElseConnect) {
  // The banner comes after a second: a 5 s banner limit sees it, a 0.2 s connect limit does not.
  TcpTarget target({.mode = Mode::banner, .banner = "service", .delay = 1000ms});
  TcpCheck check;
  struct Case {
    const char* name;
    Value profile_timeouts;
    Value endpoint_timeouts;  // null: no override
    int rc;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"banner limit used", {{"connect", 0.2}, {"banner", 5}}, nullptr, 0, NORMAL},
      {"no banner limit: connect used", {{"connect", 0.2}}, nullptr, 2, BANNER_TIMEOUT},
      {"endpoint's timeouts replace the whole object",
       {{"connect", 5}, {"banner", 5}},
       {{"connect", 0.2}},
       2,
       BANNER_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value profile = with_banner_checks(tcp_profile(), Value{{"positive", {"service"}}});
    profile["timeouts"] = c.profile_timeouts;
    Value request = endpoint_record(target.url());
    if (!c.endpoint_timeouts.is_null()) request["timeouts"] = c.endpoint_timeouts;
    const CheckResult result = run(check, request, profile);
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(result.rc_text, c.text);
  }
}

TEST(TcpCheckBanner, WaitOnlyWhenBannerCheckEqualsTrue) {
  TcpTarget target({.mode = Mode::silent});
  TcpCheck check;
  struct Case {
    const char* name;
    std::optional<Value> flag;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"false", false, false},
      {"null", nullptr, false},
      {"0", 0, false},
      {"text true", "true", false},
      {"text 1", "1", false},
      {"2", 2, false},
      {"true", true, true},
      {"1", 1, true},
      {"1.0", 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value profile = tcp_profile();
    profile["banner_checks"] = Value{{"positive", {"x"}}};
    if (c.flag) profile["banner_check"] = *c.flag;
    const CheckResult result = run(check, endpoint_record(target.url()), profile);
    EXPECT_EQ(result.rc, c.waits ? 2 : 0);
    EXPECT_EQ(result.rc_text, c.waits ? BANNER_TIMEOUT : NORMAL);
    EXPECT_TRUE(result.to_value()["res"]["banner_check_results"].is_null());
  }
}

TEST(TcpCheckBanner, OnlyOneReadOfAtMost4096BytesIsTested) {
  struct Case {
    const char* name;
    TcpTargetOptions target;
    Value positive;
    Value expected;
  };
  const std::string head(4096, 'A');
  const std::vector<Case> cases = {
      {"long banner cut at 4096 bytes",
       {.banner = head + "MARKER"},
       {"^A{4096}$", "MARKER"},
       markers({"P", "F"})},
      {"10 MiB banner",
       {.banner = std::string(10 << 20, 'B') + "END"},
       {"^B{4096}$", "END"},
       markers({"P", "F"})},
      // Pieces half a second apart: the single read sees the first byte only.
      {"one byte at a time",
       {.banner = "service", .piece = 1, .gap = 500ms},
       {"^s", "service"},
       markers({"P", "F"})},
  };
  TcpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpTarget target(c.target);
    Value profile = with_banner_checks(tcp_profile(), Value{{"positive", c.positive}});
    profile["timeouts"]["banner"] = 5;
    const CheckResult result = run(check, endpoint_record(target.url()), profile);
    EXPECT_EQ(result.to_value()["res"]["banner_check_results"]["positive"], c.expected);
    EXPECT_EQ(result.rc, 1);
    EXPECT_EQ(result.rc_text, POSITIVE_FAILED);
    // The sender sees the connection go away instead of blocking on a full buffer.
    EXPECT_TRUE(target.wait_closed_by_client(1, 10s));
  }
}

// A service that goes away before its banner is down: a status 2 result (measured and alerted
// like any other), not an error that leaves the endpoint at its last status.
TEST(TcpCheckHostile, ClosedOrResetBeforeTheBanner) {
  struct Case {
    const char* name;
    TcpTargetOptions target;
    bool banner_wait;
    Value checks;  // null: no banner_checks
    int rc;
    const char* text;
  };
  const Value patterns = {{"positive", {"x"}}};
  const std::vector<Case> cases = {
      // The connection itself succeeded, and nothing waits for a banner.
      {"reset, no banner wait", {.mode = Mode::reset}, false, nullptr, 0, NORMAL},
      {"reset, banner wait without checks", {.mode = Mode::reset}, true, nullptr, 2, CLOSED},
      {"reset, banner checks", {.mode = Mode::reset}, true, patterns, 2, CLOSED},
      {"reset while the check waits",
       {.mode = Mode::reset, .delay = 200ms},
       true,
       patterns,
       2,
       CLOSED},
      // An orderly close with nothing sent is an ordinary outcome when no pattern is to be met.
      {"closed at once, banner wait without checks",
       {.mode = Mode::close_at_once},
       true,
       nullptr,
       0,
       NORMAL},
      {"closed at once, banner checks", {.mode = Mode::close_at_once}, true, patterns, 2, CLOSED},
      {"closed at once, empty banner checks",
       {.mode = Mode::close_at_once},
       true,
       Value::object(),
       2,
       CLOSED},
      {"empty banner while the check waits, negative checks",
       {.mode = Mode::banner, .delay = 200ms, .close_after_banner = true},
       true,
       Value{{"negative", {"error"}}},
       2,
       CLOSED},
  };
  TcpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpTarget target(c.target);
    Value profile = tcp_profile();
    if (c.banner_wait) profile = with_banner_checks(profile, c.checks);
    profile["timeouts"]["banner"] = 5;
    const int fds_before = open_fd_count();
    const auto started = std::chrono::steady_clock::now();
    const CheckResult result = run(check, endpoint_record(target.url()), profile);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "waited for the banner limit";
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(result.rc_text, c.text);
    const Value res = result.to_value()["res"];
    EXPECT_EQ(res["rc"], c.rc);
    EXPECT_TRUE(res["banner_check_results"].is_null());
    EXPECT_EQ(res.contains("rc_text"), c.rc != 0);
    // Measured as any connection: the time the connection took, with its start and end.
    EXPECT_GE(res["elapsed_time"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(res["elapsed_time"].get<double>(),
                     res["end"].get<double>() - res["start"].get<double>());
    // The client's socket is released; the target's own side closes on its thread, in its time.
    EXPECT_TRUE(test::wait_until([&] { return open_fd_count() <= fds_before; }, 5s))
        << open_fd_count() << " descriptors open, " << fds_before << " before";
  }
}

TEST(TcpCheckHostile, BacktrackingBannerPatternEndsWithinTheBannerLimit) {
  // Unbounded, the hostile pattern takes several seconds over this banner of 4096 bytes.
  TcpTarget target({.mode = Mode::banner, .banner = test::backtracking_bait(4096)});
  const std::string hostile = test::BACKTRACKING_PATTERN;
  struct Case {
    const char* name;
    Value checks;
    const char* error;  // nullptr: the patterns' own verdict
  };
  // A search that runs out of its budget is a CRITICAL result, not an error that would leave
  // the endpoint at its last status.
  const Case cases[] = {
      {"positive", {{"positive", {hostile}}}, "positive banner pattern 0: time limit reached"},
      {"negative after a benign one",
       {{"negative", {"nowhere", hostile}}},
       "negative banner pattern 1: time limit reached"},
      {"benign patterns", {{"positive", {"^a{21}\\.", "\\.$"}}, {"negative", {"error"}}}, nullptr},
  };
  TcpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value profile = with_banner_checks(tcp_profile(), c.checks);
    profile["timeouts"]["banner"] = 0.5;
    const auto t0 = std::chrono::steady_clock::now();
    const CheckResult r = run(check, endpoint_record(target.url()), profile);
    const Value res = r.to_value()["res"];
    if (c.error == nullptr) {
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(res["banner_check_results"], results(markers({"P", "P"}), markers({"P"})));
    } else {
      EXPECT_EQ(r.rc, 2);
      EXPECT_EQ(r.rc_text, std::string("The banner pattern search failed: ") + c.error);
      EXPECT_EQ(res["rc"], 2);
      EXPECT_TRUE(res["banner_check_results"].is_null());
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
  }
  EXPECT_TRUE(target.wait_closed_by_client(3, 5s));
}

TEST(TcpCheckVerdict, ThresholdsAndPrecedence) {
  TcpTarget silent({.mode = Mode::silent});
  TcpTarget error_banner({.mode = Mode::banner, .banner = "500 error"});
  TcpTarget good_banner({.mode = Mode::banner, .banner = "220 service ready"});
  TcpTarget resetting({.mode = Mode::reset});
  const test::ClosedPort closed;
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed.port());
  const Value patterns = {{"positive", {"service"}}, {"negative", {"error"}}};
  const Value only_negative = {{"negative", {"error"}}};

  struct Case {
    const char* name;
    double elapsed;
    std::string url;
    Value checks;  // null: no banner check at all
    int rc;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"below warning", 4.9, silent.url(), nullptr, 0, NORMAL},
      {"equal to warning", 5.0, silent.url(), nullptr, 0, NORMAL},
      {"above warning", 5.5, silent.url(), nullptr, 1, WARNING},
      {"equal to critical", 10.0, silent.url(), nullptr, 1, WARNING},
      {"above critical", 10.5, silent.url(), nullptr, 2, CRITICAL},
      {"above critical, negative found", 20.0, error_banner.url(), only_negative, 1,
       NEGATIVE_FAILED},
      {"above critical, positive missing and negative found", 20.0, error_banner.url(), patterns, 1,
       NEGATIVE_FAILED},
      {"above warning, positive missing", 6.0, error_banner.url(), Value{{"positive", {"service"}}},
       1, POSITIVE_FAILED},
      {"above critical, banner passes", 20.0, good_banner.url(), patterns, 2, CRITICAL},
      {"above critical, banner timeout", 20.0, silent.url(), patterns, 2, BANNER_TIMEOUT},
      {"below warning, reset before the banner", 1.0, resetting.url(), patterns, 2, CLOSED},
      {"above critical, reset before the banner", 20.0, resetting.url(), patterns, 2, CLOSED},
      {"connection failed after 20 s", 20.0, refused, patterns, 2, UNEXPECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double start = 1'700'000'000.0;
    TcpCheck check(
        {.clock = std::make_shared<ScriptedClock>(std::vector<double>{start, start + c.elapsed})});
    Value profile = tcp_profile();
    if (!c.checks.is_null()) profile = with_banner_checks(profile, c.checks);
    const CheckResult result = run(check, endpoint_record(c.url), profile);
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(result.rc_text, c.text);
    const Value res = result.to_value()["res"];
    EXPECT_EQ(res["start"], start);
    EXPECT_EQ(res["end"], start + c.elapsed);
    EXPECT_EQ(res["elapsed_time"], (start + c.elapsed) - start);
  }
}

TEST(TcpCheckMissingKeys, RaiseWhenLookedUp) {
  TcpTarget target({.mode = Mode::silent});
  TcpCheck check;
  struct Case {
    const char* name;
    std::vector<std::string> path;  // the key to remove from the profile
    const char* message;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"timeouts", {"timeouts"}, "'timeouts'", false},
      {"timeouts/connect", {"timeouts", "connect"}, "'connect'", false},
      {"alert_thresholds", {"alert_thresholds"}, "'alert_thresholds'", true},
      {"connect_time", {"alert_thresholds", "connect_time"}, "'connect_time'", true},
      {"warning", {"alert_thresholds", "connect_time", "warning"}, "'warning'", true},
      {"critical", {"alert_thresholds", "connect_time", "critical"}, "'critical'", true},
  };
  int expected_connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value profile = tcp_profile();
    Value* parent = &profile;
    for (std::size_t i = 0; i + 1 < c.path.size(); ++i) parent = &(*parent)[c.path[i]];
    parent->erase(c.path.back());
    try {
      check.perform_single_check(endpoint_record(target.url()), profile);
      ADD_FAILURE() << "no error raised";
    } catch (const MissingEntry& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    if (c.connects) {
      ++expected_connections;
      // The socket is closed although the check left with an error.
      EXPECT_TRUE(target.wait_closed_by_client(expected_connections, 5s));
    }
  }
  EXPECT_EQ(target.accepted(), expected_connections);
}

TEST(TcpCheckMalformed, UnusableValuesRaise) {
  TcpTarget target({.mode = Mode::banner, .banner = "220 service ready"});
  TcpCheck check;
  struct Case {
    const char* name;
    Value overrides;  // merged into the endpoint record
    const char* message;
  };
  const char* connect_msg = "The connect time limit must be a non-negative number";
  const char* banner_msg = "The banner time limit must be a non-negative number";
  const char* patterns_msg = "The banner checks must be an object of arrays of text patterns";
  const std::vector<Case> cases = {
      {"connect as text", {{"timeouts", {{"connect", "30"}}}}, connect_msg},
      {"connect negative", {{"timeouts", {{"connect", -1}}}}, connect_msg},
      {"connect true", {{"timeouts", {{"connect", true}}}}, connect_msg},
      {"banner as text",
       {{"banner_check", true}, {"timeouts", {{"connect", 5}, {"banner", "5"}}}},
       banner_msg},
      {"banner_checks not an object",
       {{"banner_check", true}, {"banner_checks", {"x"}}},
       patterns_msg},
      {"positive not an array",
       {{"banner_check", true}, {"banner_checks", {{"positive", "service"}}}},
       patterns_msg},
      {"pattern not text",
       {{"banner_check", true}, {"banner_checks", {{"negative", {1}}}}},
       patterns_msg},
      {"threshold as text",
       {{"alert_thresholds", {{"connect_time", {{"warning", "5"}, {"critical", 10}}}}}},
       "The connect_time thresholds must be numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value request = endpoint_record(target.url());
    for (auto it = c.overrides.begin(); it != c.overrides.end(); ++it) request[it.key()] = *it;
    try {
      check.perform_single_check(request, tcp_profile());
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A pattern that does not compile is raised with its place in the list.
  Value request = endpoint_record(target.url());
  request["banner_check"] = true;
  request["banner_checks"] = Value{{"positive", {"service", "(unclosed"}}};
  try {
    check.perform_single_check(request, tcp_profile());
    ADD_FAILURE() << "no error raised";
  } catch (const RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("positive banner pattern 1"), std::string::npos)
        << e.what();
  }
  // A search that runs into its limits on what the service sent is the service's result.
  TcpTarget hostile({.mode = Mode::banner, .banner = std::string(64, 'a') + "!"});
  request["endpoint"] = hostile.url();
  request["banner_checks"] = Value{{"negative", {"^(a+)+$"}}};
  const CheckResult r = run(check, request, tcp_profile());
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(
      r.rc_text.starts_with("The banner pattern search failed: negative banner pattern 0: "))
      << r.rc_text;
  EXPECT_TRUE(hostile.wait_closed_by_client(1, 5s));
  // Every connection that was made has been closed again.
  EXPECT_TRUE(target.wait_closed_by_client(target.accepted(), 5s));
}

TEST(TcpCheckBannerTests, DirectCalls) {
  TcpCheck check;
  // The typed request reads the endpoint; these calls never connect to it.
  auto request_of = [](Value req) {
    req["endpoint"] = "tcp://127.0.0.1:25";
    return req;
  };
  const Value req = {{"banner_checks", {{"negative", {"err", "warn"}}, {"positive", {"ok"}}}}};
  struct Case {
    const char* name;
    Value req;
    std::string content;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"markers in pattern order", req, "ok warn", results(markers({"P"}), markers({"P", "F"}))},
      {"no banner_checks", Value::object(), "anything", results(Value::array(), Value::array())},
      {"only negative",
       {{"banner_checks", {{"negative", {"x"}}}}},
       "y",
       results(Value::array(), markers({"P"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value record = request_of(c.req);
    RequestReader reader(record);
    const tcp::Request parsed = tcp::parse_request(reader);
    const Value got = check._banner_perform_tests(parsed, c.content).to_value(true);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"positive", "negative"}));
  }
  for (const auto& [name, r, content] :
       {std::tuple<const char*, Value, std::string>{"empty content", req, ""}}) {
    SCOPED_TRACE(name);
    const Value record = request_of(r);
    RequestReader reader(record);
    const tcp::Request parsed = tcp::parse_request(reader);
    try {
      check._banner_perform_tests(parsed, content);
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "Required argument missing");
    }
  }
}

TEST(TcpCheckConcurrency, OneInstanceServesManyWorkers) {
  TcpTarget target({.mode = Mode::banner, .banner = "220 service ready"});
  const TcpCheck check;
  const Value profile = with_banner_checks(tcp_profile(), Value{{"positive", {"service"}}});
  const Value request = endpoint_record(target.url());
  constexpr int THREADS = 8, ROUNDS = 5;
  std::vector<std::future<int>> done;
  for (int t = 0; t < THREADS; ++t) {
    done.push_back(std::async(std::launch::async, [&] {
      int normal = 0;
      for (int i = 0; i < ROUNDS; ++i) {
        normal += run(check, request, profile).rc == 0 ? 1 : 0;
      }
      return normal;
    }));
  }
  int normal = 0;
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    normal += f.get();
  }
  EXPECT_EQ(normal, THREADS * ROUNDS);
  EXPECT_TRUE(target.wait_closed_by_client(THREADS * ROUNDS, 10s));
}

// ---------------------------------------------------------------- send
// A query written once connected, so that the banner checks judge the service's reply.

// A listener on a free loopback port that never accepts: the kernel completes the handshake and
// takes what its small receive buffer holds, then nothing more.
class NeverReading {
 public:
  NeverReading() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

Value sending(Value profile, const std::string& send, const Value& checks) {
  profile["send"] = send;
  if (!checks.is_null()) profile = with_banner_checks(std::move(profile), checks);
  return profile;
}

TEST(TcpCheckSend, EscapesAreDecodedOnce) {
  struct Case {
    const char* name;
    std::string text;                  // the send value as the record holds it
    std::optional<std::string> bytes;  // what is sent; none: refused
    std::string problem;
  };
  auto unknown = [](int offset) {
    return fmt::format(
        "send has a backslash at offset {} that starts no escape (r, n, t, a second backslash, or "
        "x and two hex digits must follow it)",
        offset);
  };
  auto short_hex = [](int offset) {
    return fmt::format("send has a backslash and x at offset {} without two hex digits after them",
                       offset);
  };
  const std::vector<Case> cases = {
      {"plain text", "PING", "PING", ""},
      {"line ends", R"(PING\r\n)", "PING\r\n", ""},
      {"a tab", R"(a\tb)", "a\tb", ""},
      {"a backslash", R"(a\\b)", "a\\b", ""},
      {"hex bytes, either case", R"(\x00\xfF\x41)", std::string("\x00\xff\x41", 3), ""},
      {"an escaped backslash before x is no hex escape", R"(\\x41)", "\\x41", ""},
      {"an escaped backslash before r", R"(\\r)", "\\r", ""},
      {"line ends written as such", "PING\r\n", "PING\r\n", ""},
      {"UTF-8 stays as it is", "caf\xc3\xa9", "caf\xc3\xa9", ""},
      {"empty", "", "", ""},
      {"a backslash at the end", R"(PING\)", std::nullopt,
       "send ends in a backslash that starts no escape"},
      {"an escaped backslash, then one at the end", R"(a\\\)", std::nullopt,
       "send ends in a backslash that starts no escape"},
      {"an unknown escape", R"(PING\q)", std::nullopt, unknown(4)},
      {"escapes are case-sensitive", R"(\R)", std::nullopt, unknown(0)},
      {"no octal escapes", R"(a\0)", std::nullopt, unknown(1)},
      {"a backslash before a control byte", "a\\\n", std::nullopt, unknown(1)},
      {"one hex digit", R"(ab\x4)", std::nullopt, short_hex(2)},
      {"not hex", R"(\xg1)", std::nullopt, short_hex(0)},
      {"the first fault is named", R"(ok\q\z)", std::nullopt, unknown(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    EXPECT_EQ(tcp::decode_send(c.text, problem), c.bytes);
    EXPECT_EQ(problem, c.problem);
  }
}

// A real service answers the query: the reply, not a banner, is what the checks judge.
TEST(TcpCheckSend, QueryAndReplyOfARealService) {
  test::RedisServer redis;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(redis.port());
  // ECHO of three bytes that JSON text cannot carry as they are: a NUL, 0xff and a backslash.
  const std::string echo = R"(*2\r\n$4\r\nECHO\r\n$3\r\n\x00\xff\\\r\n)";
  struct Case {
    const char* name;
    std::string send;
    Value checks;
    int rc;
    const char* text;
    Value expected;  // banner_check_results
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"PING gets PONG",
       R"(PING\r\n)",
       {{"positive", {"^\\+PONG\\r\\n$"}}},
       0,
       NORMAL,
       results(markers({"P"}), Value::array()),
       6},
      {"a wrong expectation",
       R"(PING\r\n)",
       {{"positive", {"^\\+OK"}}},
       1,
       POSITIVE_FAILED,
       results(markers({"F"}), Value::array()),
       6},
      {"an error reply found",
       R"(NOSUCHCOMMAND\r\n)",
       {{"negative", {"^-ERR"}}},
       1,
       NEGATIVE_FAILED,
       results(Value::array(), markers({"F"})),
       15},
      {"binary bytes go as decoded",
       echo,
       {{"positive", {"^\\$3\\r\\n\\x00\\xff\\\\\\r\\n$"}}},
       0,
       NORMAL,
       results(markers({"P"}), Value::array()),
       23},
  };
  TcpCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value profile = sending(tcp_profile(), c.send, c.checks);
    profile["timeouts"]["banner"] = 5;
    const CheckResult result = run(check, endpoint_record(url), profile);
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(result.rc_text, c.text);
    const Value res = result.to_value()["res"];
    EXPECT_EQ(keys_of(res), (std::vector<std::string>{"endpoint", "banner_check_results", "start",
                                                      "rc", "end", "elapsed_time", "sent_bytes"}));
    EXPECT_EQ(res["rc"], 0);
    EXPECT_EQ(res["banner_check_results"], c.expected);
    // Only the count of what was sent is kept: the text may hold a password.
    EXPECT_EQ(res["sent_bytes"], c.sent);
    // Nor does the request show the text: it is masked, as a URL's password is.
    EXPECT_EQ(result.to_value()["req"]["send"], "***");
  }
}

TEST(TcpCheckSend, SentOnceWithOrWithoutABannerWait) {
  test::RedisServer redis;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(redis.port());
  TcpCheck check;
  // Without banner_check the text is sent all the same, and the connection closed after it.
  const CheckResult result =
      run(check, endpoint_record(url), sending(tcp_profile(), R"(SET sent-key yes\r\n)", nullptr));
  EXPECT_EQ(result.rc, 0);
  EXPECT_EQ(result.rc_text, NORMAL);
  EXPECT_EQ(result.to_value()["res"]["sent_bytes"], 18);
  EXPECT_TRUE(test::wait_until([&] { return redis.raw_get("sent-key").has_value(); }, 5s));
  EXPECT_EQ(redis.raw_get("sent-key"), "yes");

  // A service that greets first: the one read takes what comes first, here its banner.
  TcpTarget target({.mode = Mode::banner, .banner = "220 mail service ready\r\n"});
  Value profile = sending(tcp_profile(), R"(QUIT\r\n)", Value{{"positive", {"^220 "}}});
  const CheckResult greeted = run(check, endpoint_record(target.url()), profile);
  EXPECT_EQ(greeted.rc, 0);
  EXPECT_EQ(greeted.rc_text, NORMAL);
  EXPECT_TRUE(test::wait_until([&] { return target.bytes_received() == 6; }, 5s))
      << target.bytes_received();

  // Absent, null or empty: nothing is sent and the record is as without the key.
  TcpTarget silent({.mode = Mode::silent});
  for (const Value& none : {Value(), Value("")}) {
    SCOPED_TRACE(none.dump());
    Value p = tcp_profile();
    p["send"] = none;
    const CheckResult r = run(check, endpoint_record(silent.url()), p);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(keys_of(r.to_value()["res"]),
              (std::vector<std::string>{"endpoint", "banner_check_results", "start", "rc", "end",
                                        "elapsed_time"}));
  }
  EXPECT_TRUE(silent.wait_closed_by_client(2, 5s));
  EXPECT_EQ(silent.bytes_received(), 0u);
}

TEST(TcpCheckSend, WriteFailuresAreCriticalResults) {
  // More than any socket buffer takes, so the write waits on the service.
  const std::string big(16 << 20, 'x');
  TcpTarget resetting({.mode = Mode::reset});
  NeverReading stuck;
  const test::ClosedPort closed;
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    const char* name;
    std::string url;
    const char* text;
    bool some_sent;
  };
  const std::vector<Case> cases = {
      {"reset while writing", resetting.url(), SEND_RESET, true},
      {"a service that never reads", stuck.url(), SEND_TIMEOUT, true},
      {"no connection", refused, UNEXPECTED, false},
  };
  auto check = std::make_shared<const TcpCheck>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool banner_wait : {false, true}) {
      SCOPED_TRACE(banner_wait ? "banner wait" : "no banner wait");
      Value profile = tcp_profile();
      profile["send"] = big;
      profile["timeouts"]["banner"] = 0.5;
      if (banner_wait) profile = with_banner_checks(profile, Value{{"positive", {"x"}}});
      const auto result = run_bounded(check, endpoint_record(c.url), profile, 20s);
      ASSERT_TRUE(result.has_value()) << "the write ignored its time limit";
      EXPECT_EQ(result->rc, 2);
      EXPECT_EQ(result->rc_text, c.text);
      const Value res = result->to_value()["res"];
      EXPECT_EQ(res["rc"], 2);
      EXPECT_TRUE(res["banner_check_results"].is_null());
      if (c.some_sent) {
        EXPECT_EQ(res["rc_text"], c.text);
        EXPECT_GT(res["sent_bytes"].get<std::size_t>(), 0u);
        EXPECT_LT(res["sent_bytes"].get<std::size_t>(), big.size());
      } else {
        EXPECT_EQ(res["sent_bytes"], 0);
      }
    }
  }
}

TEST(TcpCheckSend, UnusableSendRaisesBeforeConnecting) {
  TcpTarget target({.mode = Mode::silent});
  TcpCheck check;
  struct Case {
    const char* name;
    Value overrides;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an unknown escape", {{"send", R"(PING\q)"}}, SEND_INVALID},
      {"a backslash at the end", {{"send", "PING\\"}}, SEND_INVALID},
      {"a number", {{"send", 5}}, SEND_INVALID},
      {"an array", {{"send", {"PING"}}}, SEND_INVALID},
      // The banner limit bounds the write, so it is read for a send without a banner wait too.
      {"a banner limit as text",
       {{"send", "PING"}, {"timeouts", {{"connect", 5}, {"banner", "1"}}}},
       "The banner time limit must be a non-negative number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value request = endpoint_record(target.url());
    for (auto it = c.overrides.begin(); it != c.overrides.end(); ++it) request[it.key()] = *it;
    try {
      check.perform_single_check(request, tcp_profile());
      ADD_FAILURE() << "no error raised";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Connections are accepted in order, so one good check accepted first proves none came before.
  EXPECT_EQ(run(check, endpoint_record(target.url()), tcp_profile()).rc, 0);
  ASSERT_TRUE(target.wait_accepted(1, 5s));
  EXPECT_EQ(target.accepted(), 1);
}

// ---------------------------------------------------------------- problems()
// The review of a record (zelkorctl validate) comes from the parse the probe uses: a table of
// records and profiles with the exact problems each gives, and records whose problems the probe
// itself meets on a live target.

constexpr const char* TCP_REFUSED =
    "endpoint is missing or not text: the check raises \"A valid TCP check structure is "
    "required.\"";

Value problems_profile(const std::string& patch = "{}") {
  Value p = Value::parse(R"({
    "profile_name": "tcp-test", "_type": "zelkor:tcp:1", "alert_hostname": "prod-services",
    "alert_thresholds": {"connect_time": {"critical": 10, "warning": 5}},
    "timeouts": {"connect": 5, "banner": 0.5}, "retries": 0})");
  p.merge_patch(Value::parse(patch));
  return p;
}

TEST(TcpCheckProblems, RecordsAndTheirProblems) {
  const std::vector<test::ProblemRow> rows = {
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
      {"a query", R"({"endpoint": "tcp://db.example:1", "send": "PING\\r\\n"})", "{}"},
      {"a send with an unknown escape",
       R"({"endpoint": "tcp://db.example:1", "send": "PING\\q"})",
       "{}",
       {},
       {"send has a backslash at offset 4 that starts no escape (r, n, t, a second backslash, or x "
        "and two hex digits must follow it)"}},
      {"a send that is no text",
       R"({"endpoint": "tcp://db.example:1", "send": ["PING"]})",
       "{}",
       {},
       {"send must be text"}},
      {"a send of null or nothing", R"({"endpoint": "tcp://db.example:1", "send": null})",
       R"({"send": ""})"},
  };
  test::expect_problem_rows(TcpCheck(), problems_profile, rows);
}

// A send whose reply is never read works, but is likely an oversight.
TEST(TcpCheckProblems, SendWithoutABannerWaitIsAWarning) {
  const TcpCheck check;
  struct Case {
    const char* name;
    std::string profile;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"send without banner_check", R"({"send": "PING\\r\\n"})", {SEND_WARNING}},
      {"send with banner_check false",
       R"({"send": "PING", "banner_check": false})",
       {SEND_WARNING}},
      {"an unusable send, no banner_check", R"({"send": 5})", {SEND_WARNING}},
      {"send with banner_check", R"({"send": "PING", "banner_check": true})", {}},
      {"banner_check without send", R"({"banner_check": true})", {}},
      {"neither", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordProblems p =
        check.problems(Value{{"endpoint", "tcp://db.example:1"}}, problems_profile(c.profile));
    EXPECT_EQ(p.warnings, c.warnings);
    // A warning makes no problem of the record.
    EXPECT_EQ(p.empty(), c.profile != R"({"send": 5})");
  }
}

TEST(TcpCheckProblems, TheProbeMeetsWhatIsNamed) {
  test::TcpTarget target({.banner = "220 ready\r\n"});
  const TcpCheck check;
  const std::string port = std::to_string(target.port());
  auto record = [](const std::string& url) { return Value{{"endpoint", url}}; };
  const Value banner = problems_profile(R"({"banner_check": true,
      "banner_checks": {"positive": ["ready"]}})");

  EXPECT_TRUE(check.problems(record(target.url()), banner).empty());
  EXPECT_EQ(test::result_record(check.perform_single_check(record(target.url()), banner))["rc"], 0);

  for (const std::string& url :
       std::vector<std::string>{"127.0.0.1:" + port, "tcp://127.0.0.1", "tcp://127.0.0.1:99999"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(check.problems(record(url), banner).empty());
    EXPECT_EQ(test::result_record(check.perform_single_check(record(url), banner))["rc"], 2);
  }
  const Value bad_pattern = problems_profile(R"({"banner_check": true,
      "banner_checks": {"negative": ["[a-"]}})");
  EXPECT_FALSE(check.problems(record(target.url()), bad_pattern).empty());
  EXPECT_THROW(check.perform_single_check(record(target.url()), bad_pattern), RegexError);
  const Value slow = problems_profile(R"({"timeouts": {"connect": "5"}})");
  EXPECT_FALSE(check.problems(record(target.url()), slow).empty());
  EXPECT_THROW(check.perform_single_check(record(target.url()), slow), InvalidArgument);
  EXPECT_FALSE(check.problems(record("tcp://[::1:25"), banner).empty());
  EXPECT_THROW(check.perform_single_check(record("tcp://[::1:25"), banner), InvalidArgument);
}

}  // namespace
}  // namespace zelkor
