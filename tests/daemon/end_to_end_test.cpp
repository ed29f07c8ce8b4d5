// The daemon as a process with every real peer at once: a redis-server holding the check store and
// the state store under two prefixes, influxd, a TLS alert receiver that requires a client
// certificate, and local HTTP and TCP targets. Each endpoint is followed along its whole road:
// the state record in Redis, the alert event, the InfluxDB point and the log line; then the
// orderly stop, and restarts that alert only on a change of status.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/value.h"
#include "report/brelvan.h"
#include "store/serializer.h"
#include "support/certs.h"
#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/influxd.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tcp_targets.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr const char* CHECK_PREFIX = "e2e:checks";
constexpr const char* STATE_PREFIX = "e2e:state";
constexpr const char* DBNAME = "e2e";
constexpr int SLOW_MS = 800;

// The two example profiles, with time limits, thresholds and retries cut down so that a whole
// cycle ends within seconds and the slow page is a warning, not a failure.
Value http_profile() {
  return {{"profile_name", "http-default"},
          {"_type", "zelkor:http:1"},
          {"alert_hostname", "prod-websites"},
          {"alert_thresholds", {{"response_time", {{"critical", 5}, {"warning", 0.4}}}}},
          {"timeouts", {{"response", 3}}},
          {"retries", 1},
          {"return_codes", {{"successful", {200, 302}}}},
          {"redirect_handling",
           {{"follow", true}, {"leave_domain", false}, {"leave_fqdn", true}, {"max_redirects", 5}}},
          {"content_checks",
           {{"negative",
             {"maintenance", "has moved", "temporarily unavailable", "503 Service Unavailable",
              "404 Not Found"}},
            {"positive", Value::array()}}}};
}

Value tcp_profile() {
  return {{"profile_name", "tcp-default"},
          {"_type", "zelkor:tcp:1"},
          {"alert_hostname", "prod-services"},
          {"alert_thresholds", {{"connect_time", {{"critical", 5}, {"warning", 2}}}}},
          {"timeouts", {{"connect", 2}, {"banner", 0.5}}},
          {"retries", 1},
          {"banner_check", true},
          {"banner_checks", {{"negative", {"error"}}, {"positive", {"service"}}}}};
}

// What one endpoint should give on every peer. `rc_text` may hold one "*" for a part that
// varies (the measured time).
struct Expected {
  std::string name;  // the endpoint record's name in the check store
  std::string url;
  std::string hostname;  // alert_hostname of the check request
  std::string type;      // _type of the check request
  int rc;
  std::string rc_text;
  int result_code;  // the probe's code as the measurement carries it
};

