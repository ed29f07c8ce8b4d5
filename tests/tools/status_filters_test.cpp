// zelkorctl status as a process, beside what zelkorctl_test holds: state records whose endpoint
// record is gone marked ORPHANED, the --match and --status filters, --wide's URL (without
// its password) and response time, and changes of status not yet confirmed.

#include <gtest/gtest.h>

#include <regex>

#include "store/confirm_step.h"
#include "store/statetracker.h"
#include "support/redis_server.h"
#include "tools/ctl_fixture.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

using test::contains;
using test::CtlEnv;
using test::lines_of;

Value result(int rc, const std::string& text, const std::string& url, double elapsed) {
  return {{"log", Value::array()},  {"rc", rc},
          {"rc_text", text},        {"req", {{"endpoint", url}, {"check_profile", "p"}}},
          {"res", Value::object()}, {"elapsed_time", elapsed}};
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RedisStore checks = env.checks();
    for (const char* name : {"endpoint:web", "endpoint:api", "endpoint:db"}) {
      ASSERT_TRUE(checks.set(name, Value{{"check_profile", "p"}}));
    }
    auto backend = std::make_shared<RedisStore>(
        RedisStoreOptions{.port = server.port(), .prefix = test::CTL_STATE});
    StateTracker tracker({.state_backend = backend});
    tracker.add("endpoint:web", 0,
                result(0, "The site is responding normally", "https://www.example.com/", 0.25));
    tracker.add("endpoint:api", 1,
                result(1, "Response time (6.5) exceeded the warning threshold (5)",
                       "https://user:secret@api.example.com/", 6.5));
    tracker.add("endpoint:db", 2,
                result(2, "The service returned an unexpected result code", "tcp://db:5432", 0));
    // Its endpoint record is gone: its last status is no status now.
    tracker.add("endpoint:old", 2,
                result(2, "The site returned an unexpected result code (503)",
                       "https://old.example.com/", 0.125));
  }

  test::RedisServer server;
  CtlEnv env{server.port()};
};

