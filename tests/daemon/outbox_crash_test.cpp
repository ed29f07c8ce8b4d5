// The outbox across a crash: with the outbox on, each alert is in the announced list or the
// outbox's list from before its state record is written until it is delivered, so a daemon
// killed (SIGKILL) while its alert server is frozen sends every alert at its next start. A real
// redis-server and the test's TLS receiver, frozen (it accepts and reads nothing) until the kill.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "daemon/alert_outbox.h"
#include "report/brelvan_event.h"
#include "support/daemon_process.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_receiver.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr int ENDPOINTS = 40;

struct World {
  test::RedisServer redis;
  test::TlsReceiver receiver;
  test::ClosedPort dead_closed;  // every endpoint refuses: a quick CRITICAL
  int dead_port = dead_closed.port();

  World() {
    redis.raw_set(
        "t:checks:profile:web",
        Value{{"profile_name", "web"},
              {"_type", "zelkor:http:1"},
              {"retries", 0},
              {"alert_hostname", "h"},
              {"alert_thresholds", {{"response_time", {{"warning", 5}, {"critical", 10}}}}},
              {"timeouts", {{"response", 2}}},
              {"return_codes", {{"successful", {200}}}},
              {"redirect_handling",
               {{"follow", true},
                {"leave_domain", true},
                {"leave_fqdn", true},
                {"max_redirects", 3}}},
              {"content_checks", {{"positive", Value::array()}, {"negative", Value::array()}}}}
            .dump());
    for (int i = 0; i < ENDPOINTS; ++i) {
      redis.raw_set("t:checks:endpoint:e" + std::to_string(i),
                    Value{{"endpoint", url(i)}, {"check_profile", "web"}}.dump());
    }
  }
  std::string url(int i) const {
    return "http://127.0.0.1:" + std::to_string(dead_port) + "/e" + std::to_string(i);
  }
  Value config() const {
    Value c = test::daemon_config(redis.port(), "t:checks", "t:state", receiver.port(),
                                  test::free_port());
    c["alerting"]["outbox"] = 1000;
    c["tuning"] = {{"worker_threads", 4}};
    return c;
  }
  // The names of the alerts in a list.
  std::set<std::string> names_in(const std::string& key) const {
    std::set<std::string> out;
    for (const auto& e : redis.command({"LRANGE", key, "0", "-1"}).elements) {
      if (auto a = decode_kept_alert(e.str)) out.insert(a->name);
    }
    return out;
  }
  std::size_t length(const std::string& key) const {
    return static_cast<std::size_t>(redis.command({"LLEN", key}).integer);
  }
};

std::size_t first_sights(const test::DaemonProcess& d) {
  std::size_t n = 0;
  for (const auto& m : d.messages()) n += m.find(" state changed(1st) rc=") != std::string::npos;
  return n;
}

TEST(OutboxCrash, AKilledDaemonSendsEveryAnnouncedAlertAtItsNextStart) {
  World w;
  w.receiver.set_reading(false);
  const std::string announced = "t:state:" + announced_list_name("outbox");
  test::DaemonProcess first(w.config());
  first.start();

  // While the checks run: every state record written has its alert in one of the two lists
  // (read in this order: an alert leaves the announced list only once the other holds it).
  std::size_t samples = 0;
  while (first_sights(first) < ENDPOINTS) {
    ASSERT_TRUE(first.process().running()) << first.stderr_text();
    std::vector<std::string> recorded;
    for (const auto& e : w.redis.command({"KEYS", "t:state:endpoint:*"}).elements) {
      recorded.push_back(e.str.substr(std::string("t:state:").size()));
    }
    auto held = w.names_in(announced);
    held.merge(w.names_in("t:state:outbox"));
    for (const auto& name : recorded) ASSERT_TRUE(held.contains(name)) << name;
    ++samples;
    ASSERT_LT(samples, 20'000u) << "the first sights never came\n" << first.stderr_text();
  }
  EXPECT_GT(samples, 0u);
  first.process().signal(SIGKILL);
  ASSERT_TRUE(first.process().wait(10s));
  EXPECT_EQ(w.receiver.packet_count(), 0u);

  // The next start: the records are there (no change to announce), the alerts are sent.
  w.receiver.set_reading(true);
  test::DaemonProcess second(w.config());
  second.start();
  ASSERT_TRUE(w.receiver.wait_for_packets(ENDPOINTS, 60s))
      << w.receiver.packet_count() << " packets\n"
      << second.stderr_text();
  std::map<std::string, int> got;
  for (const auto& p : w.receiver.packets()) ++got[parse_brelvan_packet(p).objectname];
  for (int i = 0; i < ENDPOINTS; ++i) {
    SCOPED_TRACE(w.url(i));
    EXPECT_GE(got[w.url(i)], 1);
    EXPECT_EQ(parse_brelvan_packet(w.receiver.packets().front()).rc, 2u);
  }
  EXPECT_EQ(first_sights(second), 0u);
  EXPECT_EQ(second.count("WARNING Alert outbox: ", true), 1u) << second.stderr_text();
  // Delivered: neither list keeps them.
  EXPECT_TRUE(test::wait_until(
      [&] { return w.length(announced) == 0 && w.length("t:state:outbox") == 0; }, 20s));
  EXPECT_EQ(second.interrupt(20s), std::optional<int>(0)) << second.stderr_text();
}

TEST(OutboxCrash, DeliveredAlertsLeaveNothingAnnounced) {
  World w;
  test::DaemonProcess d(w.config());
  d.start();
  ASSERT_TRUE(w.receiver.wait_for_packets(ENDPOINTS, 60s)) << d.stderr_text();
  const std::string announced = "t:state:" + announced_list_name("outbox");
  EXPECT_TRUE(test::wait_until([&] { return w.length(announced) == 0; }, 20s))
      << w.length(announced) << " left";
  EXPECT_EQ(w.length("t:state:outbox"), 0u);
  EXPECT_EQ(d.interrupt(20s), std::optional<int>(0)) << d.stderr_text();
  // Each alert once: nothing was announced twice.
  std::map<std::string, int> got;
  for (const auto& p : w.receiver.packets()) ++got[parse_brelvan_packet(p).objectname];
  for (int i = 0; i < ENDPOINTS; ++i) EXPECT_EQ(got[w.url(i)], 1) << w.url(i);
}

}  // namespace
}  // namespace zelkor
