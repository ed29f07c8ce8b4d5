// zelkorctl silence as a process against a real redis-server: add writes one JSON record under
// the state prefix that expires a day after its end, list shows it as pending, active or ended,
// expire ends it now; every mistake is named, ends with status 1 and writes nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "support/redis_server.h"
#include "tools/ctl_fixture.h"

namespace zelkor {
namespace {

using test::contains;
using test::CtlEnv;

std::vector<std::string> silence_keys(const test::RedisServer& server) {
  std::vector<std::string> out;
  for (const auto& e : server.command({"KEYS", "t:state:silence:*"}).elements) {
    out.push_back(e.str);
  }
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(ZelkorctlSilence, AddListAndExpireKeepOneRecordThatOutlivesItsEndByADay) {
  test::RedisServer server;
  CtlEnv env(server.port());
  const double before = epoch_seconds(system_clock()->wall());
  auto added = env.ctl({"silence", "add", "--match", "endpoint:shop-*", "--match", "db-?", "--url",
                        "https://pay.example/*", "--for", "2h", "--reason", "shop deploy"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = trimmed(added.out);
  ASSERT_EQ(id.size(), 12u) << added.out;
  const std::string key = "t:state:silence:" + id;
  ASSERT_EQ(silence_keys(server), std::vector<std::string>{key});
  // Indexed, so that the daemon reads it within seconds without listing the key space.
  EXPECT_EQ(server.command({"SISMEMBER", "t:state:silences", id}).integer, 1);

  const Value rec = Value::parse(*server.raw_get(key));  // JSON, for people and scripts alike
  EXPECT_EQ(rec["id"], id);
  EXPECT_EQ(rec["matchers"], Value::parse(R"([{"name":"endpoint:shop-*"},{"name":"db-?"},
                                              {"url":"https://pay.example/*"}])"));
  EXPECT_EQ(rec["reason"], "shop deploy");
  EXPECT_TRUE(contains(rec["created_by"].get<std::string>(), "@")) << rec;
  EXPECT_NEAR(rec["starts"].get<double>(), before, 30);
  EXPECT_NEAR(rec["ends"].get<double>() - rec["starts"].get<double>(), 7200, 1);
  const long long ttl = server.command({"TTL", key}).integer;
  EXPECT_GT(ttl, 7200 + 86400 - 60);
  EXPECT_LE(ttl, 7200 + 86400 + 1);

  auto listed = env.ctl({"silence", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, id + "  active")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "endpoint:shop-* db-? url=https://pay.example/*")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "shop deploy")) << listed.out;

  auto expired = env.ctl({"silence", "expire", id});
  ASSERT_EQ(expired.status, 0) << expired.err;
  auto json = env.ctl({"silence", "list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Value all = Value::parse(json.out);
  ASSERT_EQ(all.size(), 1u) << all;
  EXPECT_EQ(all[0]["state"], "ended");
  EXPECT_LE(all[0]["ends"].get<double>(), epoch_seconds(system_clock()->wall()));
  // Kept for a day after its new end, for the record.
  EXPECT_LE(server.command({"TTL", key}).integer, 86400 + 1);
  EXPECT_GT(server.command({"TTL", key}).integer, 86400 - 60);
  // A second expire changes nothing.
  const std::string once = *server.raw_get(key);
  EXPECT_EQ(env.ctl({"silence", "expire", id}).status, 0);
  EXPECT_EQ(*server.raw_get(key), once);
}

TEST(ZelkorctlSilence, MistakesAreNamedEndWithStatusOneAndWriteNothing) {
  test::RedisServer server;
  CtlEnv env(server.port());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"silence", "add", "--for", "1h", "--reason", "r"}, "no matcher"},
      {{"silence", "add", "--match", "", "--for", "1h", "--reason", "r"}, "non-empty glob"},
      {{"silence", "add", "--match", "a*", "--reason", "r"}, "either --for DURATION"},
      {{"silence", "add", "--match", "a*", "--for", "1h", "--until", "2099-01-01T00:00", "--reason",
        "r"},
       "either --for DURATION"},
      {{"silence", "add", "--match", "a*", "--for", "0m", "--reason", "r"}, "end before it starts"},
      {{"silence", "add", "--match", "a*", "--for", "soon", "--reason", "r"},
       "--for soon: expected a duration"},
      {{"silence", "add", "--match", "a*", "--until", "2001-01-01T00:00Z", "--reason", "r"},
       "end before it starts"},
      {{"silence", "add", "--match", "a*", "--until", "tomorrow", "--reason", "r"},
       "expected an ISO 8601 time"},
      {{"silence", "add", "--match", "a*", "--until", "2099-02-30T10:00", "--reason", "r"},
       "expected an ISO 8601 time"},
      {{"silence", "add", "--match", "a*", "--for", "2h"}, "--reason TEXT is required"},
      {{"silence", "add", "--match", "a*", "--for", "400d", "--reason", "r"}, "longer than a year"},
      {{"silence", "expire", "0123456789ab"}, "no silence with id 0123456789ab"},
      {{"silence", "expire", "a*"}, "is not a silence id"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto run = env.ctl(c.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, c.error)) << run.err;
    EXPECT_TRUE(silence_keys(server).empty());
    EXPECT_EQ(server.command({"EXISTS", "t:state:silences"}).integer, 0);
  }
}

TEST(ZelkorctlSilence, DurationsAndTimesAsOperatorsWriteThem) {
  test::RedisServer server;
  CtlEnv env(server.port());
  struct Case {
    std::vector<std::string> when;
    double length = 0;  // ends - starts, for a duration
    double ends = 0;    // the end, for a time with its zone
  };
  // Ten days ahead, on the hour, written in several zones.
  const double at = std::floor(epoch_seconds(system_clock()->wall()) / 3600) * 3600 + 10 * 86400;
  auto iso = [&](double shift, const char* fmt) {
    const auto t = static_cast<std::time_t>(at + shift);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf);
  };
  const std::vector<Case> cases = {
      {{"--for", "90m"}, 5400},
      {{"--for", "1d"}, 86400},
      {{"--for", "1h30m"}, 5400},
      {{"--for", "45s"}, 45},
      {{"--until", iso(0, "%Y-%m-%dT%H:%MZ")}, 0, at},
      {{"--until", iso(30, "%Y-%m-%dT%H:%M:%SZ")}, 0, at + 30},
      {{"--until", iso(0, "%Y-%m-%d %H:%MZ")}, 0, at},
      {{"--until", iso(3600, "%Y-%m-%dT%H:%M+01:00")}, 0, at},
      {{"--until", iso(-5 * 3600, "%Y-%m-%dT%H:%M-0500")}, 0, at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when[1]);
    server.command({"FLUSHALL"});
    std::vector<std::string> args{"silence", "add", "--match", "x", "--reason", "r"};
    args.insert(args.end(), c.when.begin(), c.when.end());
    auto run = env.ctl(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Value rec = Value::parse(*server.raw_get("t:state:silence:" + trimmed(run.out)));
    if (c.ends > 0) {
      EXPECT_EQ(rec["ends"].get<double>(), c.ends);
    } else {
      EXPECT_NEAR(rec["ends"].get<double>() - rec["starts"].get<double>(), c.length, 0.001);
    }
  }
  for (const char* bad :
       {"2099-01-04T18:00+25:00", "2099-13-04T18:00Z", "2099-01-04", "2099-01-04T18:00 UTC"}) {
    SCOPED_TRACE(bad);
    auto run = env.ctl({"silence", "add", "--match", "x", "--reason", "r", "--until", bad});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "expected an ISO 8601 time")) << run.err;
  }
  for (const char* bad : {"h", "10", "1w", "-1h"}) {
    SCOPED_TRACE(bad);
    auto run = env.ctl({"silence", "add", "--match", "x", "--reason", "r", "--for", bad});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "expected a duration")) << run.err;
  }
}

