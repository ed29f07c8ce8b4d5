// The daemon as a process against a real redis-server: start-up lines in order, the worker count,
// dispatch with retries, start-up refusals, and the orderly stop on SIGINT (also with limits
// from the check store far above their bounds).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/daemon_process.h"
#include "support/http_targets.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// Counts the workers that have logged their start. The thread id differs from line to line, so the
// text before and after it is matched apart; rfind with position 0 is a test for a prefix.
std::size_t worker_starts(const test::DaemonProcess& d) {
  std::size_t n = 0;
  for (const auto& m : d.messages()) {
    n += m.rfind("INFO [tid=", 0) == 0 && m.find("] Worker thread started") != std::string::npos;
  }
  return n;
}

// The servers and closed ports that a daemon under test is pointed at. Members are initialised in
// the order they are declared, so each ClosedPort must stand before the number read from it. The
// tests declare a Peers before the daemon, so it is destroyed after it and the store outlives its
// user.
struct Peers {
  test::RedisServer redis;
  test::ClosedPort alert_closed;  // nobody listens: alerts fail, which must not matter
  int alert_port = alert_closed.port();
  test::ClosedPort metrics_closed;  // likewise for metrics
  int metrics_port = metrics_closed.port();
  test::ClosedPort dead_closed;  // the endpoint under check refuses connections
  int dead_port = dead_closed.port();

  // Both stores are the one Redis server, kept apart by their prefixes. A null `tuning` leaves the
  // section out, while an empty object writes it empty; WorkerCountDefaultAndCap tries both.
  Value config(Value tuning = Value()) {
    Value c = test::daemon_config(redis.port(), "t:checks", "t:state", alert_port, metrics_port);
    if (!tuning.is_null()) c["tuning"] = tuning;
    return c;
  }
  // The "web" profile, with `patch` merged in.
  void seed_profile(const Value& patch = Value::object()) {
    Value profile{
        {"profile_name", "web"},
        {"_type", "zelkor:http:1"},
        {"retries", 1},
        {"alert_hostname", "h"},
        {"alert_thresholds", {{"response_time", {{"warning", 5}, {"critical", 10}}}}},
        {"timeouts", {{"response", 2}}},
        {"return_codes", {{"successful", {200}}}},
        {"redirect_handling",
         {{"follow", true}, {"leave_domain", true}, {"leave_fqdn", true}, {"max_redirects", 3}}},
        {"content_checks", {{"positive", Value::array()}, {"negative", Value::array()}}}};
    // A merge patch goes down into objects and replaces only the keys it names: {"timeouts":
    // {"response": 0.5}} keeps the rest of the profile, and max_redirects can change while follow
    // stays true.
    profile.merge_patch(patch);
    redis.raw_set("t:checks:profile:web", profile.dump());
  }
  // One endpoint that fails at once, as its port is closed, and one that is disabled and must only
  // be logged as skipped.
  void seed() {
    seed_profile();
    redis.raw_set("t:checks:endpoint:dead",
                  Value{{"endpoint", endpoint()}, {"check_profile", "web"}}.dump());
    redis.raw_set(
        "t:checks:endpoint:off",
        Value{{"endpoint", "http://off/"}, {"check_profile", "web"}, {"enabled", false}}.dump());
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(dead_port) + "/"; }
};

TEST(ZelkordProcess, StartsChecksAndStopsInOrder) {
  Peers peers;
  peers.seed();
  // DEBUG is set because the retry and skip lines waited for below are logged at that level.
  test::DaemonProcess d(peers.config({{"worker_threads", 3}}), {{"DEBUG", "1"}});
  d.start();
  const std::string retry2 = "DEBUG Retry check 2 on " + peers.endpoint();
  ASSERT_TRUE(d.wait_for(retry2, 30s)) << d.stderr_text();
  EXPECT_TRUE(d.wait_for("DEBUG Skipping check for disabled endpoint http://off/", 5s));

  auto msgs = d.messages();
  // Looks into msgs by reference, so after the stop it searches the fresh list. A missing line
  // gives -1: with `connected` at 0 or more and each index below the next, all three lines are
  // known to be there.
  auto index = [&](const std::string& m) {
    auto it = std::find(msgs.begin(), msgs.end(), m);
    return it == msgs.end() ? -1 : static_cast<int>(it - msgs.begin());
  };
  int connected = index("INFO Connected to check_store");
  int adding = index("INFO Adding profile web");
  int starting = index("INFO Starting 3 worker threads");
  ASSERT_GE(connected, 0) << d.stderr_text();
  EXPECT_LT(connected, adding);
  EXPECT_LT(adding, starting);
  // A loaded machine may start the last worker after the first one has retried.
  EXPECT_TRUE(test::wait_until([&] { return worker_starts(d) == 3u; }, 10s)) << d.stderr_text();
  EXPECT_EQ(d.count("DEBUG Retry check 1 on " + peers.endpoint()), 1u);

  auto status = d.interrupt(20s);
  ASSERT_TRUE(status) << "no exit after SIGINT";
  EXPECT_EQ(*status, 0);
  msgs = d.messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_GT(index("INFO Waiting for all threads to exit"), starting);
  EXPECT_EQ(msgs.back(), "INFO Daemon shutting down");
}

