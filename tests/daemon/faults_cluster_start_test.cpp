// A check store whose slot map names masters that never answer: a real 3-master cluster with two
// masters frozen (SIGSTOP: the kernel still accepts connections, nothing replies) and the third
// as the seed. Learning the cluster is bounded by one connect time limit and names the masters;
// the daemon's start ends with status 1, SIGINT during start-up ends it at once with status 1,
// and zelkorctl validate and check end with the same clear error.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "store/redisc.h"
#include "support/daemon_process.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// The cluster with every master but the seed frozen, thawed at the end so it can be stopped.
struct SilentMasters {
  test::RedisCluster cluster;
  SilentMasters() {
    for (int i = 1; i < test::RedisCluster::NODES; ++i) cluster.node(i).signal(SIGSTOP);
  }
  ~SilentMasters() { thaw(); }
  void thaw() {
    for (int i = 1; i < test::RedisCluster::NODES; ++i) cluster.node(i).signal(SIGCONT);
  }
  int seed() const { return cluster.port(0); }
  std::string expected_error() const {
    return fmt::format(
        "Redis cluster at 127.0.0.1:{}: 2 of its masters did not answer within 3 seconds: "
        "127.0.0.1:{}, 127.0.0.1:{}",
        cluster.port(0), cluster.port(1), cluster.port(2));
  }
  Value config() const {
    return test::daemon_config(seed(), "t:checks", "t:state", test::free_port(), test::free_port());
  }
};

TEST(ClusterStart, LearningTheMapIsBoundedAndNamesTheSilentMasters) {
  SilentMasters s;
  RedisClusterWrapper conn({.port = s.seed(), .reach_masters = true});
  auto first = std::async(std::launch::async, [&]() -> std::string {
    try {
      conn.keys("t:checks:*");
      return "answered";
    } catch (const RedisConnectionError& e) {
      return e.what();
    }
  });
  // Five seconds per master in turn would be far longer; the bound is one connect time limit.
  ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(first.get().starts_with(s.expected_error())) << conn.current_port();

  // Once they answer, the next command learns the cluster again.
  s.thaw();
  EXPECT_TRUE(test::wait_until(
      [&] {
        try {
          conn.keys("t:checks:*");
          return true;
        } catch (const RedisError&) {
          return false;
        }
      },
      20s));
}

TEST(ClusterStart, TheDaemonsStartEndsWithStatusOneAndSigintEndsItAtOnce) {
  SilentMasters s;
  struct Case {
    const char* label;
    bool interrupt;
  } cases[] = {{"left alone", false}, {"SIGINT while the store is learnt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::DaemonProcess d(s.config());
    d.start();
    if (c.interrupt) {
      ASSERT_TRUE(d.wait_for("INFO Connected to check_store", 10s)) << d.stderr_text();
      d.process().signal(SIGINT);
      EXPECT_EQ(d.process().wait(5s), std::optional<int>(1)) << d.stderr_text();
      EXPECT_NE(d.stderr_text().find("zelkord: interrupted during start-up"), std::string::npos)
          << d.stderr_text();
    } else {
      EXPECT_EQ(d.process().wait(20s), std::optional<int>(1)) << d.stderr_text();
      EXPECT_EQ(
          d.count("ERROR Start-up failed: cannot load the check profiles: " + s.expected_error(),
                  true),
          1u)
          << d.stderr_text();
    }
  }
}

TEST(ClusterStart, ValidateAndCheckEndWithAClearError) {
  SilentMasters s;
  test::TempDir dir("zelkorctl-silent");
  const std::string config = dir.write("zelkord.conf", s.config().dump());
  const std::vector<std::vector<std::string>> commands = {
      {"validate", "--config", config},
      {"check", "endpoint:any", "--config", config},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const test::ToolRun run = test::run_tool("zelkorctl", args, {}, 20s);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.status, -1) << "still running";
    EXPECT_NE(run.err.find(s.expected_error()), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace zelkor
