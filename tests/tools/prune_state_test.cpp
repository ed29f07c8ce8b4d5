// zelkorctl prune-state as a process: the state records of endpoints whose endpoint record is
// gone are removed with their held and pending keys, listed first by --dry-run; the others stay,
// and a check store without any endpoint record is refused unless --force.

#include <gtest/gtest.h>

#include "support/redis_server.h"
#include "tools/ctl_fixture.h"

namespace zelkor {
namespace {

using test::contains;
using test::CtlEnv;

std::vector<std::string> state_keys(const test::RedisServer& server) {
  std::vector<std::string> out;
  for (const auto& e : server.command({"KEYS", "t:state:*"}).elements) out.push_back(e.str);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZelkorctlPruneState, RemovesTheStateOfRemovedEndpointsOnly) {
  test::RedisServer server;
  CtlEnv env(server.port());
  RedisStore checks = env.checks();
  ASSERT_TRUE(checks.set("endpoint:kept", Value{{"endpoint", "tcp://k.example:1"}}));
  for (const char* key : {"t:state:endpoint:kept", "t:state:held:kept", "t:state:endpoint:gone",
                          "t:state:held:gone", "t:state:pending:gone", "t:state:endpoint:lone",
                          "t:state:pending:only", "t:state:outbox"}) {
    server.raw_set(key, "x");
  }
  const auto before = state_keys(server);

  auto r = env.ctl({"prune-state", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "- endpoint:gone (endpoint:gone, held:gone, pending:gone)\n"
            "- endpoint:lone (endpoint:lone)\n"
            "- endpoint:only (pending:only)\n"
            "3 orphaned endpoints (dry run: nothing removed)\n");
  EXPECT_EQ(state_keys(server), before);

  r = env.ctl({"prune-state"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "- endpoint:gone (endpoint:gone, held:gone, pending:gone)\n"
            "- endpoint:lone (endpoint:lone)\n"
            "- endpoint:only (pending:only)\n"
            "3 orphaned endpoints removed\n");
  EXPECT_EQ(state_keys(server), (std::vector<std::string>{"t:state:endpoint:kept",
                                                          "t:state:held:kept", "t:state:outbox"}));
  EXPECT_EQ(env.ctl({"prune-state"}).out, "0 orphaned endpoints removed\n");
}

TEST(ZelkorctlPruneState, AnEmptyCheckStoreIsRefusedUnlessForced) {
  test::RedisServer server;
  CtlEnv env(server.port());
  server.raw_set("t:state:endpoint:web", "x");
  auto r = env.ctl({"prune-state"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err,
                       "holds no endpoint record, so every state record would go; nothing "
                       "removed"))
      << r.err;
  EXPECT_EQ(state_keys(server), std::vector<std::string>{"t:state:endpoint:web"});
  r = env.ctl({"prune-state", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(state_keys(server).empty());
}

}  // namespace
}  // namespace zelkor
