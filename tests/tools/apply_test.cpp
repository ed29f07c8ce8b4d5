// zelkorctl apply as a process against a real redis-server and a real 3-master cluster: a
// directory of YAML and JSON files written to the store, the dry run's plan as a golden text,
// --prune touching only the names apply manages, bad files writing nothing, and an apply whose
// Redis is killed half-way finished by the next one.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/redis_server.h"
#include "tools/ctl_fixture.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::contains;
using test::CtlEnv;
using test::lines_of;

const char* HTTP_PROFILE_YAML = R"(profiles:
  http:
    profile_name: http
    _type: zelkor:http:1
    retries: 0
    alert_hostname: web-hosts
    alert_thresholds: {response_time: {warning: 5, critical: 10}}
    timeouts: {response: 5}
    return_codes: {successful: [200]}
    redirect_handling: {follow: true, leave_domain: true, leave_fqdn: true, max_redirects: 3}
    content_checks: {positive: [healthy], negative: [maintenance]}
)";

// A profile and an endpoint share one file, so both groups can come from the same document.
// `critical` is the integer 10 here because the dry-run test later turns it into 10.0. The
// half-way test also parses this text and keeps its profile while replacing the endpoints.
const char* TCP_PROFILE_JSON = R"({
  "profiles": {
    "tcp": {"profile_name": "tcp", "_type": "zelkor:tcp:1", "retries": 1,
            "alert_hostname": "tcp-hosts",
            "alert_thresholds": {"connect_time": {"warning": 0.5, "critical": 10}},
            "timeouts": {"connect": 2}}
  },
  "endpoints": {
    "db": {"endpoint": "tcp://db.example:5432", "check_profile": "tcp"}
  }
})";

// Both endpoints name a profile that lives in another file, so references have to resolve across
// the whole directory. The values probe the conversion from YAML: a non-ASCII URL, a fraction, and
// `enabled: 1`, which must stay the number 1 and not become true.
const char* WEB_ENDPOINTS_YAML = R"(endpoints:
  www:
    endpoint: https://www.example.com/
    check_profile: http
  shop:
    endpoint: "https://shop.example.com/ünïcödé"
    check_profile: http
    timeouts:
      response: 2.5
    enabled: 1
)";

