// Held alerts with the daemon as a process over a real redis-server, the test alert receiver,
// InfluxDB and an HTTP target: a silence over 100 endpoints whose target fails during it holds
// every event while the checks, state records and measurements go on; a restart while held and
// the silence's expiry release one event for each endpoint still failing and none for those that
// recovered; the same across a group handover; and 1,000 endpoints behind one failed parent send
// one alert, the parent's.

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include "report/brelvan_event.h"
#include "store/serializer.h"
#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/influxd.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr const char* CHECKS = "t:checks";
constexpr const char* STATE = "t:state";
constexpr const char* DBNAME = "zelkor";

// The profile shared by the endpoints here. It accepts code 200 alone, so a test makes an endpoint
// fail by scripting its path to answer 503 and lets it recover by scripting a body again.
Value web_profile() {
  return {{"profile_name", "web"},
          {"_type", "zelkor:http:1"},
          {"retries", 0},
          {"alert_hostname", "h"},
          // Far above what a loaded machine takes: a slow first check would start from another
          // status than the test means.
          {"alert_thresholds", {{"response_time", {{"warning", 8}, {"critical", 9}}}}},
          {"timeouts", {{"response", 9}}},
          {"return_codes", {{"successful", {200}}}},
          {"redirect_handling",
           {{"follow", true}, {"leave_domain", true}, {"leave_fqdn", true}, {"max_redirects", 3}}},
          {"content_checks", {{"positive", Value::array()}, {"negative", Value::array()}}}};
}

// The servers around the daemon. Tests declare it before their daemons, so it outlives them and a
// daemon never loses its store or receiver while shutting down. InfluxDB is started on request, as
// a single test reads measurements back.
struct World {
  test::RedisServer redis;
  test::TlsReceiver alerts;
  test::HttpTarget web;
  std::unique_ptr<test::Influxd> influxd;

  explicit World(bool with_influxd = false) {
    if (with_influxd) {
      influxd = std::make_unique<test::Influxd>();
      influxd->create_database(DBNAME);
    }
    redis.raw_set(std::string(CHECKS) + ":profile:web", web_profile().dump());
  }

  // Writes the record straight to redis under "t:checks:" and the name. `extra` is merged over the
  // two standard keys, which is how an endpoint gets its `depends_on`.
  void endpoint(const std::string& name, const std::string& path, Value extra = Value::object()) {
    Value rec{{"endpoint", web.url(path)}, {"check_profile", "web"}};
    rec.update(extra);
    redis.raw_set(std::string(CHECKS) + ":" + name, rec.dump());
  }

  // `group` is merged into the tuning section, so the same call serves a lone daemon and a member
  // with a group and instance name. The short period brings each endpoint round often enough for
  // the waits of the tests.
  Value config(Value group = Value::object()) const {
    Value c = test::daemon_config(redis.port(), CHECKS, STATE, alerts.port(),
                                  influxd ? influxd->port() : test::free_port());
    c["tuning"] = {{"worker_threads", 16}, {"period", 10}};
    c["tuning"].update(group);
    return c;
  }

  // Null when there is no record yet. A caller that reads fields of other types from it has to
  // check for an object first, as `all_checked_after` does.
  Value state(const std::string& name) const {
    auto raw = redis.raw_get(std::string(STATE) + ":" + name);
    return raw ? default_serializer()->decode(*raw) : Value();
  }

  std::vector<BrelvanPacket> events() const {
    std::vector<BrelvanPacket> out;
    for (const auto& p : alerts.packets()) out.push_back(parse_brelvan_packet(p));
    return out;
  }

  // Runs the command line tool with the configuration file of the given daemon, so both work on
  // the same stores.
  test::ToolRun ctl(const test::DaemonProcess& d, std::vector<std::string> args) const {
    args.push_back("--config");
    args.push_back(d.config_path());
    return test::run_tool("zelkorctl", args);
  }

  // Every name's state record touched after `since` (wall seconds): each was checked again.
  bool all_checked_after(const std::vector<std::string>& names, double since) const {
    for (const auto& n : names) {
      const Value rec = state(n);
      // A missing record counts as not checked, so polling with this is fine before the first
      // check is done.
      if (!rec.is_object() || rec["last_touched"].get<double>() <= since) return false;
    }
    return true;
  }
};

