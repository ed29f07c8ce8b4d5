// /healthz following the check store between passes: the health's verdict over the watch's
// probes and the passes (a fake clock), the watch over a real redis-server frozen with SIGSTOP,
// and the daemon as a process whose period is far longer than the outage.

#include "daemon/store_watch.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <future>

#include "daemon/health.h"
#include "daemon/run_state.h"
#include "support/daemon_process.h"
#include "support/exit_guard.h"
#include "support/fake_clock.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

const std::string PASS_FAILED = "the last pass could not read the check store";

TEST(StoreWatchHealth, ProbesAndPassesTogether) {
  auto clock = std::make_shared<test::FakeClock>();
  Health health({.period = Seconds(60), .clock = clock});
  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> reasons;
  };
  const auto probe = [&](bool answered) {
    return [&health, &clock, answered] {
      const SteadyTime asked = clock->steady();
      clock->advance(2s);  // a probe that waits out its limit
      health.check_store_answered(answered, asked);
    };
  };
  const std::vector<Step> steps = {
      {"a pass", [&] { health.pass_finished(true); }, {}},
      {"an answered probe", probe(true), {}},
      {"a probe not answered", probe(false), {"the check store has not answered for 2 seconds"}},
      {"another", probe(false), {"the check store has not answered for 4 seconds"}},
      {"a pass that could not read it",
       [&] { health.pass_finished(false); },
       {PASS_FAILED, "the check store has not answered for 4 seconds"}},
      {"the store answers again", probe(true), {}},
      {"a pass that could not read it, the probe before answered",
       [&] { health.pass_finished(false); },
       {PASS_FAILED}},
      {"the next probe answers", probe(true), {}},
      {"a pass that reads it", [&] { health.pass_finished(true); }, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    const HealthVerdict v = health.verdict();
    EXPECT_EQ(v.reasons, s.reasons);
    EXPECT_EQ(v.healthy, s.reasons.empty());
  }
}

TEST(StoreWatch, FollowsAFrozenAndAStoppedServer) {
  test::RedisServer redis;
  RunState state;
  state.health = std::make_shared<Health>();
  StoreWatch w = store_watch_of(state, {.host = redis.host(), .port = redis.port(), .prefix = "t"});
  w.every = Seconds(0.5);
  w.limit = Seconds(1);
  auto done = std::async(std::launch::async, [&] { store_watch_thread(w); });
  test::ExitOnScopeEnd stop{state.exit};
  struct Thaw {
    test::RedisServer& redis;
    ~Thaw() { redis.signal(SIGCONT); }
  } thaw{redis};
  auto healthy = [&] { return state.health->verdict().healthy; };
  auto says_silent = [&] {
    const auto reasons = state.health->verdict().reasons;
    return reasons.size() == 1 && reasons[0].rfind("the check store has not answered for ", 0) == 0;
  };
  ASSERT_TRUE(test::wait_until(healthy, 10s));
  redis.signal(SIGSTOP);
  EXPECT_TRUE(test::wait_until(says_silent, 10s)) << state.health->verdict().reasons.size();
  redis.signal(SIGCONT);
  EXPECT_TRUE(test::wait_until(healthy, 10s));
  redis.stop();
  EXPECT_TRUE(test::wait_until(says_silent, 10s));
  redis.start();
  EXPECT_TRUE(test::wait_until(healthy, 10s));
  state.set_exit();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(StoreWatch, OnAClusterEveryMasterMustAnswer) {
  test::RedisCluster cluster;
  RunState state;
  state.health = std::make_shared<Health>();
  StoreWatch w =
      store_watch_of(state, {.host = "127.0.0.1", .port = cluster.port(0), .prefix = "t"});
  w.every = Seconds(0.5);
  w.limit = Seconds(1);
  auto done = std::async(std::launch::async, [&] { store_watch_thread(w); });
  test::ExitOnScopeEnd stop{state.exit};
  struct Thaw {
    test::RedisCluster& cluster;
    ~Thaw() { cluster.node(2).signal(SIGCONT); }
  } thaw{cluster};
  auto healthy = [&] { return state.health->verdict().healthy; };
  ASSERT_TRUE(test::wait_until(healthy, 10s));
  // A master the seed does not know as itself, frozen: its slots cannot be read.
  cluster.node(2).signal(SIGSTOP);
  EXPECT_TRUE(test::wait_until([&] { return !healthy(); }, 10s));
  cluster.node(2).signal(SIGCONT);
  EXPECT_TRUE(test::wait_until(healthy, 10s));
  state.set_exit();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

int healthz(int port, std::string* body = nullptr) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(5, 0);
  auto r = c.Get("/healthz");
  if (!r) return 0;
  if (body) *body = r->body;
  return r->status;
}

TEST(StoreWatchProcess, HealthzFollowsAFrozenCheckStoreWithinSeconds) {
  test::RedisServer redis;
  redis.raw_set("t:checks:profile:p", Value{{"profile_name", "p"},
                                            {"_type", "zelkor:tcp:1"},
                                            {"alert_hostname", "h"},
                                            {"timeouts", {{"connect", 1}}},
                                            {"retries", 0}}
                                          .dump());
  const int admin_port = test::free_port();
  Value config = test::daemon_config(redis.port(), "t:checks", "t:state", test::free_port(),
                                     test::free_port());
  // Passes far apart: what /healthz sees between them comes from the watch.
  config["tuning"] = {{"period", 600}};
  config["admin"] = {{"listen", "127.0.0.1:" + std::to_string(admin_port)}};
  test::DaemonProcess d(config);
  d.start();
  struct Thaw {
    test::RedisServer& redis;
    ~Thaw() { redis.signal(SIGCONT); }
  } thaw{redis};
  ASSERT_TRUE(test::wait_until([&] { return healthz(admin_port) == 200; }, 30s)) << d.stderr_text();
  ASSERT_TRUE(test::wait_until([&] { return d.count("INFO Starting", true) > 0; }, 10s));

  redis.signal(SIGSTOP);
  std::string body;
  EXPECT_TRUE(test::wait_until([&] { return healthz(admin_port, &body) == 503; }, 12s)) << body;
  EXPECT_NE(body.find("the check store has not answered for"), std::string::npos) << body;
  redis.signal(SIGCONT);
  EXPECT_TRUE(test::wait_until([&] { return healthz(admin_port, &body) == 200; }, 12s)) << body;
  EXPECT_EQ(d.interrupt(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace zelkor
