// zelkorctl rm as a process: endpoint and profile records removed with their managed names, a
// profile that endpoints still name refused unless --force, and a missing name removing nothing.

#include <gtest/gtest.h>

#include "support/redis_server.h"
#include "tools/ctl_fixture.h"

namespace zelkor {
namespace {

using test::contains;
using test::CtlEnv;

const char* FILES = R"(profiles:
  tcp: {profile_name: tcp, _type: "zelkor:tcp:1", retries: 0, alert_hostname: h,
        alert_thresholds: {connect_time: {warning: 1, critical: 2}}, timeouts: {connect: 1}}
  tcp-copy: {profile_name: tcp-copy, _type: "zelkor:tcp:1", retries: 0, alert_hostname: h,
             alert_thresholds: {connect_time: {warning: 1, critical: 2}}, timeouts: {connect: 1}}
endpoints:
  a: {endpoint: "tcp://a.example:1", check_profile: tcp}
  b: {endpoint: "tcp://b.example:1", check_profile: tcp}
  c: {endpoint: "tcp://c.example:1", check_profile: tcp-copy}
)";

TEST(ZelkorctlRm, RemovesRecordsAndTheirManagedNames) {
  test::RedisServer server;
  CtlEnv env(server.port());
  ASSERT_EQ(env.ctl({"apply", env.file("checks.yaml", FILES)}).status, 0);

  auto r = env.ctl({"rm", "a", "endpoint:c", "profile:tcp-copy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed endpoint:a\nremoved endpoint:c\nremoved profile:tcp-copy\n");
  EXPECT_TRUE(contains(r.err, "a running daemon keeps using a removed profile until it restarts"))
      << r.err;
  auto left = env.records();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(left.count("endpoint:b"), 1u);
  EXPECT_EQ(env.managed(), (std::set<std::string>{"profile:tcp", "endpoint:b"}));
  // What apply wrote and rm removed comes back at the next apply: the files still hold it.
  EXPECT_TRUE(contains(env.ctl({"apply", "--dry-run", env.path("checks.yaml")}).out,
                       "3 added, 0 changed, 0 removed, 2 unchanged"));
}

TEST(ZelkorctlRm, EveryNameIsLookedAtBeforeAnythingIsRemoved) {
  test::RedisServer server;
  CtlEnv env(server.port());
  ASSERT_EQ(env.ctl({"apply", env.file("checks.yaml", FILES)}).status, 0);
  const auto all = env.records();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> err;
  };
  const std::vector<Case> cases = {
      {{"rm", "profile:tcp"},
       {"profile:tcp (profile_name \"tcp\") is named by 2 endpoint records: endpoint:a, "
        "endpoint:b; they would not be checked",
        "nothing removed (1 problem; --force removes a profile still named)"}},
      {{"rm", "endpoint:a", "profile:tcp"},
       {"profile:tcp (profile_name \"tcp\") is named by 1 endpoint record: endpoint:b"}},
      {{"rm", "b", "nope", "profile:gone"},
       {"no record endpoint:nope in the check store (prefix \"t:checks\")",
        "no record profile:gone in the check store", "nothing removed (2 problems)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = env.ctl(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    for (const auto& want : c.err) EXPECT_TRUE(contains(r.err, want)) << want << "\n" << r.err;
    EXPECT_EQ(env.records(), all);
  }

  // Removed with its endpoints in the same command, or with --force.
  auto r = env.ctl({"rm", "profile:tcp", "endpoint:a", "endpoint:b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed endpoint:a\nremoved endpoint:b\nremoved profile:tcp\n");
  ASSERT_EQ(env.ctl({"apply", env.path("checks.yaml")}).status, 0);
  r = env.ctl({"rm", "--force", "profile:tcp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "warning: profile:tcp (profile_name \"tcp\") is named by 2 endpoint"))
      << r.err;
  EXPECT_EQ(env.records().count("profile:tcp"), 0u);
}

}  // namespace
}  // namespace zelkor