// The tool prints the silence's id with a line end, which would keep it from matching inside the
// log messages built from it.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Sums over several daemons because the members of a group share the endpoints. The counts come
// from each process's own output, so a restarted daemon starts again at 0.
std::size_t count_prefix(const std::vector<const test::DaemonProcess*>& ds,
                         const std::string& head) {
  std::size_t n = 0;
  for (const auto* d : ds) n += d->count(head, true);
  return n;
}

double now() { return epoch_seconds(system_clock()->wall()); }

// The URLs of the events after the first `from`, each with its status.
std::map<std::string, std::vector<int>> events_by_url(const World& w, std::size_t from) {
  std::map<std::string, std::vector<int>> out;
  const auto all = w.events();
  for (std::size_t i = from; i < all.size(); ++i)
    out[all[i].objectname].push_back(static_cast<int>(all[i].rc));
  return out;
}

TEST(AlertHoldsProcess, SilenceOverAHundredEndpointsHoldsAcrossARestartAndReleasesOnce) {
  World w(true);
  std::vector<std::string> names, recovering, failing;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "endpoint:shop-" + std::to_string(i);
    // The number makes each URL unique, so events can be told apart, while the target is scripted
    // by path: one call switches a whole half of the endpoints.
    const std::string path = (i < 50 ? "/a?n=" : "/b?n=") + std::to_string(i);
    w.endpoint(name, path);
    names.push_back(name);
    (i < 50 ? recovering : failing).push_back(w.web.url(path));
  }
  w.endpoint("endpoint:other", "/c");
  w.web.script("/a", {.body = "fine"});
  w.web.script("/b", {.body = "fine"});
  w.web.script("/c", {.body = "fine"});

  Value with_admin = w.config();
  with_admin["admin"] = {{"listen", "127.0.0.1:0"}};
  auto d = std::make_unique<test::DaemonProcess>(with_admin);
  d->start();
  // Each endpoint sends one event for its first status: 100 shops and the other one make 101.
  ASSERT_TRUE(w.alerts.wait_for_packets(101, 60s)) << d->stderr_text();
  const std::string listening = "INFO Admin server listening on 127.0.0.1:";
  int admin_port = 0;
  for (const auto& m : d->messages()) {
    // The configuration asks for port 0, so the real port is taken from the log line.
    if (m.starts_with(listening)) admin_port = std::stoi(m.substr(listening.size()));
  }
  ASSERT_GT(admin_port, 0);

  auto added = w.ctl(*d, {"silence", "add", "--match", "endpoint:shop-*", "--for", "1h", "--reason",
                          "shop deploy"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = trimmed(added.out);
  // The silence has to be in force in the daemon before the target fails; otherwise the first
  // failures would go out as alerts and the counts below would not hold.
  ASSERT_TRUE(d->wait_for("INFO Silence " + id + " in force until ", 15s, true))
      << d->stderr_text();

  for (const char* path : {"/a", "/b", "/c"}) {
    w.web.script(path, {.status = 503, .body = "503 Service Unavailable"});
  }
  const std::string held = "INFO Alert held by silence " + id + ": endpoint:shop-";
  ASSERT_TRUE(test::wait_until([&] { return count_prefix({d.get()}, held) >= 100; }, 60s))
      << d->stderr_text();
  ASSERT_TRUE(w.alerts.wait_for_packets(102, 30s));  // the unsilenced endpoint's alone
  // Exactly 100 after waiting for at least 100: an endpoint that goes on failing is held once, not
  // again at each check.
  EXPECT_EQ(count_prefix({d.get()}, held), 100u);
  EXPECT_TRUE(d->wait_for(held + "7 rc=2 (The site returned an unexpected result code (503))", 1s));
  httplib::Client admin("127.0.0.1", admin_port);
  auto metrics = admin.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find(R"(zelkord_alerts_held_total{reason="silence"} 100)"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find(R"(zelkord_alerts_held_total{reason="dependency"} 0)"),
            std::string::npos);
  EXPECT_NE(metrics->body.find("zelkord_silences_active 1"), std::string::npos);
  // The state records and the measurements go on.
  for (const auto& n : names) EXPECT_EQ(w.state(n)["state"], 2) << n;
  // 101 points with code 503, one or more for each endpoint, the silenced ones included: a silence
  // holds back alerts, not measurements.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return w.influxd
                   ->select(DBNAME, "SELECT result_code FROM service_check WHERE result_code = 503")
                   .size() >= 101;
      },
      60s));

  // Restarted while held; half the endpoints recover while it is away.
  ASSERT_EQ(d->interrupt(30s), std::optional<int>(0)) << d->stderr_text();
  // Changed while no daemon runs, so the new one finds these 50 already recovered and never sees
  // them fail.
  w.web.script("/a", {.body = "fine"});
  d = std::make_unique<test::DaemonProcess>(w.config());
  d->start();
  // The new daemon's log starts empty, so the 50 here are the endpoints still failing, which it
  // holds again.
  ASSERT_TRUE(test::wait_until([&] { return count_prefix({d.get()}, held) >= 50; }, 60s))
      << d->stderr_text();
  // Still the 101 first events and the one of the endpoint outside the silence: the restart itself
  // let nothing out.
  EXPECT_EQ(w.alerts.packet_count(), 102u);

  // The silence ends: one event for each endpoint still failing, none for those back at OK.
  ASSERT_EQ(w.ctl(*d, {"silence", "expire", id}).status, 0);
  // 102 sent before and 50 released make 152.
  ASSERT_TRUE(w.alerts.wait_for_packets(152, 60s)) << d->stderr_text();
  const double released = now();
  // Reaching 152 does not show that nothing follows. Waiting until each endpoint was checked once
  // more, at least a second after the release, gives a surplus event the chance to appear before
  // the count is taken again.
  ASSERT_TRUE(test::wait_until([&] { return w.all_checked_after(names, released + 1); }, 60s));
  EXPECT_EQ(w.alerts.packet_count(), 152u);
  const auto by_url = events_by_url(w, 102);
  EXPECT_EQ(by_url.size(), 50u);
  for (const auto& url : failing) {
    auto it = by_url.find(url);
    ASSERT_NE(it, by_url.end()) << url;
    EXPECT_EQ(it->second, std::vector<int>{2}) << url;
  }
  // Nothing may stay behind in the store once the held alerts are settled, whether sent or
  // dropped.
  EXPECT_EQ(w.redis.command({"KEYS", std::string(STATE) + ":held:*"}).elements.size(), 0u);
  EXPECT_EQ(d->interrupt(30s), std::optional<int>(0));
}

