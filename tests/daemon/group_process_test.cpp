// Daemons of one group as processes over one real redis-server: together they check every
// endpoint of the first cycle once, an orderly stop deletes the member's lease, a killed member's
// lease is left to expire; a second member of one name refuses to start; and without a group
// nothing of this shows, but two such daemons on one state store warn of each other.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/membership.h"
#include "support/daemon_process.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr int ENDPOINTS = 30;

struct Peers {
  test::RedisServer redis;
  test::ClosedPort alert_closed;  // nobody listens: alerts fail, which must not matter
  int alert_port = alert_closed.port();
  test::ClosedPort metrics_closed;  // likewise for metrics
  int metrics_port = metrics_closed.port();
  test::ClosedPort dead_closed;  // every endpoint refuses connections: a quick result
  int dead_port = dead_closed.port();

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

TEST(GroupProcess, ASecondMemberOfOneNameRefusesToStartAndLeavesTheFirstsLease) {
  Peers peers;
  test::DaemonProcess first(peers.config("t:state", {{"group", "g"}, {"instance", "m1"}}));
  first.start();
  ASSERT_TRUE(first.wait_for("INFO Group g: 1 members, m1", 30s)) << first.stderr_text();
  const std::string key = "t:state:group:g:member:m1";
  const auto held = peers.redis.raw_get(key);
  ASSERT_TRUE(held);

  test::DaemonProcess second(peers.config("t:state", {{"group", "g"}, {"instance", "m1"}}));
  second.start();
  EXPECT_EQ(second.process().wait(20s), std::optional<int>(1)) << second.stderr_text();
  const std::string host = host_name();
  EXPECT_EQ(second.count(fmt::format("ERROR Group g: instance m1 is held by another daemon (host "
                                     "{} pid {}); this daemon (host {} pid {}) does not start",
                                     host, first.process().pid(), host, second.process().pid())),
            1u)
      << second.stderr_text();
  EXPECT_EQ(first_sights(second), 0u);
  // The refused one took nothing away: the first's lease is still its own.
  EXPECT_EQ(peers.redis.raw_get(key), held);
  EXPECT_EQ(first.interrupt(20s), std::optional<int>(0)) << first.stderr_text();
  EXPECT_FALSE(peers.redis.raw_get(key));
}

TEST(GroupProcess, TwoDaemonsWithoutAGroupOnOneStateStoreEachWarnOfTheOther) {
  Peers peers;
  const Value tuning = {{"period", 10}};
  test::DaemonProcess a(peers.config("w:state", tuning));
  a.start();
  ASSERT_TRUE(test::wait_until([&] { return first_sights(a) >= ENDPOINTS; }, 60s))
      << a.stderr_text();
  test::DaemonProcess b(peers.config("w:state", tuning));
  b.start();
  const std::string form =
      "WARNING Another daemon ({} pid {}) uses this state store without a group; both send "
      "alerts for the same endpoints";
  const std::string host = host_name();
  const std::string of_b = fmt::format(fmt::runtime(form), host, b.process().pid());
  const std::string of_a = fmt::format(fmt::runtime(form), host, a.process().pid());
  // b sees a at its first pass, a sees b at its next one.
  EXPECT_TRUE(b.wait_for(of_a, 30s)) << b.stderr_text();
  EXPECT_TRUE(a.wait_for(of_b, 30s)) << a.stderr_text();
  EXPECT_TRUE(peers.redis.raw_get(fmt::format("w:state:daemon:{}:{}", host, a.process().pid())));

  // Members of a group on the same store say nothing of them.
  test::DaemonProcess member(peers.config("w:state", {{"period", 10}, {"group", "g"}}));
  member.start();
  ASSERT_TRUE(member.wait_for("INFO Group g: ", 30s, true)) << member.stderr_text();
  EXPECT_EQ(member.count("WARNING Another daemon (", true), 0u);

  EXPECT_EQ(b.interrupt(20s), std::optional<int>(0));
  EXPECT_FALSE(peers.redis.raw_get(fmt::format("w:state:daemon:{}:{}", host, b.process().pid())));
  EXPECT_EQ(a.interrupt(20s), std::optional<int>(0));
  EXPECT_EQ(member.interrupt(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace zelkor