TEST_F(StatusTest, StateRecordsOfRemovedEndpointsAreOrphaned) {
  auto r = env.ctl({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_TRUE(lines[3].starts_with("endpoint:old ")) << lines[3];
  EXPECT_TRUE(std::regex_search(
      lines[3], std::regex(" ORPHANED .* no endpoint record; last CRITICAL: The site returned an "
                           "unexpected result code \\(503\\)$")))
      << lines[3];
  EXPECT_TRUE(lines[2].starts_with("endpoint:db ")) << lines[2];
  EXPECT_TRUE(contains(lines[2], " CRITICAL ")) << lines[2];  // its record is there: current

  auto js = Value::parse(env.ctl({"status", "--json"}).out);
  ASSERT_EQ(js.size(), 4u);
  EXPECT_EQ(js[2]["name"], "endpoint:old");
  EXPECT_EQ(js[2]["status"], "ORPHANED");
  EXPECT_EQ(js[2]["last_status"], "CRITICAL");
  EXPECT_EQ(js[2]["orphaned"], true);
  EXPECT_EQ(js[2]["state"], 2);
  EXPECT_EQ(js[0]["orphaned"], false);
  EXPECT_EQ(js[0]["url"], "https://user:***@api.example.com/");
  EXPECT_EQ(js[0]["response_time"], 6.5);

  // After prune-state it is gone from the list.
  ASSERT_EQ(env.ctl({"prune-state"}).status, 0);
  EXPECT_EQ(lines_of(env.ctl({"status"}).out).size(), 4u);
}

TEST_F(StatusTest, MatchStatusAndWideColumns) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;  // the rows, in order
  };
  const std::vector<Case> cases = {
      {{"--match", "endpoint:*b"}, {"endpoint:db", "endpoint:web"}},
      {{"--match", "o*"}, {"endpoint:old"}},
      {{"--match", "?b"}, {"endpoint:db"}},
      {{"--status", "critical"}, {"endpoint:db"}},
      {{"--status", "warning,ok"}, {"endpoint:api", "endpoint:web"}},
      {{"--status", "ok", "--status", "orphaned"}, {"endpoint:old", "endpoint:web"}},
      {{"--status", "critical", "--match", "web"}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args{"status", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = env.ctl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& row : Value::parse(r.out)) names.push_back(row["name"]);
    EXPECT_EQ(names, c.names);
  }
  auto none = env.ctl({"status", "--status", "critical", "--match", "web"});
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(contains(none.err, "no state record matches")) << none.err;
  auto bad = env.ctl({"status", "--status", "red"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "--status red: expected ok, warning, critical")) << bad.err;

  auto wide = env.ctl({"status", "--wide", "--match", "api"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  auto lines = lines_of(wide.out);
  ASSERT_EQ(lines.size(), 2u) << wide.out;
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex("^NAME +STATUS +SINCE +LAST CHECKED +URL +RESPONSE +TEXT$")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(
      lines[1],
      std::regex(" https://user:\\*\\*\\*@api\\.example\\.com/  6\\.500s +Response time")))
      << lines[1];
  EXPECT_FALSE(contains(wide.out, "secret"));
}

// A pending record beside a state record shows the change it counts, with the stored status; a
// count of the stored status itself (left behind once a change was taken) and one that cannot be
// read show nothing.
TEST_F(StatusTest, AChangeNotYetConfirmedIsShownBesideTheStoredStatus) {
  RedisStore state = env.state();
  ASSERT_TRUE(state.set_expiring("pending:web", pending_record({Value(2), 1, 3}), 60s));
  ASSERT_TRUE(state.set_expiring("pending:db", pending_record({Value(2), 2, 3}), 60s));
  server.raw_set(std::string(test::CTL_STATE) + ":pending:api", "\xc1");
  auto r = env.ctl({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_TRUE(std::regex_search(
      lines[4], std::regex("^endpoint:web +OK .*  pending: CRITICAL 1 of 3; The site is "
                           "responding normally$")))
      << lines[4];
  EXPECT_FALSE(contains(lines[1], "pending")) << lines[1];
  EXPECT_FALSE(contains(lines[2], "pending")) << lines[2];

  auto js = Value::parse(env.ctl({"status", "--json"}).out);
  ASSERT_EQ(js.size(), 4u);
  EXPECT_EQ(js[3]["name"], "endpoint:web");
  EXPECT_EQ(js[3]["status"], "OK");
  EXPECT_EQ(js[3]["pending"],
            (Value{{"status", "CRITICAL"}, {"state", 2}, {"seen", 1}, {"of", 3}}));
  for (int i : {0, 1, 2}) EXPECT_FALSE(js[i].contains("pending")) << js[i].dump();
  // The filters go by the stored status.
  auto ok = Value::parse(env.ctl({"status", "--json", "--status", "ok"}).out);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["name"], "endpoint:web");
}

// Without a check store to compare with, nothing is marked and the status says why.
TEST(ZelkorctlStatusOrphans, NotMarkedWhenTheCheckStoreCannotTell) {
  test::RedisServer server;
  CtlEnv env(server.port());
  auto backend = std::make_shared<RedisStore>(
      RedisStoreOptions{.port = server.port(), .prefix = test::CTL_STATE});
  StateTracker tracker({.state_backend = backend});
  tracker.add("endpoint:web", 2, result(2, "down", "https://w.example/", 0));
  auto r = env.ctl({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, " CRITICAL ")) << r.out;
  EXPECT_TRUE(contains(r.err,
                       "the check store holds no endpoint record; records are not marked "
                       "orphaned"))
      << r.err;
}

// The response time is the probe's, where the daemon's results keep it: under res, also for a
// result whose own elapsed_time is 0 (an unexpected HTTP status).
TEST_F(StatusTest, TheResponseTimeIsTheProbes) {
  auto backend = std::make_shared<RedisStore>(
      RedisStoreOptions{.port = server.port(), .prefix = test::CTL_STATE});
  for (const char* name : {"endpoint:web", "endpoint:api"}) backend->del(name);
  StateTracker tracker({.state_backend = backend});
  Value ok = result(0, "The site is responding normally", "https://www.example.com/", 0);
  ok.erase("elapsed_time");
  ok["res"] = {{"rc", 200}, {"elapsed_time", 0.0421}};
  tracker.add("endpoint:web", 0, ok);
  Value not_found =
      result(2, "The site returned an unexpected result code (404)", "https://api.example/", 0);
  not_found["res"] = {{"rc", 404}, {"elapsed_time", 0.25}};
  tracker.add("endpoint:api", 2, not_found);

  const auto js = Value::parse(env.ctl({"status", "--json", "--match", "[aw]*"}).out);
  ASSERT_EQ(js.size(), 2u);
  EXPECT_EQ(js[0]["name"], "endpoint:api");
  EXPECT_EQ(js[0]["response_time"], 0.25);
  EXPECT_EQ(js[1]["response_time"], 0.0421);
  const auto r = env.ctl({"status", "--wide", "--match", "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, " 0.042s ")) << r.out;
}

}  // namespace
}  // namespace zelkor