// Two daemons share 30 endpoints under one silence. What the first held has to reach the second
// through the store, as the first has ended by the time of the release.
TEST(AlertHoldsProcess, AGroupMemberReleasesWhatTheOneBeforeItHeld) {
  World w;
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back("endpoint:g-" + std::to_string(i));
    w.endpoint(names.back(), "/g?n=" + std::to_string(i));
  }
  w.web.script("/g", {.body = "fine"});
  std::vector<std::unique_ptr<test::DaemonProcess>> ds;
  for (const char* id : {"m1", "m2"}) {
    ds.push_back(
        std::make_unique<test::DaemonProcess>(w.config({{"group", "g"}, {"instance", id}})));
    ds.back()->start();
  }
  ASSERT_TRUE(w.alerts.wait_for_packets(30, 60s));
  // This pattern leaves out the "endpoint:" that the names in the store begin with, and it has to
  // match them all the same.
  auto added = w.ctl(
      *ds[0], {"silence", "add", "--match", "g-*", "--for", "1h", "--reason", "network work"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = trimmed(added.out);
  // Both members have to know the silence before the target fails, since either may check any
  // endpoint.
  for (auto& d : ds) ASSERT_TRUE(d->wait_for("INFO Silence " + id + " in force", 15s, true));
  w.web.script("/g", {.status = 503, .body = "down"});
  const std::string held = "INFO Alert held by silence " + id + ": endpoint:g-";
  ASSERT_TRUE(test::wait_until(
      [&] {
        return count_prefix({ds[0].get(), ds[1].get()}, held) >= 30;
      },
      60s));
  EXPECT_GT(ds[0]->count(held, true), 0u);  // both held a share

  // m1 leaves; m2 takes its share and, once the silence is expired, releases all of them.
  ASSERT_EQ(ds[0]->interrupt(30s), std::optional<int>(0));
  ASSERT_EQ(w.ctl(*ds[1], {"silence", "expire", id}).status, 0);
  // 30 first events and 30 released ones. Fewer would mean that alerts held by m1 were lost, more
  // that some were sent twice.
  ASSERT_TRUE(w.alerts.wait_for_packets(60, 60s)) << ds[1]->stderr_text();
  const double released = now();
  ASSERT_TRUE(test::wait_until([&] { return w.all_checked_after(names, released + 1); }, 60s));
  EXPECT_EQ(w.alerts.packet_count(), 60u);
  const auto by_url = events_by_url(w, 30);
  EXPECT_EQ(by_url.size(), 30u);
  for (const auto& [url, rcs] : by_url) EXPECT_EQ(rcs, std::vector<int>{2}) << url;
  EXPECT_EQ(ds[1]->interrupt(30s), std::optional<int>(0));
}

// The count of packets tells the story: 1001 first events, 1002 with the parent's failure, still
// 1002 while 1000 children fail, and 1003 with the parent's recovery.
TEST(AlertHoldsProcess, AThousandEndpointsBehindOneFailedParentSendOneAlert) {
  World w;
  constexpr int CHILDREN = 1000;
  std::vector<std::string> children;
  w.endpoint("endpoint:router", "/p");
  for (int i = 0; i < CHILDREN; ++i) {
    children.push_back("endpoint:c-" + std::to_string(i));
    w.endpoint(children.back(), "/k?n=" + std::to_string(i), {{"depends_on", "endpoint:router"}});
  }
  w.web.script("/p", {.body = "fine"});
  w.web.script("/k", {.body = "fine"});
  test::DaemonProcess d(w.config());
  d.start();
  ASSERT_TRUE(w.alerts.wait_for_packets(CHILDREN + 1, 90s)) << d.stderr_text();

  // The parent fails first, then everything behind it.
  w.web.script("/p", {.status = 503, .body = "down"});
  // The parent's alert and its stored state 2 are both awaited before the children fail. A child
  // that failed while the parent still counted as OK would send an alert of its own.
  ASSERT_TRUE(w.alerts.wait_for_packets(CHILDREN + 2, 60s));
  ASSERT_EQ(w.state("endpoint:router")["state"], 2);
  w.web.script("/k", {.status = 503, .body = "down"});
  const std::string held = "INFO Alert held: endpoint:c-";
  ASSERT_TRUE(test::wait_until([&] { return d.count(held, true) >= CHILDREN; }, 90s))
      << d.count(held, true);
  EXPECT_TRUE(
      d.wait_for("INFO Alert held: endpoint:c-7 depends on endpoint:router, which is "
                 "CRITICAL",
                 1s));
  EXPECT_EQ(w.alerts.packet_count(), static_cast<std::size_t>(CHILDREN + 2));
  // Skips the 1001 first events, which leaves the parent's failure alone.
  const auto events = events_by_url(w, CHILDREN + 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.begin()->first, w.web.url("/p"));

  // The children come back, then the parent: the parent's recovery is the one more event.
  w.web.script("/k", {.body = "fine"});
  // The children have to be back at 0 while the parent is still failing. Their failures were never
  // sent, so their recoveries must not be sent either.
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& c : children) {
          if (w.state(c)["state"] != 0) return false;
        }
        return true;
      },
      90s));
  w.web.script("/p", {.body = "fine"});
  ASSERT_TRUE(w.alerts.wait_for_packets(CHILDREN + 3, 60s));
  const double recovered = now();
  // One more check of each child after the parent's recovery, so that an event released late would
  // be in the count below.
  ASSERT_TRUE(test::wait_until([&] { return w.all_checked_after(children, recovered + 1); }, 90s));
  EXPECT_EQ(w.alerts.packet_count(), static_cast<std::size_t>(CHILDREN + 3));
  EXPECT_EQ(w.redis.command({"KEYS", std::string(STATE) + ":held:*"}).elements.size(), 0u);
  EXPECT_EQ(d.interrupt(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace zelkor
