// zelkorctl export as a process: records written by hand (key order, integers and floats, text
// beyond ASCII and text that reads as something else in YAML) come out in the format apply
// reads, so that apply of the export changes nothing, on a lone server and on a cluster.

#include <gtest/gtest.h>

#include "support/redis_server.h"
#include "tools/ctl_fixture.h"

namespace zelkor {
namespace {

using test::contains;
using test::CtlEnv;

// Stored text, as other tools write it: the values are kept exactly, whatever their form.
const std::vector<std::pair<std::string, std::string>> HAND_WRITTEN = {
    {"profile:tcp",
     R"({"profile_name":"tcp","_type":"zelkor:tcp:1","retries":1,"alert_hostname":"tcp-hosts",)"
     R"("alert_thresholds":{"connect_time":{"warning":0.5,"critical":10}},)"
     R"("timeouts":{"connect":2,"banner":1.0},"banner_check":true,)"
     R"("banner_checks":{"positive":["^\\+PONG\\r\\n$"],"negative":["^-",": "]},"send":"PING\\r\\n"})"},
    {"endpoint:zeta", R"({"check_profile":"tcp","endpoint":"tcp://z.example:1","enabled":1})"},
    {"endpoint:alpha",
     R"({"endpoint":"tcp://a.example:2","check_profile":"tcp","alert_hostname":"ünï cödé ✓ 😀",)"
     R"("owner":"true","note":"null","ticket":"0012","ratio":1e-7,"big":18446744073709551615,)"
     R"("neg":-9223372036854775808,"tags":["yes","no","~","", "a: b", "# not a comment","- x"],)"
     R"("nested":{"empty":{},"list":[],"deep":[[1,2],[{"k":"v"}]]},"multi":"line one\nline two\t\u0001",)"
     R"("enabled":false})"},
    {"endpoint:with:colon", R"({"endpoint":"tcp://c.example:3","check_profile":"tcp","x":null})"},
};

TEST(ZelkorctlExport, ApplyOfTheExportChangesNothing) {
  test::RedisServer server;
  test::RedisCluster cluster;
  struct Target {
    const char* name;
    int port;
  } targets[] = {{"lone server", server.port()}, {"cluster", cluster.port(0)}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    CtlEnv env(t.port);
    RedisStore checks = env.checks();
    for (const auto& [name, raw] : HAND_WRITTEN) {
      ASSERT_TRUE(checks.set(name, Value::parse(raw)));
    }
    const auto before = env.records();
    for (const char* format : {"yaml", "json"}) {
      SCOPED_TRACE(format);
      auto r = env.ctl({"export", "--format", format});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string file = env.file(std::string("export.") + format, r.out);
      auto plan = env.ctl({"apply", "--dry-run", "--prune", "--allow-unknown-keys", file});
      ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
      // The one key that nothing reads is named, and written all the same as asked.
      auto lines = test::lines_of(plan.out);
      ASSERT_EQ(lines.size(), 2u) << plan.out;
      EXPECT_TRUE(contains(lines[0], "endpoint:with:colon: unknown key 'x'")) << lines[0];
      EXPECT_EQ(lines[1], "0 added, 0 changed, 0 removed, 4 unchanged (dry run: nothing written)");

      // Written back into an empty store, the records are the same bytes: key order, numbers,
      // text.
      server.flushall();
      for (int i = 0; i < test::RedisCluster::NODES; ++i) cluster.node(i).flushall();
      auto applied = env.ctl({"apply", "--allow-unknown-keys", file});
      ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
      const auto after = env.records();
      ASSERT_EQ(after.size(), before.size());
      for (const auto& [name, value] : before) {
        SCOPED_TRACE(name);
        EXPECT_EQ(after.at(name).dump(), value.dump());
      }
    }
  }
}

TEST(ZelkorctlExport, TheYamlReadsAsAPersonWritesIt) {
  test::RedisServer server;
  CtlEnv env(server.port());
  RedisStore checks = env.checks();
  ASSERT_TRUE(checks.set("profile:http", Value::parse(R"({"profile_name": "http",
      "_type": "zelkor:http:1", "retries": 0, "return_codes": {"successful": [200, 302]},
      "content_checks": {"negative": ["maintenance", "has moved"], "positive": []}})")));
  ASSERT_TRUE(checks.set("endpoint:www", Value::parse(R"({"endpoint": "https://www.example.com/",
      "check_profile": "http", "timeouts": {"response": 2.5}})")));
  auto r = env.ctl({"export"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "profiles:\n"
            "  http:\n"
            "    profile_name: http\n"
            "    _type: \"zelkor:http:1\"\n"
            "    retries: 0\n"
            "    return_codes:\n"
            "      successful: [200, 302]\n"
            "    content_checks:\n"
            "      negative: [maintenance, \"has moved\"]\n"
            "      positive: []\n"
            "endpoints:\n"
            "  www:\n"
            "    endpoint: \"https://www.example.com/\"\n"
            "    check_profile: http\n"
            "    timeouts:\n"
            "      response: 2.5\n");
}

TEST(ZelkorctlExport, MatchAndRecordsThatCannotBeDecoded) {
  test::RedisServer server;
  CtlEnv env(server.port());
  RedisStore checks = env.checks();
  ASSERT_TRUE(checks.set("endpoint:www-a", Value{{"endpoint", "https://a.example/"}}));
  ASSERT_TRUE(checks.set("endpoint:www-b", Value{{"endpoint", "https://b.example/"}}));
  ASSERT_TRUE(checks.set("endpoint:db", Value{{"endpoint", "tcp://db.example:1"}}));
  ASSERT_TRUE(checks.set("profile:www", Value{{"profile_name", "www"}}));
  server.raw_set("t:checks:endpoint:www-broken", "{not json");

  struct Case {
    std::string glob;
    std::vector<std::string> endpoints, profiles;
    bool broken;  // the undecodable record matches
  };
  const std::vector<Case> cases = {
      {"www-?", {"www-a", "www-b"}, {}, false},
      {"endpoint:*", {"db", "www-a", "www-b"}, {}, true},
      {"profile:*", {}, {"www"}, false},
      {"www*", {"www-a", "www-b"}, {"www"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glob);
    auto r = env.ctl({"export", "--format", "json", "--match", c.glob});
    const bool broken = c.broken;
    EXPECT_EQ(r.status, broken ? 1 : 0) << r.err;
    Value doc = Value::parse(r.out);
    std::vector<std::string> endpoints, profiles;
    for (auto it = doc["endpoints"].begin(); it != doc["endpoints"].end(); ++it) {
      endpoints.push_back(it.key());
    }
    for (auto it = doc["profiles"].begin(); it != doc["profiles"].end(); ++it) {
      profiles.push_back(it.key());
    }
    EXPECT_EQ(endpoints, c.endpoints);
    EXPECT_EQ(profiles, c.profiles);
    if (broken) {
      EXPECT_TRUE(contains(r.err, "endpoint:www-broken is left out: ")) << r.err;
      EXPECT_TRUE(contains(r.err, "1 record left out of the export")) << r.err;
    }
  }
}

}  // namespace
}  // namespace zelkor
