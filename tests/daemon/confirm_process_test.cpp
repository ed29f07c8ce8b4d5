// The daemon as a process over a real redis-server, alert receiver, measurement server and HTTP
// targets, with alert_thresholds/confirm and retry_delay: a flapping endpoint under confirm 3 is
// announced at its first sight and at the sixth result only, its count kept across a restart of
// the daemon and shown by zelkorctl status meanwhile; a failing endpoint's first sight is not
// held back; every result is measured; the attempts of a check with a retry_delay reach the
// target that far apart, and a stop during the wait ends the check without a further attempt.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "report/brelvan_event.h"
#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/influxd.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr const char* CHECKS = "c:checks";
constexpr const char* STATE = "c:state";

// An HTTP target that answers its n-th request with the n-th status of its script (the last
// one repeating) and notes when each request arrived.
class ScriptedTarget {
 public:
  explicit ScriptedTarget(std::vector<int> statuses)
      : statuses_(std::move(statuses)), raw_([this](int fd, const std::atomic<bool>& stop) {
          test::RawTarget::read_request_head(fd, stop);
          int status;
          {
            std::lock_guard lock(mu_);
            arrivals_.push_back(std::chrono::steady_clock::now());
            status = statuses_[std::min(arrivals_.size(), statuses_.size()) - 1];
          }
          test::RawTarget::send_all(fd,
                                    "HTTP/1.1 " + std::to_string(status) +
                                        " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }) {}
  std::string url() const { return raw_.url("/"); }
  int port() const { return raw_.port(); }
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::size_t count() const { return arrivals().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  test::RawTarget raw_;
};

Value web_profile(Value extra = Value::object()) {
  Value p = {
      {"profile_name", "web"},
      {"_type", "zelkor:http:1"},
      {"retries", 0},
      {"alert_hostname", "h"},
      {"alert_thresholds", {{"response_time", {{"warning", 5}, {"critical", 10}}}}},
      {"timeouts", {{"response", 2}}},
      {"return_codes", {{"successful", {200}}}},
      {"redirect_handling",
       {{"follow", false}, {"leave_domain", false}, {"leave_fqdn", false}, {"max_redirects", 1}}},
      {"content_checks", {{"positive", Value::array()}, {"negative", Value::array()}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

struct Peers {
  test::RedisServer redis;
  test::TlsReceiver alerts;
  test::ScriptedHttpServer metrics{204};

  Value config() const {
    Value c = test::daemon_config(redis.port(), CHECKS, STATE, alerts.port(), metrics.port());
    c["tuning"] = {{"period", 10}};
    return c;
  }
  void seed(const std::string& name, const Value& v) const {
    redis.raw_set(std::string(CHECKS) + ":" + name, v.dump());
  }
  // The alerts so far, as "OBJECT rc=N".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& p : alerts.packets()) {
      const BrelvanPacket e = parse_brelvan_packet(p);
      out.push_back(e.objectname + " rc=" + std::to_string(e.rc));
    }
    return out;
  }
  // Measurement lines so far that name the text.
  std::size_t measured(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& req : metrics.requests()) {
      for (std::size_t at = req.body.find(text); at != std::string::npos;
           at = req.body.find(text, at + 1)) {
        ++n;
      }
    }
    return n;
  }
};

TEST(ConfirmProcess, AFlappingEndpointIsAnnouncedOnceConfirmedAcrossARestart) {
  Peers peers;
  // ok, fail, ok, fail | restart | fail, fail: one change, at the sixth result.
  ScriptedTarget flap({200, 500, 200, 500, 500, 500});
  const test::ClosedPort down;
  const std::string down_url = "http://127.0.0.1:" + std::to_string(down.port()) + "/";
  peers.seed(
      "profile:web",
      web_profile({{"alert_thresholds",
                    {{"response_time", {{"warning", 5}, {"critical", 10}}}, {"confirm", 3}}}}));
  peers.seed("endpoint:flap", {{"endpoint", flap.url()}, {"check_profile", "web"}});
  peers.seed("endpoint:down", {{"endpoint", down_url}, {"check_profile", "web"}});
  const std::string flap_event = flap.url() + " rc=";
  const Value config = peers.config();
  auto flap_measured = [&] { return peers.measured("127.0.0.1:" + std::to_string(flap.port())); };
  auto seen_line = [](int n) {
    return "DEBUG endpoint:flap: status 2 seen " + std::to_string(n) + " of 3 times";
  };

  {
    test::DaemonProcess first(config, {{"DEBUG", "1"}});
    first.start();
    // The first sights at once, the failing one's too.
    ASSERT_TRUE(peers.alerts.wait_for_packets(2, 20s)) << first.stderr_text();
    auto events = peers.events();
    std::vector<std::string> want{down_url + " rc=2", flap.url() + " rc=0"};
    std::sort(events.begin(), events.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(events, want);
    // The fourth result: a fail after an ok, counted once again from 1.
    ASSERT_TRUE(test::wait_until([&] { return first.count(seen_line(1)) == 2; }, 50s))
        << first.stderr_text();
    EXPECT_EQ(first.count("INFO endpoint:flap state changed", true), 1u);  // its first sight
    // A stop loses what the metrics thread has not taken yet; the idle flush shows it has.
    ASSERT_TRUE(test::wait_until([&] { return flap_measured() == 4; }, 8s));
    EXPECT_EQ(first.interrupt(20s), std::optional<int>(0)) << first.stderr_text();
    EXPECT_EQ(flap.count(), 4u);
  }
  EXPECT_EQ(peers.alerts.packet_count(), 2u);
  // The count outlives the daemon, for a few intervals.
  const auto ttl = peers.redis.command({"PTTL", std::string(STATE) + ":pending:flap"}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 30'000);

  test::DaemonProcess second(config, {{"DEBUG", "1"}});
  second.start();
  ASSERT_TRUE(test::wait_until([&] { return second.count(seen_line(2)) == 1; }, 20s))
      << second.stderr_text();
  // Meanwhile the stored status stands, with the change it waits for.
  const auto status =
      test::run_tool("zelkorctl", {"status", "--config", second.config_path(), "--match", "flap"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(" OK "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("pending: CRITICAL 2 of 3"), std::string::npos) << status.out;
  EXPECT_EQ(peers.alerts.packet_count(), 2u);

  ASSERT_TRUE(peers.alerts.wait_for_packets(3, 20s)) << second.stderr_text();
  EXPECT_EQ(peers.events().back(), flap.url() + " rc=2");
  EXPECT_TRUE(second.wait_for("INFO endpoint:flap state changed rc=2", 5s));
  EXPECT_EQ(flap.count(), 6u);
  EXPECT_EQ(peers.redis.command({"EXISTS", std::string(STATE) + ":pending:flap"}).integer, 0);
  const auto after =
      test::run_tool("zelkorctl", {"status", "--config", second.config_path(), "--match", "flap"});
  EXPECT_NE(after.out.find(" CRITICAL "), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("pending"), std::string::npos) << after.out;
  ASSERT_TRUE(test::wait_until([&] { return flap_measured() == 6; }, 8s));
  EXPECT_EQ(second.interrupt(20s), std::optional<int>(0)) << second.stderr_text();
  // Nothing more: the down endpoint's failures were its stored status all along.
  EXPECT_EQ(peers.alerts.packet_count(), 3u);
  for (const auto& m : second.messages()) EXPECT_FALSE(m.starts_with("WARNING")) << m;
  // Every result was measured, held back or not.
  EXPECT_EQ(flap_measured(), 6u);
}

TEST(ConfirmProcess, ARetryDelaySpacesTheAttemptsAndTheStopEndsItsWait) {
  Peers peers;
  ScriptedTarget spaced({500});
  ScriptedTarget stopped({500});
  peers.seed("profile:web", web_profile({{"retries", 2}, {"retry_delay", 1.5}}));
  peers.seed("endpoint:spaced", {{"endpoint", spaced.url()}, {"check_profile", "web"}});
  // Its own delay: longer than the daemon takes to stop.
  peers.seed("endpoint:stopped",
             {{"endpoint", stopped.url()}, {"check_profile", "web"}, {"retry_delay", 60}});
  test::DaemonProcess d(peers.config(), {{"DEBUG", "1"}});
  d.start();
  ASSERT_TRUE(test::wait_until([&] { return spaced.count() >= 3; }, 20s)) << d.stderr_text();
  ASSERT_TRUE(d.wait_for("DEBUG Retry check 1 on " + stopped.url(), 10s)) << d.stderr_text();
  const auto t = spaced.arrivals();
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(std::chrono::duration<double>(t[i] - t[i - 1]).count(), 1.5) << i;
  }
  // The stop comes during the 60 s wait: the daemon ends well within it, without a second
  // attempt.
  EXPECT_EQ(d.interrupt(20s), std::optional<int>(0)) << d.stderr_text();
  EXPECT_EQ(stopped.count(), 1u);
  EXPECT_TRUE(d.wait_for("INFO Daemon shutting down", 1s));
}

}  // namespace
}  // namespace zelkor