// zelkorctl status marks what holds each endpoint's alerts, with the reason and the end: a held
// change with the status last sent, a silence in force, a maintenance window of the request.
TEST(ZelkorctlSilence, StatusShowsSilencedInMaintenanceAndHeldEndpoints) {
  test::RedisServer server;
  CtlEnv env(server.port());
  RedisStore state = env.state();
  const double now = epoch_seconds(system_clock()->wall());
  auto record = [&](const std::string& name, int rc, Value req) {
    req["endpoint"] = "https://" + name.substr(9) + ".example/";
    Value rec{{"id", name},         {"track_start", now},
              {"last_change", now}, {"last_touched", now},
              {"state", rc},        {"data", {{"rc", rc}, {"rc_text", "text"}, {"req", req}}}};
    ASSERT_TRUE(state.set(name, rec));
  };
  record("endpoint:a", 2, Value::object());
  record("endpoint:b", 2, Value::object());
  record("endpoint:c", 0,
         {{"maintenance", Value::parse(R"([{"from": "00:00", "to": "00:00", "zone": "UTC"}])")}});
  record("endpoint:d", 0, Value::object());
  record("endpoint:e", 2, Value::object());
  ASSERT_TRUE(state.set("held:a", Value{{"rc", 0},
                                        {"by", "dependency"},
                                        {"reason", "endpoint:router"},
                                        {"until", nullptr},
                                        {"since", now}}));
  auto added = env.ctl(
      {"silence", "add", "--url", "https://b.example/*", "--for", "2h", "--reason", "db move"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = trimmed(added.out);

  auto table = env.ctl({"status"});
  ASSERT_EQ(table.status, 0) << table.err;
  const auto lines = test::lines_of(table.out);
  ASSERT_EQ(lines.size(), 6u) << table.out;
  EXPECT_TRUE(contains(lines[0], "ALERTS")) << table.out;
  EXPECT_TRUE(contains(lines[1],
                       "held: depends on endpoint:router, which is CRITICAL; last "
                       "sent OK"))
      << table.out;
  EXPECT_TRUE(contains(lines[2], "silenced until ")) << table.out;
  EXPECT_TRUE(contains(lines[2], "(" + id + ": db move)")) << table.out;
  EXPECT_TRUE(contains(lines[3], "in maintenance until ")) << table.out;
  EXPECT_TRUE(contains(lines[3], "(every day 00:00-00:00 UTC)")) << table.out;
  EXPECT_TRUE(contains(lines[4], "  -  ")) << table.out;

  auto json = env.ctl({"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const Value rows = Value::parse(json.out);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["held"]["by"], "dependency");
  EXPECT_EQ(rows[0]["held"]["last_sent"], 0);
  EXPECT_EQ(rows[1]["held"]["by"], "silence");
  EXPECT_EQ(rows[1]["held"]["reason"], id + ": db move");
  EXPECT_EQ(rows[2]["held"]["by"], "maintenance");
  EXPECT_FALSE(rows[3].contains("held"));
  EXPECT_FALSE(rows[4].contains("held"));

  // Expired, the silence marks nothing.
  ASSERT_EQ(env.ctl({"silence", "expire", id}).status, 0);
  EXPECT_FALSE(Value::parse(env.ctl({"status", "--json"}).out)[1].contains("held"));
}

}  // namespace
}  // namespace zelkor
