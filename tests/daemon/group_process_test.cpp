// Daemons of one group as processes over one real redis-server: together they check every
// endpoint of the first cycle once, an orderly stop deletes the member's lease, a killed member's
// lease is left to expire; and without a group nothing of this shows.

#include <gtest/gtest.h>
#include <signal.h>

#include "support/daemon_process.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr int ENDPOINTS = 30;

struct Peers {
  test::RedisServer redis;
  int alert_port = test::free_port();    // nobody listens: alerts fail, which must not matter
  int metrics_port = test::free_port();  // likewise for metrics
  int dead_port = test::free_port();     // every endpoint refuses connections: a quick result

  Peers() {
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
    for (const auto& name : names()) {
      redis.raw_set(
          "t:checks:" + name,
          Value{{"endpoint", "http://127.0.0.1:" + std::to_string(dead_port) + "/" + name},
                {"check_profile", "web"}}
              .dump());
    }
  }

  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int i = 0; i < ENDPOINTS; ++i) out.push_back("endpoint:e" + std::to_string(i));
    return out;
  }

  Value config(const std::string& state_prefix, Value tuning = Value()) const {
    Value c = test::daemon_config(redis.port(), "t:checks", state_prefix, alert_port, metrics_port);
    if (!tuning.is_null()) c["tuning"] = tuning;
    return c;
  }

  long long pttl(const std::string& key) const { return redis.command({"PTTL", key}).integer; }
};

// The first-sight lines, of one endpoint when a name is given.
std::size_t first_sights(const test::DaemonProcess& d, const std::string& name = "") {
  const std::string head = "INFO " + name + (name.empty() ? "" : " state changed(1st) rc=");
  std::size_t n = 0;
  for (const auto& m : d.messages()) {
    n += m.starts_with(head) && m.find(" state changed(1st) rc=") != std::string::npos;
  }
  return n;
}

std::vector<std::string> group_lines(const test::DaemonProcess& d) {
  std::vector<std::string> out;
  for (const auto& m : d.messages()) {
    if (m.starts_with("INFO Group ")) out.push_back(m);
  }
  return out;
}

TEST(GroupProcess, MembersSplitTheFirstCycleAndLeaveByLeaseOrExpiry) {
  Peers peers;
  const std::vector<std::string> ids = {"m1", "m2", "m3"};
  std::vector<std::unique_ptr<test::DaemonProcess>> daemons;
  for (const auto& id : ids) {
    daemons.push_back(std::make_unique<test::DaemonProcess>(
        peers.config("t:state", {{"group", "g"}, {"instance", id}})));
  }
  for (auto& d : daemons) d->start();

  auto total = [&] {
    std::size_t n = 0;
    for (auto& d : daemons) n += first_sights(*d);
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return total() >= ENDPOINTS; }, 60s))
      << total() << " checked\n"
      << daemons[0]->stderr_text() << daemons[1]->stderr_text() << daemons[2]->stderr_text();
  for (const auto& name : Peers::names()) {
    SCOPED_TRACE(name);
    std::size_t checks = 0;
    for (auto& d : daemons) checks += first_sights(*d, name);
    EXPECT_EQ(checks, 1u);
  }
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(group_lines(*daemons[i]),
              std::vector<std::string>{"INFO Group g: 3 members, m1, m2, m3"});
    EXPECT_GT(first_sights(*daemons[i]), 0u);
  }

  const std::string stem = "t:state:group:g:member:";
  for (const auto& id : ids) EXPECT_TRUE(peers.redis.raw_get(stem + id)) << id;

  // An orderly stop takes the lease away with it.
  EXPECT_EQ(daemons[0]->interrupt(20s), std::optional<int>(0)) << daemons[0]->stderr_text();
  EXPECT_FALSE(peers.redis.raw_get(stem + "m1"));

  // A killed member leaves its lease behind, running out within the lease time.
  daemons[1]->process().signal(SIGKILL);
  ASSERT_TRUE(daemons[1]->process().wait(20s));
  const long long left = peers.pttl(stem + "m2");
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 30'000);

  EXPECT_EQ(daemons[2]->interrupt(20s), std::optional<int>(0)) << daemons[2]->stderr_text();
  EXPECT_FALSE(peers.redis.raw_get(stem + "m3"));
  EXPECT_EQ(daemons[2]->messages().back(), "INFO Daemon shutting down");
}

TEST(GroupProcess, WithoutAGroupEveryEndpointIsCheckedAndNoLeaseIsWritten) {
  Peers peers;
  test::DaemonProcess d(peers.config("u:state", {{"instance", "ignored"}}));
  d.start();
  ASSERT_TRUE(test::wait_until([&] { return first_sights(d) >= ENDPOINTS; }, 60s))
      << d.stderr_text();
  EXPECT_TRUE(group_lines(d).empty());
  EXPECT_TRUE(peers.redis.command({"KEYS", "u:state:group:*"}).elements.empty());
  EXPECT_EQ(d.interrupt(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace zelkor