TEST(ZelkordProcess, WorkerCountDefaultAndCap) {
  struct Case {
    Value tuning;
    std::string line;
  } cases[] = {{Value(), "INFO Starting 2 worker threads"},
               {Value::object(), "INFO Starting 2 worker threads"},
               {{{"worker_threads", 50}}, "INFO Starting 50 worker threads"},
               {{{"worker_threads", 51}}, "INFO Starting 50 worker threads"},
               {{{"worker_threads", 500}}, "INFO Starting 50 worker threads"}};
  Peers peers;
  std::vector<std::unique_ptr<test::DaemonProcess>> daemons;
  // All five are started before the first is waited for, and below all are signalled before one is
  // waited for, so the waits overlap rather than add up.
  for (const auto& c : cases) {
    daemons.push_back(std::make_unique<test::DaemonProcess>(peers.config(c.tuning)));
    daemons.back()->start();
  }
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    auto& d = *daemons[i];
    ASSERT_TRUE(d.wait_for(cases[i].line, 20s)) << d.stderr_text();
    // In "INFO Starting 50 worker threads" the word is found at 5, its 9 characters are skipped,
    // and stoul reads 50 and stops at the blank.
    auto n = std::stoul(cases[i].line.substr(cases[i].line.find("Starting ") + 9));
    EXPECT_TRUE(test::wait_until([&] { return worker_starts(d) == n; }, 20s));
  }
  for (auto& d : daemons) d->process().signal(SIGINT);
  for (auto& d : daemons) EXPECT_EQ(d->process().wait(20s), std::optional<int>(0));
}

TEST(ZelkordProcess, UnreachableCheckStoreRefusesStart) {
  Peers peers;
  Value c = peers.config();
  // Only the check store moves to a port where nobody listens; the state store stays reachable.
  c["check_store"]["port"] = test::free_port();
  test::DaemonProcess d(c);
  d.start();
  auto st = d.process().wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  // The true asks for a match by prefix, so the line is caught whatever its worker count.
  EXPECT_EQ(d.count("INFO Starting", true), 0u);
  EXPECT_NE(d.stderr_text().find("cannot load the check profiles"), std::string::npos)
      << d.stderr_text();
}

TEST(ZelkordProcess, UndecodableProfileRefusesStart) {
  Peers peers;
  // One profile that cannot be decoded refuses the whole start; it is not skipped.
  peers.redis.raw_set("t:checks:profile:broken", "{not json");
  test::DaemonProcess d(peers.config());
  d.start();
  EXPECT_EQ(d.process().wait(30s), std::optional<int>(1));
  EXPECT_EQ(d.count("INFO Starting", true), 0u);
}

TEST(ZelkordProcess, BadClientCertificateRefusesStart) {
  Peers peers;
  test::TempDir dir;
  Value c = peers.config();
  // The file exists and can be read, so the refusal has to come from its content.
  c["alerting"]["ssl_cert"] = dir.write("not-pem.crt", "hello");
  test::DaemonProcess d(c);
  d.start();
  EXPECT_EQ(d.process().wait(30s), std::optional<int>(1));
  EXPECT_NE(d.stderr_text().find("ssl_cert"), std::string::npos) << d.stderr_text();
}

TEST(ZelkordProcess, AClientKeyOthersCanReadIsWarnedAboutAndTheDaemonRuns) {
  Peers peers;
  test::TempDir dir;
  Value c = peers.config();
  // A copy of the key, because the shared test key must keep its mode for the other tests.
  const std::string key = dir.write("client.key", test::read_file(c["alerting"]["ssl_key"]));
  ::chmod(key.c_str(), 0644);
  c["alerting"]["ssl_key"] = key;
  test::DaemonProcess d(c);
  d.start();
  ASSERT_TRUE(d.wait_for("INFO Starting 2 worker threads", 20s)) << d.stderr_text();
  EXPECT_EQ(d.count("WARNING alerting/ssl_key: " + key, /*prefix=*/true), 1u) << d.stderr_text();
  EXPECT_EQ(d.interrupt(20s), std::optional<int>(0));
}