bool text_matches(const std::string& text, const std::string& pattern) {
  auto star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

struct World {
  test::RedisServer redis;
  test::Influxd influxd;
  test::TlsReceiver alerts;  // requires a client certificate of the test CA
  test::HttpTarget web;
  test::TcpTarget banner{
      {.mode = test::TcpTarget::Mode::banner, .banner = "220 zelkor test service ready\r\n"}};
  test::TcpTarget silent{{.mode = test::TcpTarget::Mode::silent}};
  std::vector<Expected> expected;

  World() {
    influxd.create_database(DBNAME);
    // A page that fails now and recovers when a test scripts it again.
    web.script("/flaky", {.status = 503, .body = "503 Service Unavailable"});
    // An absolute redirect on the same host, which the profile's policy follows.
    web.script("/moved",
               {.status = 301, .headers = {{"Location", web.url("/healthy")}}, .body = "Gone"});
    // Pages whose URLs hold bytes a browser encodes; the target sees them encoded, every report
    // carries the record's own text.
    web.script("/list", {.body = "Listed"});
    web.script("/caf\xC3\xA9/\"menu\"", {.body = "Menu"});

    const std::string slow_text = "Response time (*) exceeded the warning threshold (0.400000)";
    expected = {
        {"endpoint:healthy", web.url("/healthy"), "prod-websites", "zelkor:http:1", 0,
         "The site is responding normally", 200},
        {"endpoint:slow", web.url("/slow?ms=" + std::to_string(SLOW_MS)), "prod-websites",
         "zelkor:http:1", 1, slow_text, 200},
        {"endpoint:flaky", web.url("/flaky"), "prod-websites", "zelkor:http:1", 2,
         "The site returned an unexpected result code (503)", 503},
        // Its own alert_hostname overrides the profile's on every report.
        {"endpoint:moved", web.url("/moved"), "edge-websites", "zelkor:http:1", 0,
         "The site is responding normally", 200},
        {"endpoint:blank", web.url("/list?a=b,c d"), "prod-websites", "zelkor:http:1", 0,
         "The site is responding normally", 200},
        {"endpoint:accented", web.url("/caf\xC3\xA9/\"menu\"?q=\xC3\xBC ber"), "prod-websites",
         "zelkor:http:1", 0, "The site is responding normally", 200},
        {"endpoint:banner", banner.url(), "prod-services", "zelkor:tcp:1", 0,
         "The service is responding normally", 0},
        {"endpoint:silent", silent.url(), "prod-services", "zelkor:tcp:1", 2,
         "Connection succeeded but a timeout occurred while waiting for the service banner", 2},
    };

    const std::string pre = std::string(CHECK_PREFIX) + ":";
    redis.raw_set(pre + "profile:http-default", http_profile().dump());
    redis.raw_set(pre + "profile:tcp-default", tcp_profile().dump());
    for (const auto& e : expected) {
      Value rec{{"endpoint", e.url},
                {"check_profile", e.type == "zelkor:tcp:1" ? "tcp-default" : "http-default"}};
      if (e.hostname == "edge-websites") rec["alert_hostname"] = e.hostname;
      redis.raw_set(pre + e.name, rec.dump());
    }
    // Never checked, and so never seen on any peer.
    redis.raw_set(
        pre + "endpoint:off",
        Value{{"endpoint", web.url("/off")}, {"check_profile", "http-default"}, {"enabled", false}}
            .dump());
  }

  Value config() const {
    Value c = test::daemon_config(redis.port(), CHECK_PREFIX, STATE_PREFIX, alerts.port(),
                                  influxd.port());
    c["metrics"]["dbname"] = DBNAME;
    c["tuning"] = {{"worker_threads", 4}};
    c.merge_patch(config_patch);
    return c;
  }
  Value config_patch = Value::object();  // a test's own keys

  const Expected& expect(const std::string& name) const {
    return *std::find_if(expected.begin(), expected.end(),
                         [&](const auto& e) { return e.name == name; });
  }

  // The state record of an endpoint, decoded; null when there is none.
  Value state_record(const std::string& name) const {
    auto raw = redis.raw_get(std::string(STATE_PREFIX) + ":" + name);
    return raw ? default_serializer()->decode(*raw) : Value();
  }

  std::vector<Value> points() const {
    return influxd.select(DBNAME, "SELECT * FROM service_check");
  }
  // Waits (bounded) until n points are stored; the dispatcher writes after an idle 5-second wait.
  bool wait_for_points(std::size_t n) const {
    return test::wait_until([&] { return points().size() >= n; }, 30s);
  }

  std::vector<BrelvanPacket> events() const {
    std::vector<BrelvanPacket> out;
    for (const auto& p : alerts.packets()) out.push_back(parse_brelvan_packet(p));
    return out;
  }

  std::size_t state_change_lines(const test::DaemonProcess& d) const {
    std::size_t n = 0;
    for (const auto& m : d.messages()) n += m.find(" state changed") != std::string::npos;
    return n;
  }

  // Runs the daemon through one cycle: it waits for `points` points in InfluxDB in all, which
  // are written only after every check of the cycle has been handled, then stops it with SIGINT
  // and checks the orderly stop.
  std::unique_ptr<test::DaemonProcess> run_one_cycle(std::size_t points_total,
                                                     std::map<std::string, std::string> env = {}) {
    auto d = std::make_unique<test::DaemonProcess>(config(), std::move(env));
    d->start();
    EXPECT_TRUE(wait_for_points(points_total)) << points().size() << " points\n"
                                               << d->stderr_text();
    auto status = d->interrupt(30s);
    EXPECT_EQ(status, std::optional<int>(0)) << d->stderr_text();
    auto msgs = d->messages();
    auto waiting = std::find(msgs.begin(), msgs.end(), "INFO Waiting for all threads to exit");
    EXPECT_NE(waiting, msgs.end()) << d->stderr_text();
    EXPECT_FALSE(msgs.empty());
    if (!msgs.empty()) {
      EXPECT_EQ(msgs.back(), "INFO Daemon shutting down");
    }
    return d;
  }
};

TEST(EndToEnd, FirstCycleFollowsEveryCheckToEveryPeer) {
  World w;
  auto d = w.run_one_cycle(w.expected.size(), {{"DEBUG", "1"}});
  const std::size_t n = w.expected.size();

  // Log: one first-sight line per endpoint; the failing page was tried retries + 1 times.
  for (const auto& e : w.expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(d->count("INFO " + e.name + " state changed(1st) rc=" + std::to_string(e.rc)), 1u)
        << d->stderr_text();
    EXPECT_EQ(d->count("INFO Sending alert: " + e.name + " rc=" + std::to_string(e.rc), true), 1u);
  }
  EXPECT_EQ(w.state_change_lines(*d), n);
  EXPECT_EQ(d->count("DEBUG Retry check 2 on " + w.expect("endpoint:flaky").url), 1u);
  EXPECT_EQ(d->count("DEBUG Retry check 1 on " + w.expect("endpoint:healthy").url), 0u);
  EXPECT_EQ(d->count("DEBUG Skipping check for disabled endpoint " + w.web.url("/off")), 1u);
  EXPECT_EQ(w.web.count("/off"), 0u);

  // State store: one record per endpoint under the state prefix, holding the whole result.
  for (const auto& e : w.expected) {
    SCOPED_TRACE(e.name);
    Value rec = w.state_record(e.name);
    ASSERT_TRUE(rec.is_object()) << "no state record";
    EXPECT_EQ(bytes_of(rec["id"]), e.name);
    EXPECT_EQ(rec["state"], e.rc);
    EXPECT_EQ(rec["track_start"], rec["last_change"]);
    const Value& data = rec["data"];
    EXPECT_EQ(data["rc"], e.rc);
    EXPECT_TRUE(text_matches(data["rc_text"].get<std::string>(), e.rc_text)) << data["rc_text"];
    EXPECT_EQ(data["req"]["endpoint"], e.url);
    EXPECT_EQ(data["req"]["alert_hostname"], e.hostname);
    EXPECT_EQ(data["req"]["_type"], e.type);
    EXPECT_EQ(data["res"]["rc"], e.result_code);
  }
  EXPECT_TRUE(w.state_record("endpoint:off").is_null());
  // The probe records kept their markers: text for HTTP, byte strings for TCP.
  EXPECT_EQ(w.state_record("endpoint:healthy")["data"]["res"]["content_check_results"],
            (Value{{"positive", Value::array()}, {"negative", {"P", "P", "P", "P", "P"}}}));
  const Value banner_marks =
      w.state_record("endpoint:banner")["data"]["res"]["banner_check_results"];
  ASSERT_TRUE(banner_marks.is_object()) << banner_marks;
  ASSERT_EQ(banner_marks["positive"].size(), 1u);
  EXPECT_EQ(bytes_of(banner_marks["positive"][0]), "P");
  EXPECT_EQ(bytes_of(banner_marks["negative"][0]), "P");
  EXPECT_EQ(w.state_record("endpoint:flaky")["data"]["elapsed_time"], 0.0);
  EXPECT_EQ(w.web.count("/list"), 1u);
  EXPECT_EQ(w.web.count("/caf\xC3\xA9/\"menu\""), 1u);

  // Alert server: one event per endpoint, over a client-authenticated TLS connection.
  ASSERT_TRUE(w.alerts.wait_for_packets(n, 10s));
  auto events = w.events();
  ASSERT_EQ(events.size(), n);
  EXPECT_GE(w.alerts.connections(), 1u);
  for (const auto& e : w.expected) {
    SCOPED_TRACE(e.name);
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const auto& ev) { return ev.objectname == e.url; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->flags, 1u);
    EXPECT_EQ(it->rc, static_cast<std::uint32_t>(e.rc));
    EXPECT_EQ(it->hostname, e.hostname);
    EXPECT_TRUE(text_matches(it->data, e.rc_text)) << it->data;
    EXPECT_EQ(it->datalen, it->data.size());
    EXPECT_GT(it->timestamp, 1'600'000'000u);
  }

  // InfluxDB: one "service_check" point per endpoint with its tags and fields.
  auto points = w.points();
  ASSERT_EQ(points.size(), n);
  for (const auto& e : w.expected) {
    SCOPED_TRACE(e.name);
    auto it = std::find_if(points.begin(), points.end(),
                           [&](const Value& p) { return p["endpoint"] == e.url; });
    ASSERT_NE(it, points.end());
    const Value& p = *it;
    EXPECT_EQ(p["hostname"], e.hostname);
    EXPECT_EQ(p["check_profile"], e.type);
    EXPECT_EQ(p["alert_state"], e.rc);
    EXPECT_EQ(p["result_code"], e.result_code);
    ASSERT_TRUE(p["elapsed_time"].is_number()) << p;
    EXPECT_GT(p["elapsed_time"].get<double>(), 0.0);
    EXPECT_LT(p["elapsed_time"].get<double>(), 3.0);
  }
  auto slow = std::find_if(points.begin(), points.end(), [&](const Value& p) {
    return p["endpoint"] == w.expect("endpoint:slow").url;
  });
  EXPECT_GE((*slow)["elapsed_time"].get<double>(), SLOW_MS / 1000.0);
  // The opt-in fields stay off the lines unless asked for.
  for (const auto& p : points) {
    for (const char* field : {"certificate_expiry_days", "dns_time", "first_byte_time"}) {
      EXPECT_FALSE(p.contains(field)) << p;
    }
  }
}

TEST(EndToEnd, CertificateExpiryAndPhaseTimingsWhenAskedFor) {
  World w;
  // An HTTPS site whose certificate expires in 20 days, under a profile that rates it.
  const auto cert = test::server_cert_expiring_in(std::chrono::hours(20 * 24 + 1));
  test::HttpTarget site({.cert_file = cert.cert, .key_file = cert.key});
  Value profile = http_profile();
  profile["profile_name"] = "https-expiry";
  profile["alert_thresholds"]["certificate_expiry"] = {{"warning", 30}, {"critical", 7}};
  const std::string pre = std::string(CHECK_PREFIX) + ":";
  w.redis.raw_set(pre + "profile:https-expiry", profile.dump());
  w.redis.raw_set(
      pre + "endpoint:expiring",
      Value{{"endpoint", site.url("/healthy")}, {"check_profile", "https-expiry"}}.dump());
  w.config_patch = {{"metrics", {{"phase_timings", true}}}};
  const std::size_t n = w.expected.size() + 1;
  w.run_one_cycle(n, {{"SSL_CERT_FILE", test::test_certs().ca_cert}});

  const std::string text =
      "The site's certificate expires in 20 days (" + cert.not_after_date() + ")";
  EXPECT_EQ(w.state_record("endpoint:expiring")["data"]["rc_text"], text);
  EXPECT_EQ(w.state_record("endpoint:expiring")["state"], 1);
  auto events = w.events();
  auto event = std::find_if(events.begin(), events.end(),
                            [&](const auto& ev) { return ev.objectname == site.url("/healthy"); });
  ASSERT_NE(event, events.end());
  EXPECT_EQ(event->rc, 1u);
  EXPECT_EQ(event->data, text);

  auto points = w.points();
  ASSERT_EQ(points.size(), n);
  for (const auto& p : points) {
    SCOPED_TRACE(p.dump());
    const bool http = p["check_profile"] == "zelkor:http:1";
    for (const char* field : {"dns_time", "connect_time", "tls_time", "first_byte_time"}) {
      EXPECT_EQ(p[field].is_number(), http) << field;
    }
    if (p["endpoint"] == site.url("/healthy")) {
      EXPECT_EQ(p["alert_state"], 1);
      ASSERT_TRUE(p["certificate_expiry_days"].is_number());
      EXPECT_NEAR(p["certificate_expiry_days"].get<double>(), 20 + 1.0 / 24, 0.01);
      EXPECT_GT(p["tls_time"].get<double>(), 0.0);
    } else {
      EXPECT_TRUE(p["certificate_expiry_days"].is_null());
    }
    if (p["endpoint"] == w.expect("endpoint:slow").url) {
      EXPECT_GE(p["first_byte_time"].get<double>(), SLOW_MS / 1000.0);
      EXPECT_EQ(p["tls_time"], 0);
    }
  }
}

TEST(EndToEnd, RestartsAlertOnlyOnAChangeOfStatus) {
  World w;
  const std::size_t n = w.expected.size();
  w.run_one_cycle(n);
  ASSERT_EQ(w.events().size(), n);
  const Value flaky_before = w.state_record("endpoint:flaky");
  const Value healthy_before = w.state_record("endpoint:healthy");

  // Same targets: every check is measured again, nothing is alerted or logged as a change.
  {
    auto d = w.run_one_cycle(2 * n);
    EXPECT_EQ(w.state_change_lines(*d), 0u) << d->stderr_text();
    EXPECT_EQ(d->count("INFO Sending alert:", true), 0u);
    EXPECT_EQ(w.events().size(), n);
    const Value healthy = w.state_record("endpoint:healthy");
    EXPECT_EQ(healthy["track_start"], healthy_before["track_start"]);
    EXPECT_EQ(healthy["last_change"], healthy_before["last_change"]);
    EXPECT_GT(healthy["last_touched"].get<double>(), healthy_before["last_touched"].get<double>());
  }

  // The failing page recovers while the daemon is down: exactly one alert, one change line.
  w.web.script("/flaky", {.status = 200, .body = "Back again"});
  {
    auto d = w.run_one_cycle(3 * n);
    EXPECT_EQ(d->count("INFO endpoint:flaky state changed rc=0"), 1u) << d->stderr_text();
    EXPECT_EQ(w.state_change_lines(*d), 1u) << d->stderr_text();
    EXPECT_EQ(d->count("INFO Sending alert: endpoint:flaky rc=0 (The site is responding normally)"),
              1u);
    ASSERT_TRUE(w.alerts.wait_for_packets(n + 1, 10s));
    auto events = w.events();
    ASSERT_EQ(events.size(), n + 1);
    const auto& last = events.back();
    EXPECT_EQ(last.objectname, w.expect("endpoint:flaky").url);
    EXPECT_EQ(last.flags, 1u);
    EXPECT_EQ(last.rc, 0u);
    EXPECT_EQ(last.hostname, "prod-websites");
    EXPECT_EQ(last.data, "The site is responding normally");

    const Value flaky = w.state_record("endpoint:flaky");
    EXPECT_EQ(flaky["state"], 0);
    EXPECT_EQ(flaky["data"]["rc"], 0);
    EXPECT_EQ(flaky["data"]["res"]["rc"], 200);
    EXPECT_EQ(flaky["track_start"], flaky_before["track_start"]);
    EXPECT_GT(flaky["last_change"].get<double>(), flaky_before["last_change"].get<double>());

    auto points = w.influxd.select(
        DBNAME, "SELECT alert_state, result_code FROM service_check WHERE endpoint = '" +
                    w.expect("endpoint:flaky").url + "'");
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0]["alert_state"], 2);
    EXPECT_EQ(points[1]["alert_state"], 2);
    EXPECT_EQ(points[2]["alert_state"], 0);
    EXPECT_EQ(points[2]["result_code"], 200);
  }
}

}  // namespace
}  // namespace zelkor