// The records the files above hold, as the daemon reads them.
std::map<std::string, Value> expected_records() {
  // Values are compared through `dump()`, so the keys inside each record must stand in the same
  // order as in the texts above, and numbers must keep their form (2.5, 1). The order of the
  // records themselves is free, since the map sorts by name.
  return {
      {"profile:http",
       Value::parse(R"({"profile_name": "http", "_type": "zelkor:http:1", "retries": 0,
           "alert_hostname": "web-hosts",
           "alert_thresholds": {"response_time": {"warning": 5, "critical": 10}},
           "timeouts": {"response": 5}, "return_codes": {"successful": [200]},
           "redirect_handling": {"follow": true, "leave_domain": true, "leave_fqdn": true,
                                 "max_redirects": 3},
           "content_checks": {"positive": ["healthy"], "negative": ["maintenance"]}})")},
      {"profile:tcp", Value::parse(R"({"profile_name": "tcp", "_type": "zelkor:tcp:1",
           "retries": 1, "alert_hostname": "tcp-hosts",
           "alert_thresholds": {"connect_time": {"warning": 0.5, "critical": 10}},
           "timeouts": {"connect": 2}})")},
      {"endpoint:db",
       Value::parse(R"({"endpoint": "tcp://db.example:5432", "check_profile": "tcp"})")},
      {"endpoint:www",
       Value::parse(R"({"endpoint": "https://www.example.com/", "check_profile": "http"})")},
      {"endpoint:shop", Value::parse(R"({"endpoint": "https://shop.example.com/ünïcödé",
           "check_profile": "http", "timeouts": {"response": 2.5}, "enabled": 1})")},
  };
}

// A directory of check files: YAML and JSON, one in a folder of its own, and files apply leaves
// alone (hidden ones, other names).
std::string seed_directory(const CtlEnv& env) {
  // The texts are spread over two formats, both YAML suffixes and a subfolder; together they give
  // five records: two profiles and three endpoints.
  env.file("checks/profiles.yaml", HTTP_PROFILE_YAML);
  env.file("checks/tcp.json", TCP_PROFILE_JSON);
  env.file("checks/web/endpoints.yml", WEB_ENDPOINTS_YAML);
  // Would show up if it were read: it names a profile `nope` that no file defines.
  env.file("checks/.draft.yaml", "endpoints:\n  draft: {check_profile: nope}\n");
  // The bracket is left open, so descending into a hidden folder would end in a syntax error and
  // not in a silently larger plan.
  env.file("checks/.git/config.yaml", "not: [a check file\n");
  env.file("checks/README.md", "# checks\n");
  return env.path("checks");
}

TEST(ZelkorctlApply, ADirectoryOfYamlAndJsonFilesOnALoneServerAndACluster) {
  test::RedisServer server;
  test::RedisCluster cluster;
  struct Target {
    const char* name;
    int port;
  } targets[] = {{"lone server", server.port()}, {"cluster", cluster.port(0)}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    // Each target gets its own temp dir and configuration, and the two Redis targets share no
    // data, so every pass starts from an empty store.
    CtlEnv env(t.port);
    const std::string dir = seed_directory(env);

    auto r = env.ctl({"apply", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The plan lists profiles before endpoints and sorts names within each group, whatever file a
    // record came from: `db` comes from tcp.json, yet stands with `shop` and `www`.
    EXPECT_EQ(r.out,
              "+ profile:http\n"
              "+ profile:tcp\n"
              "+ endpoint:db\n"
              "+ endpoint:shop\n"
              "+ endpoint:www\n"
              "5 added, 0 changed, 0 removed, 0 unchanged\n");
    // Not const, because `operator[]` is used for the lookup below. A missing name would be
    // inserted as a default value there and fail the comparison of the dumps.
    auto stored = env.records();
    const auto want = expected_records();
    // Checked first, so that a surplus record in the store is caught too; the loop below looks up
    // just the expected names.
    ASSERT_EQ(stored.size(), want.size());
    for (const auto& [name, value] : want) {
      SCOPED_TRACE(name);
      // Byte for byte what the daemon's encoding writes: key order and number forms as written.
      EXPECT_EQ(stored[name].dump(), value.dump());
    }
    // Apply keeps its own list of the names it wrote, group prefix included. `--prune` depends on
    // it, so it must match the records exactly.
    EXPECT_EQ(env.managed(), (std::set<std::string>{"profile:http", "profile:tcp", "endpoint:db",
                                                    "endpoint:shop", "endpoint:www"}));

    // Applied again: nothing differs, nothing is written.
    r = env.ctl({"apply", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "0 added, 0 changed, 0 removed, 5 unchanged\n");
    EXPECT_EQ(env.records(), stored);

    // The daemon's own review finds nothing in what was written.
    r = env.ctl({"validate"});
    // Without a path, `validate` reads the store; the test of unknown keys gives it a directory
    // instead.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "2 profiles, 3 endpoints: no problems\n");
  }
}

TEST(ZelkorctlApply, TheDryRunPrintsThePlanAsADiffAndWritesNothing) {
  test::RedisServer server;
  CtlEnv env(server.port());
  const std::string dir = seed_directory(env);
  // The first apply puts the five seed names in the managed set. Without it `endpoint:www` would
  // not count as apply's own, and the plan below would have nothing to prune.
  ASSERT_EQ(env.ctl({"apply", dir}).status, 0);
  // A record another tool wrote: never pruned, and a formatting of the same value counts as no
  // change.
  server.raw_set("t:checks:endpoint:legacy",
                 R"({"endpoint":"tcp://old.example:1","check_profile":"tcp"})");
  // Written behind apply's back with other spacing and key order but equal content. It has to land
  // among the unchanged records, which shows that the plan compares values and not stored text.
  server.raw_set("t:checks:endpoint:db",
                 R"({ "check_profile" : "tcp",   "endpoint" : "tcp://db.example:5432" })");

  // The files change: a new profile and endpoint, a nested key changed, keys added and removed,
  // a record removed, an integer that becomes a float.
  env.file("checks/profiles.yaml", std::string(HTTP_PROFILE_YAML) + R"(  http-slow:
    profile_name: http-slow
    _type: zelkor:http:1
    retries: 2
    alert_hostname: web-hosts
    alert_thresholds: {response_time: {warning: 20, critical: 40}}
    timeouts: {response: 60}
    return_codes: {successful: [200]}
    redirect_handling: {follow: false, leave_domain: false, leave_fqdn: false, max_redirects: 1}
    content_checks: {positive: [], negative: []}
)");
  // Relative to the seed, `www` is gone, `api` is new, and `shop` changes its profile and response
  // time, gains `alert_hostname` and loses `enabled`.
  env.file("checks/web/endpoints.yml", R"(endpoints:
  shop:
    endpoint: "https://shop.example.com/ünïcödé"
    check_profile: http-slow
    timeouts:
      response: 3
    alert_hostname: shop-hosts
  api:
    endpoint: https://api.example.com/health
    check_profile: http-slow
)");
  // The one real difference from the seed is `critical`, 10.0 instead of 10. The two are
  // numerically equal, but the plan must report a change because the stored form differs.
  env.file("checks/tcp.json", R"({"profiles": {"tcp": {"profile_name": "tcp",
      "_type": "zelkor:tcp:1", "retries": 1, "alert_hostname": "tcp-hosts",
      "alert_thresholds": {"connect_time": {"warning": 0.5, "critical": 10.0}},
      "timeouts": {"connect": 2}}},
    "endpoints": {"db": {"endpoint": "tcp://db.example:5432", "check_profile": "tcp"}}})");

  // Both the records and the managed set are captured, since a dry run that touched either one
  // would affect a later prune.
  const auto before = env.records();
  const auto managed = env.managed();
  auto r = env.ctl({"apply", "--dry-run", "--prune", dir});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A bare path is a changed value, with nested keys joined by slashes; `+` and `-` before a key
  // mean added and removed. The files hold six records: two added, two changed, and two unchanged
  // (`profile:http` and `endpoint:db`). The removed `www` is counted on top, and the unmanaged
  // `legacy` is not mentioned.
  EXPECT_EQ(r.out,
            "+ profile:http-slow\n"
            "~ profile:tcp: alert_thresholds/connect_time/critical\n"
            "+ endpoint:api\n"
            "~ endpoint:shop: check_profile, timeouts/response, +alert_hostname, -enabled\n"
            "- endpoint:www\n"
            "2 added, 2 changed, 1 removed, 2 unchanged (dry run: nothing written)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(env.records(), before);
  EXPECT_EQ(env.managed(), managed);

  // The apply itself prints the same plan, then does it.
  auto done = env.ctl({"apply", "--prune", dir});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  // Cutting the suffix from the dry run's text must give the real output exactly, so the preview
  // and the apply cannot drift apart in wording, order or counts.
  EXPECT_EQ(done.out, std::regex_replace(r.out, std::regex(" \\(dry run: nothing written\\)"), ""));
  auto after = env.records();
  EXPECT_EQ(after.count("endpoint:www"), 0u);
  EXPECT_EQ(after.count("endpoint:legacy"), 1u);
  // The float form has to survive the write; a store that normalised it to 10 would make each
  // later apply report the same change again.
  EXPECT_EQ(after["profile:tcp"]["alert_thresholds"]["connect_time"]["critical"].dump(), "10.0");
  // Six unchanged are the records in the files. `endpoint:legacy` is still stored but stays out of
  // the count.
  EXPECT_EQ(env.ctl({"apply", "--dry-run", "--prune", dir}).out,
            "0 added, 0 changed, 0 removed, 6 unchanged (dry run: nothing written)\n");
}

// Follows names through the managed set: dropped by the files, written by hand, taken over from a
// hand-written record, and still needed by a record that apply does not own. Each step builds on
// the store left by the one before, so their order matters.
TEST(ZelkorctlApply, PruneRemovesOnlyTheNamesApplyWrote) {
  test::RedisServer server;
  test::RedisCluster cluster;
  struct Target {
    const char* name;
    int port;
  } targets[] = {{"lone server", server.port()}, {"cluster", cluster.port(0)}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    CtlEnv env(t.port);
    const std::string dir = seed_directory(env);
    ASSERT_EQ(env.ctl({"apply", dir}).status, 0);
    RedisStore checks = env.checks();
    // Written by hand: one the files never held, one of the same name as a record they will hold.
    ASSERT_TRUE(checks.set("endpoint:by-hand",
                           Value{{"endpoint", "tcp://hand.example:1"}, {"check_profile", "tcp"}}));
    // Goes in through the store and not through apply, so it exists without being managed until a
    // file names it further down.
    ASSERT_TRUE(checks.set("endpoint:later",
                           Value{{"endpoint", "tcp://later.example:1"}, {"check_profile", "tcp"}}));

    // The files lose endpoint:www and profile:http's only other user; without --prune nothing
    // goes.
    env.file("checks/web/endpoints.yml",
             "endpoints:\n  shop:\n    endpoint: https://shop.example/\n"
             "    check_profile: http\n");
    auto r = env.ctl({"apply", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // `www` has left the files but gets no line and no count without `--prune`. The three
    // unchanged are `profile:http`, `profile:tcp` and `endpoint:db`.
    EXPECT_EQ(r.out,
              "~ endpoint:shop: endpoint, -timeouts, -enabled\n"
              "0 added, 1 changed, 0 removed, 3 unchanged\n");
    EXPECT_EQ(env.records().count("endpoint:www"), 1u);

    // The earlier apply without `--prune` must have left `www` in the managed set, or this run
    // could no longer tell that the record is apply's to remove.
    r = env.ctl({"apply", "--prune", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "- endpoint:www\n0 added, 0 changed, 1 removed, 4 unchanged\n");
    auto stored = env.records();
    EXPECT_EQ(stored.count("endpoint:www"), 0u);
    EXPECT_EQ(stored.count("endpoint:by-hand"), 1u);
    // The name has to leave the managed set along with the record. Otherwise a record someone
    // later wrote by hand under that name would be pruned as apply's own.
    EXPECT_EQ(env.managed().count("endpoint:www"), 0u);
    EXPECT_EQ(env.managed().count("endpoint:by-hand"), 0u);

    // A record the files take over is managed from then on, and pruned once they drop it.
    env.file("checks/later.yaml",
             "endpoints:\n  later: {endpoint: \"tcp://later.example:2\", check_profile: tcp}\n");
    r = env.ctl({"apply", "--prune", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Counted as changed and not as added, because the hand-written record already exists; just
    // its port differs, 1 against 2.
    EXPECT_EQ(r.out, "~ endpoint:later: endpoint\n0 added, 1 changed, 0 removed, 4 unchanged\n");
    EXPECT_EQ(env.managed().count("endpoint:later"), 1u);
    std::filesystem::remove(env.path("checks/later.yaml"));
    r = env.ctl({"apply", "--prune", dir});
    EXPECT_EQ(r.out, "- endpoint:later\n0 added, 0 changed, 1 removed, 4 unchanged\n");

    // A pruned profile that a hand-written endpoint still names: nothing is written.
    stored = env.records();
    // Takes both `profile:tcp` and `endpoint:db` out of the files, so both are due for pruning
    // while `endpoint:by-hand` still uses the profile.
    std::filesystem::remove(env.path("checks/tcp.json"));
    r = env.ctl({"apply", "--prune", dir});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The complaint starts with `check store:` in place of a file name, since the record at fault
    // is in no file. The check therefore covers the store as it would be after the prune, not just
    // the files.
    EXPECT_TRUE(contains(r.out,
                         "check store: endpoint:by-hand: Check request references invalid "
                         "profile, skipping (no usable profile named \"tcp\")"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "nothing written")) << r.out;
    // The refusal covers the whole plan: `endpoint:db` could have gone without harm, yet it stays
    // too.
    EXPECT_EQ(env.records(), stored);
  }
}

TEST(ZelkorctlApply, ABadFileWritesNothingAndNamesFileRecordAndKey) {
  test::RedisServer server;
  CtlEnv env(server.port());
  struct Case {
    std::string label;
    std::string file;  // under checks/, beside a good file
    std::string content;
    std::vector<std::string> out;  // each in the output
  };
  const std::vector<Case> cases = {
      {"YAML syntax error",
       "bad.yaml",
       "endpoints:\n  web:\n    endpoint: [https://a.example/\n    check_profile: http\n",
       {"checks/bad.yaml:4:18: syntax error: end of sequence flow not found"}},
      {"JSON syntax error",
       "bad.json",
       "{\"endpoints\": {\n  \"web\": {\"endpoint\": \"https://a.example/\",}\n}}\n",
       {"checks/bad.json:2:", "syntax error"}},
      {"unknown key",
       "bad.yaml",
       "endpoints:\n  web:\n    endpoint: https://a.example/\n    check_profile: http\n"
       "    timeout: {response: 3}\n",
       {"checks/bad.yaml:2: endpoint:web: unknown key 'timeout', did you mean 'timeouts'?"}},
      {"pattern that does not compile",
       "bad.yaml",
       "endpoints:\n  web:\n    endpoint: https://a.example/\n    check_profile: http\n"
       "    content_checks: {positive: [ok, \"(\"], negative: []}\n",
       {"checks/bad.yaml:2: endpoint:web: content_checks/positive[1] \"(\" does not compile"}},
      {"profile that is not there",
       "bad.yaml",
       "endpoints:\n  web: {endpoint: https://a.example/, check_profile: htp}\n",
       {"checks/bad.yaml:2: endpoint:web: Check request references invalid profile, skipping "
        "(no usable profile named \"htp\")"}},
      {"a key given twice",
       "bad.yaml",
       "endpoints:\n  web:\n    endpoint: https://a.example/\n    check_profile: http\n"
       "    check_profile: tcp\n",
       {"checks/bad.yaml:5: endpoint:web: key \"check_profile\" is given twice"}},
      {"a record in two files",
       "bad.yaml",
       "profiles:\n  http: {profile_name: http, _type: \"zelkor:http:1\", retries: 0}\n",
       {"checks/profiles.yaml:2: profile:http is given in checks/bad.yaml:2 as well"}},
      {"a number JSON cannot hold",
       "bad.yaml",
       "endpoints:\n  web: {endpoint: https://a.example/, check_profile: http, interval: .inf}\n",
       {"checks/bad.yaml:2: endpoint:web: interval: .inf is no number JSON can hold"}},
      {"not a map of records",
       "bad.yaml",
       "endpoints:\n  - web\n",
       {"checks/bad.yaml:2: endpoints must be a map of record names to records"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one server and one temp dir, so both are cleared each time. A leftover
    // bad.yaml would otherwise still be read in the bad.json case, and leftover keys would spoil
    // the check for an empty Redis.
    server.flushall();
    std::filesystem::remove_all(env.path("checks"));
    // The good file supplies the `http` profile, so the fault in the other file is the one thing
    // that can stop the apply. It also shows that valid records are held back along with the bad
    // one.
    env.file("checks/profiles.yaml", HTTP_PROFILE_YAML);
    env.file("checks/" + c.file, c.content);
    // Relative paths, as a CI job names them.
    auto r = env.ctl_here({"apply", "checks"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const auto& want : c.out) EXPECT_TRUE(contains(r.out, want)) << want << "\n" << r.out;
    EXPECT_TRUE(contains(lines_of(r.out).back(), "nothing written")) << r.out;
    // Looks at every key in the server and not just at the records, so a managed set written too
    // early would fail here as well.
    EXPECT_TRUE(server.command({"KEYS", "*"}).elements.empty()) << r.out;
  }
}

TEST(ZelkorctlApply, AnUnknownKeyIsWrittenOnlyWhenAllowed) {
  test::RedisServer server;
  CtlEnv env(server.port());
  env.file("checks/profiles.yaml", HTTP_PROFILE_YAML);
  env.file("checks/web.yaml",
           "endpoints:\n  web:\n    endpoint: https://a.example/\n"
           "    check_profile: http\n    owner: team-web\n");
  // `validate` with a path judges the files before anything is stored, and an unknown key is
  // enough to fail it.
  auto r = env.ctl({"validate", env.path("checks")});
  EXPECT_EQ(r.status, 1) << r.out;
  r = env.ctl({"apply", "--allow-unknown-keys", env.path("checks")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The flag lets the write go ahead but does not silence the message, so a misspelt key can still
  // be noticed.
  EXPECT_TRUE(contains(r.out, "checks/web.yaml:2: endpoint:web: unknown key 'owner'\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "2 added, 0 changed, 0 removed, 0 unchanged\n")) << r.out;
  EXPECT_EQ(env.records()["endpoint:web"]["owner"], "team-web");
}

// Redis is killed while the writes are under way (held by a pause so that the kill lands in the
// middle); it keeps what it confirmed (append-only file, fsync at every write). The apply names
// what it wrote, and the next apply writes the rest.
TEST(ZelkorctlApply, AnApplyKilledHalfWayIsFinishedByTheNextOne) {
  test::RedisServer server({"--appendonly", "yes", "--appendfsync", "always"});
  CtlEnv env(server.port());
  constexpr int ENDPOINTS = 20000;
  // Reuses the seed's `tcp` profile and empties its endpoints, which drops `db`. The file then
  // holds 20000 endpoints and one profile, hence `ENDPOINTS + 1` in the checks below.
  Value doc = Value::parse(TCP_PROFILE_JSON);
  doc["endpoints"] = Value::object();
  for (int i = 0; i < ENDPOINTS; ++i) {
    doc["endpoints"][fmt::format("svc-{:05}", i)] = {
        {"endpoint", fmt::format("tcp://svc-{}.example:{}", i, 1000 + i % 50000)},
        {"check_profile", "tcp"}};
  }
  const std::string file = env.file("checks/many.json", doc.dump());

  test::TempDir io("zelkorctl-apply");
  // Started directly and not through `env.ctl`, which returns just the finished run; the test has
  // to act on the server while the tool is still writing.
  auto apply = std::make_unique<test::Subprocess>(test::SpawnOptions{
      .argv = {test::build_binary("zelkorctl"), "apply", file, "--config", env.config},
      .stdout_path = io.file("out"),
      .stderr_path = io.file("err")});
  // Reads the server's own count of SET calls. The entry is absent until the first SET, which
  // counts as 0. The searched text is 18 characters long, and `stoll` stops at the comma after the
  // number, so `cmdstat_set:calls=12,usec=...` gives 12.
  auto sets = [&] {
    auto info = server.command({"INFO", "commandstats"}).str;
    auto at = info.find("cmdstat_set:calls=");
    return at == std::string::npos ? 0 : std::stoll(info.substr(at + 18));
  };
  // Also ends when the tool exits, so an apply that fails at once does not cost the full minute.
  ASSERT_TRUE(test::wait_until([&] { return sets() > 0 || !apply->running(); }, 60s));
  // Holds write commands for up to 30 seconds while the server stays up, so the tool cannot finish
  // its remaining writes before the stop.
  ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "30000", "WRITE"}).is_error());
  server.stop();
  auto status = apply->wait(30s);
  // Empty means that the tool was still running after 30 seconds, so losing Redis must end the
  // apply and not leave it hanging.
  ASSERT_TRUE(status.has_value());
  const std::string out = test::read_file(io.file("out"));
  const std::string err = test::read_file(io.file("err"));
  ASSERT_EQ(*status, 1) << err;
  EXPECT_TRUE(contains(err, "apply stopped half-way: Redis connection to 127.0.0.1:")) << err;
  EXPECT_TRUE(contains(err, "Run the same apply again")) << err;

  std::set<std::string> written, unconfirmed, not_written;
  for (const auto& l : lines_of(out)) {
    // Each prefix is cut by its own length: 9, 15 and 13 characters. The tests look at the start
    // of the line, so `not written: ` is not taken for `written: `.
    if (l.starts_with("written: ")) written.insert(l.substr(9));
    if (l.starts_with("not confirmed: ")) unconfirmed.insert(l.substr(15));
    if (l.starts_with("not written: ")) not_written.insert(l.substr(13));
  }
  EXPECT_FALSE(written.empty()) << err;
  // The three lists must account for all 20001 records; one left out of the report would make the
  // sum too small.
  EXPECT_EQ(written.size() + unconfirmed.size() + not_written.size(),
            static_cast<std::size_t>(ENDPOINTS + 1));
  // Together with the check that something was written, it proves that the stop really fell in the
  // middle. Otherwise the rest of the test would pass without testing a resumed apply.
  EXPECT_FALSE(not_written.empty()) << "the kill came after the last write";

  // What Redis kept: every confirmed record, perhaps some of the unconfirmed ones, nothing else.
  server.start();
  const auto kept = env.records();
  // A confirmed record may not be missing after the restart, because the server syncs its
  // append-only file before it replies to a write.
  for (const auto& name : written) EXPECT_EQ(kept.count(name), 1u) << name;
  for (const auto& [name, value] : kept) {
    EXPECT_TRUE(written.count(name) || unconfirmed.count(name)) << name;
  }

  auto rerun = env.ctl({"apply", file});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  // The split depends on timing, so it is worked out from what survived: with 300 records kept,
  // the rerun must report 19701 added and 300 unchanged.
  EXPECT_TRUE(contains(rerun.out, fmt::format("{} added, 0 changed, 0 removed, {} unchanged\n",
                                              ENDPOINTS + 1 - kept.size(), kept.size())))
      << lines_of(rerun.out).back();
  EXPECT_EQ(env.records().size(), static_cast<std::size_t>(ENDPOINTS + 1));
  // The managed set must be complete as well, including the names stored before the break, or a
  // later prune would pass over them.
  EXPECT_EQ(env.managed().size(), static_cast<std::size_t>(ENDPOINTS + 1));
  EXPECT_EQ(env.ctl({"apply", "--dry-run", file}).out,
            fmt::format("0 added, 0 changed, 0 removed, {} unchanged (dry run: nothing written)\n",
                        ENDPOINTS + 1));
}

}  // namespace
}  // namespace zelkor