TEST(ZelkordProcess, AGroupMemberKeepsUndeliveredAlertsInAListOfItsOwn) {
  Peers peers;
  peers.seed();
  Value c = peers.config(Value{{"group", "g"}, {"instance", "one"}});
  // The outbox keeps what could not be delivered; the dead endpoint yields the alert that lands in
  // it.
  c["alerting"]["outbox"] = 10;  // nobody listens on the alert port
  test::DaemonProcess d(c);
  d.start();
  ASSERT_TRUE(test::wait_until(
      [&] {
        return peers.redis.command({"LLEN", "t:state:outbox:g:one"}).integer == 1;
      },
      30s))
      << d.stderr_text();
  // The list without the group and instance in its name must stay absent, or members would share
  // it.
  EXPECT_EQ(peers.redis.command({"EXISTS", "t:state:outbox"}).integer, 0);
  EXPECT_EQ(d.interrupt(20s), std::optional<int>(0));
}

TEST(ZelkordProcess, InterruptDuringTheSleepStopsWithinSeconds) {
  Peers peers;
  test::DaemonProcess d(peers.config());
  d.start();
  ASSERT_TRUE(d.wait_for("INFO Starting 2 worker threads", 20s)) << d.stderr_text();
  // Both workers are up and nothing was seeded, so the signal meets a daemon with no check in
  // progress.
  ASSERT_TRUE(test::wait_until([&] { return worker_starts(d) == 2; }, 10s));
  auto st = d.interrupt(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(d.messages().back(), "INFO Daemon shutting down");
}

// Limits from the check store must not hold up the stop: a check in progress ends at its next
// attempt or redirect, and what the store asks beyond the bounds is checked as the bound. Each
// row would keep a worker busy for far longer than the stop takes (for ever, 50 s, 50 s).
TEST(ZelkordProcess, HugeLimitsDoNotHoldUpTheStop) {
  test::HttpTarget target;
  // Each hop is held for 500 ms, so a chain cut only at the bound of 100 would take 50 s, more
  // than the 20 s the stop is given.
  target.script(
      "/loop",
      {.status = 301, .headers = {{"Location", "/loop"}}, .body = "again", .delay = 500ms});
  struct Case {
    const char* name;
    Value profile;  // merged into the "web" profile
    std::string endpoint;
    std::string path;  // the target's path that the check requests; empty: none
    std::string warning;
  };
  const std::string w = "WARNING Check profile web: ";
  Peers peers;
  const std::vector<Case> cases = {
      {"refused port, retries 1e18",
       {{"retries", 1e18}},
       peers.endpoint(),
       "",
       w + "retries 1e+18 is above the bound of 100; 100 is used"},
      {"slow target, retries 1e18, attempts of half a second",
       {{"retries", 1e18}, {"timeouts", {{"response", 0.5}}}},
       target.url("/slow?ms=1000"),
       "/slow",
       w + "retries 1e+18 is above the bound of 100; 100 is used"},
      {"slow redirect loop, max_redirects 1e9",
       {{"retries", 0}, {"redirect_handling", {{"max_redirects", 1e9}}}},
       target.url("/loop"),
       "/loop",
       w + "redirect_handling/max_redirects 1000000000.0 is above the bound of 100; 100 is used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the rows; without this the state of the row before would carry over.
    peers.redis.flushall();
    peers.seed_profile(c.profile);
    peers.redis.raw_set("t:checks:endpoint:big",
                        Value{{"endpoint", c.endpoint}, {"check_profile", "web"}}.dump());
    target.clear_requests();
    test::DaemonProcess d(peers.config(), {{"DEBUG", "1"}});
    d.start();
    ASSERT_TRUE(d.wait_for(c.warning, 30s)) << d.stderr_text();
    EXPECT_EQ(d.count(w, /*prefix=*/true), 1u) << d.stderr_text();
    if (!c.path.empty()) {
      // A second request shows that the check is past its first attempt or hop, so SIGINT arrives
      // in the middle of it.
      ASSERT_TRUE(test::wait_until([&] { return target.count(c.path) >= 2; }, 20s));
    }
    auto status = d.interrupt(20s);
    ASSERT_TRUE(status) << "still running 20 s after SIGINT\n" << d.stderr_text();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(d.messages().back(), "INFO Daemon shutting down");
    if (!c.path.empty()) {
      // The check in progress ended at its next step: the retries with the last attempt's
      // result, the redirect chain with no result at all (it says nothing about the target).
      EXPECT_LT(target.count(c.path), 60u);
      const bool cut_chain = c.path == "/loop";
      // The two sides must agree: /slow has to show a retry line, /loop must show none.
      EXPECT_EQ(d.count("DEBUG Retry check 1 on " + c.endpoint) >= 1u, !cut_chain)
          << d.stderr_text();
    }
  }
}

}  // namespace
}  // namespace zelkor
