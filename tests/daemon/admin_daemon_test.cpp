// The admin server with the daemon's own parts: /healthz following the check store (a real
// redis-server killed and started again) and a check worker stuck on one item; /metrics and the
// status rows counted by the workers where the checks happen; and the daemon as a process: the
// listening line, the endpoints it checked, and the start refused for an unusable admin/listen.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "common/telemetry.h"
#include "daemon/admin_server.h"
#include "daemon/health.h"
#include "daemon/run_state.h"
#include "daemon/scheduler.h"
#include "daemon/status_view.h"
#include "daemon/worker_thread.h"
#include "settings/settings.h"
#include "store/serializer.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/daemon_process.h"
#include "support/exit_guard.h"
#include "support/fake_handler.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// Names the check type in three places that must agree: the scripted handler, the profile's
// "_type" and the list of types given to the admin server.
constexpr const char* FAKE = "zelkor:fake:1";

struct Answer {
  int status = 0;
  std::string body;
};

// Makes a fresh connection for each request. A failed connection or a timeout gives status 0 with
// an empty body, which no test takes for a real answer.
Answer get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  auto r = c.Get(path);
  if (!r) return {};
  return {r->status, r->body};
}

// The daemon's admin parts in this process; the process-wide telemetry is removed again at the
// end, once the threads that count into it have ended.
struct InProcess {
  explicit InProcess(Seconds stuck_after = STUCK_AFTER_DEFAULT) {
    // A short wait on the queue lets an idle worker notice the exit flag soon, which keeps the
    // teardown quick.
    state.queue_wait = 50ms;
    state.checks.add_check_handler(handler);
    // With retries at 0 one queued item means one call of the handler, which is what the tests'
    // call counts and "attempt N" texts rest on.
    state.checks.add_check_profile({{"profile_name", "p"}, {"_type", FAKE}, {"retries", 0}});
    // Port 0 lets the system choose a free port, so tests can run side by side; port() gives the
    // one chosen.
    admin = open_admin_server(state, {.listen = {"127.0.0.1", 0}, .stuck_after = stuck_after},
                              {FAKE}, "1.0", "abc");
    admin->start();
  }
  ~InProcess() {
    // The order matters. The exit flag comes first, or the waits below would not end; the workers
    // finish before the server stops and the telemetry is taken away, because they count into it
    // until their last item.
    state.set_exit();
    for (auto& w : workers) w.wait();
    admin->stop();
    install_telemetry(nullptr);
  }
  // Kept out of the constructor on purpose: a test that starts no worker has its queued items stay
  // unchecked, and a test can set up the handler before any thread uses it.
  void start_worker() {
    // Each worker gets its state store from this factory, here an empty one in memory, so the
    // first result of each endpoint is a first sight.
    const WorkerThread w = worker_of(state, [] { return std::make_shared<DictionaryStore>(); });
    workers.push_back(std::async(std::launch::async, [w] { worker_thread(w); }));
  }
  void queue(const std::string& name, const std::string& url) {
    state.work_queue.put(pack_work_item(name, Value{{"endpoint", url}, {"check_profile", "p"}}));
  }
  int port() const { return admin->port(); }

  RunState state;
  // The default script holds the single code 0, so checks come out ok unless a test sets another
  // script.
  std::shared_ptr<test::ScriptedHandler> handler =
      std::make_shared<test::ScriptedHandler>(FAKE, std::vector<int>{0});
  std::unique_ptr<AdminServer> admin;
  std::vector<std::future<void>> workers;
};

// Runs three passes by hand, with the store up, down and up again, and reads /healthz after each.
// No worker is started, so only the scheduler's side can affect the answer.
TEST(AdminDaemon, HealthFollowsTheCheckStore) {
  test::RedisServer redis;
  redis.raw_set("t:checks:profile:p",
                Value{{"profile_name", "p"}, {"_type", FAKE}, {"retries", 0}}.dump());
  redis.raw_set("t:checks:endpoint:a", Value{{"endpoint", "x"}, {"check_profile", "p"}}.dump());
  InProcess rig;
  RedisStore store({.host = redis.host(),
                    .port = redis.port(),
                    .prefix = "t:checks",
                    .serializer = json_serializer()});
  Scheduler scheduler(scheduler_of(rig.state), store);
  // What the main loop does after each cycle.
  auto cycle = [&] {
    CycleOutcome out = scheduler.run_cycle();
    // Health learns of the result only through this call; without it the server would go on
    // reporting the first pass.
    rig.state.health->pass_finished(!out.store_failed);
    return out;
  };
  EXPECT_EQ(get(rig.port(), "/healthz").status, 200);  // still in the first pass
  EXPECT_EQ(cycle().queued, 1u);
  EXPECT_EQ(get(rig.port(), "/healthz").status, 200);

  redis.stop();
  EXPECT_TRUE(cycle().store_failed);
  Answer a = get(rig.port(), "/healthz");
  EXPECT_EQ(a.status, 503);
  // The whole list is compared, so a second, unexpected reason would fail the test too.
  EXPECT_EQ(Value::parse(a.body)["reasons"],
            Value::array({"the last pass could not read the check store"}));
  EXPECT_NE(get(rig.port(), "/metrics").body.find(R"(zelkord_store_errors_total{store="check"} 1)"),
            std::string::npos);

  redis.start();
  // Only the store's state is checked here, not how many endpoints were queued, so the test does
  // not depend on the records being there after the restart.
  EXPECT_FALSE(cycle().store_failed);
  EXPECT_EQ(get(rig.port(), "/healthz").status, 200);
  // Three cycles were run, and the failed one counts as a pass as well.
  EXPECT_NE(get(rig.port(), "/metrics").body.find("zelkord_passes_total 3"), std::string::npos);
}

// The page follows the check store from pass to pass: an endpoint whose record is deleted leaves
// it, one disabled stays as disabled and out of the counts by status (in /metrics too), and a
// new one comes with its first result.
TEST(AdminDaemon, ThePageFollowsTheRecordsAtEachPass) {
  test::RedisServer redis;
  redis.raw_set("t:checks:profile:p",
                Value{{"profile_name", "p"}, {"_type", FAKE}, {"retries", 0}}.dump());
  for (const char* n : {"a", "b", "c"}) {
    redis.raw_set(
        std::string("t:checks:endpoint:") + n,
        Value{{"endpoint", std::string("http://") + n + "/"}, {"check_profile", "p"}}.dump());
  }
  InProcess rig;
  rig.start_worker();
  RedisStore store({.host = redis.host(),
                    .port = redis.port(),
                    .prefix = "t:checks",
                    .serializer = json_serializer()});
  Scheduler scheduler(scheduler_of(rig.state), store);
  // Reduces the page to "name=status" strings in name order, so that a whole page can be compared
  // in one step.
  auto shown = [&] {
    std::vector<std::string> out;
    const Value v = Value::parse(get(rig.port(), "/api/endpoints?sort=name").body);
    for (const auto& r : v["endpoints"]) {
      out.push_back(r["name"].get<std::string>() + "=" + r["status"].get<std::string>());
    }
    return out;
  };
  using Rows = std::vector<std::string>;
  EXPECT_EQ(scheduler.run_cycle().queued, 3u);
  // run_cycle() only queues. The rows appear as the worker finishes each check, so the test has to
  // wait for them.
  ASSERT_TRUE(test::wait_until([&] { return shown().size() == 3; }, 10s));

  redis.raw_set(
      "t:checks:endpoint:c",
      Value{{"endpoint", "http://c/"}, {"check_profile", "p"}, {"enabled", false}}.dump());
  // The store adds its own prefix, so this removes t:checks:endpoint:b, the key written above
  // through the raw connection.
  store.del("endpoint:b");
  redis.raw_set("t:checks:endpoint:d",
                Value{{"endpoint", "http://d/"}, {"check_profile", "p"}}.dump());
  // Queued are a and the new d: b is gone and c is disabled.
  EXPECT_EQ(scheduler.run_cycle().queued, 2u);
  // With b gone and c still shown as disabled, it is d's first result that brings the page back to
  // three rows. The page is printed on failure because a bare count would not tell which row is
  // missing.
  ASSERT_TRUE(test::wait_until([&] { return shown().size() == 3; }, 10s))
      << testing::PrintToString(shown());
  EXPECT_EQ(shown(), (Rows{"endpoint:a=ok", "endpoint:c=disabled", "endpoint:d=ok"}));
  const Value all = Value::parse(get(rig.port(), "/api/endpoints").body);
  // The two are a and d. The disabled c is counted apart, so the counts by status cover only
  // endpoints that are being checked.
  EXPECT_EQ(all["counts"]["ok"], 2);
  EXPECT_EQ(all["disabled"], 1);
  EXPECT_EQ(all["endpoints"].back()["name"], "endpoint:c");  // after every status
  EXPECT_NE(get(rig.port(), "/metrics").body.find(R"(zelkord_endpoints{status="ok"} 2)"),
            std::string::npos);
  // The badge is asked for by the short name, c, while the page lists endpoint:c.
  EXPECT_EQ(get(rig.port(), "/badge/c.svg").body.find(">disabled<") != std::string::npos, true);
}

// Holds the only worker inside a check for longer than the limit, sees health fail, then lets it
// go and sees health recover without a restart.
TEST(AdminDaemon, AStuckWorkerFailsHealthUntilItIsDone) {
  InProcess rig(/*stuck_after=*/500ms);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  // The hook runs in the worker's thread, hence the atomics. It blocks only for the stuck URL, so
  // the item before it goes through as usual.
  rig.handler->before_each([&](const Value& request) {
    if (request.value("endpoint", "") != "http://stuck/") return;
    ++blocked;
    // Bounded: a failed assertion below still lets the worker go in the end.
    test::wait_until([&] { return release.load(); }, 60s);
  });
  rig.start_worker();
  test::ExitOnScopeEnd stop{rig.state.exit};
  // An ordinary item first shows that the worker runs and that a finished check does not count as
  // stuck.
  rig.queue("endpoint:fine", "http://fine/");
  ASSERT_TRUE(test::wait_until([&] { return rig.handler->calls() == 1; }, 10s));
  EXPECT_EQ(get(rig.port(), "/healthz").status, 200);

  rig.queue("endpoint:stuck", "http://stuck/");
  // Waiting for the hook to be entered separates a worker that never took the item from health
  // that fails to notice it.
  ASSERT_TRUE(test::wait_until([&] { return blocked == 1; }, 10s));
  Answer a;
  // The answer is kept in a, so the checks below look at the very reply that had the 503, not at a
  // later one.
  ASSERT_TRUE(
      test::wait_until([&] { return (a = get(rig.port(), "/healthz")).status == 503; }, 20s))
      << a.body;
  // The 0.5 in the text is the 500 ms given to the rig, so the message follows the setting.
  EXPECT_EQ(Value::parse(a.body)["reasons"],
            Value::array({"1 worker thread(s) busy on one item for more than 0.5 seconds"}));
  EXPECT_EQ(Value::parse(a.body)["busy_workers"], 1);
  EXPECT_NE(get(rig.port(), "/metrics").body.find("zelkord_worker_threads_busy 1"),
            std::string::npos);

  release = true;
  ASSERT_TRUE(test::wait_until([&] { return get(rig.port(), "/healthz").status == 200; }, 20s));
  const std::string metrics = get(rig.port(), "/metrics").body;
  // Both items end with code 0, the stuck one included: being late changes health, not the result
  // of the check. They are two different endpoints, hence two first sights and two endpoints with
  // status ok.
  EXPECT_NE(metrics.find(R"(zelkord_checks_total{check_type="zelkor:fake:1",status="ok"} 2)"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find(R"(zelkord_state_changes_total{kind="first_sight"} 2)"),
            std::string::npos);
  EXPECT_NE(metrics.find(R"(zelkord_endpoints{status="ok"} 2)"), std::string::npos);
}

TEST(AdminDaemon, WorkersKeepTheViewOfTheLatestResults) {
  InProcess rig;
  rig.handler->set_script({2, 2, 0});  // critical on the first two checks, then ok
  rig.start_worker();
  test::ExitOnScopeEnd stop{rig.state.exit};
  rig.queue("endpoint:web", "https://web.example/");
  ASSERT_TRUE(test::wait_until([&] { return rig.handler->calls() == 1; }, 10s));
  auto rows = [&] { return Value::parse(get(rig.port(), "/api/endpoints").body)["endpoints"]; };
  // The handler's call count rises before the result is recorded, so the row needs a wait of its
  // own.
  ASSERT_TRUE(test::wait_until([&] { return rows().size() == 1; }, 10s));
  Value first = rows()[0];
  EXPECT_EQ(first["name"], "endpoint:web");
  EXPECT_EQ(first["url"], "https://web.example/");
  EXPECT_EQ(first["status"], "critical");
  EXPECT_EQ(first["text"], "attempt 1");

  // One item at a time, each waited for by its text, so results cannot merge: attempt 2 is
  // critical again, attempt 3 is ok.
  for (int n = 2; n <= 3; ++n) {
    rig.queue("endpoint:web", "https://web.example/");
    ASSERT_TRUE(
        test::wait_until([&] { return rows()[0]["text"] == "attempt " + std::to_string(n); }, 10s));
  }
  Value now = rows()[0];
  EXPECT_EQ(now["status"], "ok");
  // The status changed at the third check, so "since" cannot lie before the first check's time,
  // nor after the last one's.
  EXPECT_GE(now["since"].get<double>(), first["last_checked"].get<double>());
  EXPECT_GE(now["last_checked"].get<double>(), now["since"].get<double>());
}

// The outside world of a daemon process: a real Redis, and ports for alerts, metrics and a checked
// endpoint. Each port number is read from the member above it, so the order of the declarations
// must stay.
struct Peers {
  test::RedisServer redis;
  test::ClosedPort alert_closed;
  int alert_port = alert_closed.port();
  test::ClosedPort metrics_closed;
  int metrics_port = metrics_closed.port();
  test::ClosedPort dead_closed;
  int dead_port = dead_closed.port();

  Value config(Value admin) {
    Value c = test::daemon_config(redis.port(), "t:checks", "t:state", alert_port, metrics_port);
    // A null value leaves the section out altogether, which is not the same as an empty one.
    if (!admin.is_null()) c["admin"] = admin;
    return c;
  }
};

int listening_port(const test::DaemonProcess& d) {
  const std::string prefix = "INFO Admin server listening on 127.0.0.1:";
  // The daemon is told to use port 0, so its log line is where the test learns the real port.
  // Without that line the result is 0, which the caller rejects.
  for (const auto& m : d.messages()) {
    if (m.rfind(prefix, 0) == 0) return std::stoi(m.substr(prefix.size()));
  }
  return 0;
}

TEST(AdminDaemon, TheDaemonServesWhatItChecked) {
  Peers peers;
  // The record's key says http-test while its profile_name is "web". The endpoint below refers to
  // "web", so the profile is found by the name inside the record.
  peers.redis.raw_set("t:checks:profile:http-test",
                      Value::parse(R"({"profile_name": "web", "_type": "zelkor:http:1",
                        "alert_hostname": "h", "retries": 0,
                        "alert_thresholds": {"response_time": {"critical": 10, "warning": 5}},
                        "timeouts": {"response": 2}, "return_codes": {"successful": [200]},
                        "redirect_handling": {"follow": false, "leave_domain": true,
                                              "leave_fqdn": true, "max_redirects": 3},
                        "content_checks": {"positive": [], "negative": []}})")
                          .dump());
  const std::string url = "http://127.0.0.1:" + std::to_string(peers.dead_port) + "/";
  peers.redis.raw_set("t:checks:endpoint:dead",
                      Value{{"endpoint", url}, {"check_profile", "web"}}.dump());
  test::DaemonProcess d(peers.config({{"listen", "127.0.0.1:0"}}));
  d.start();
  ASSERT_TRUE(d.wait_for("INFO Admin server listening on 127.0.0.1:", 30s, /*prefix=*/true))
      << d.stderr_text();
  const int port = listening_port(d);
  ASSERT_GT(port, 0);
  // Nothing accepts connections on the dead port, so the first check ends critical (rc=2); with no
  // retries that is the state at once.
  ASSERT_TRUE(d.wait_for("INFO endpoint:dead state changed(1st) rc=2", 30s)) << d.stderr_text();
  Value rows;
  ASSERT_TRUE(test::wait_until(
      [&] {
        rows = Value::parse(get(port, "/api/endpoints").body)["endpoints"];
        return rows.size() == 1;
      },
      10s));
  EXPECT_EQ(rows[0]["name"], "endpoint:dead");
  EXPECT_EQ(rows[0]["url"], url);
  EXPECT_EQ(rows[0]["status"], "critical");
  const std::string metrics = get(port, "/metrics").body;
  // The tcp line is there with 0 although no endpoint uses that type, as every registered type is
  // shown from the start.
  for (const char* line :
       {R"(zelkord_checks_total{check_type="zelkor:http:1",status="critical"} 1)",
        R"(zelkord_checks_total{check_type="zelkor:tcp:1",status="ok"} 0)",
        "zelkord_passes_total 1", R"(zelkord_endpoints{status="critical"} 1)"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  EXPECT_EQ(get(port, "/healthz").status, 200);
  // An interrupt must lead to an orderly end: exit code 0, the shutdown line as the last message,
  // and the admin port closed again.
  EXPECT_EQ(d.interrupt(20s), std::optional<int>(0));
  EXPECT_EQ(d.messages().back(), "INFO Daemon shutting down");
  EXPECT_FALSE(test::port_open(port));
}

TEST(AdminDaemon, AnUnusableListenAddressRefusesTheStart) {
  Peers peers;
  // A port taken by a listener of this test.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof a;
  // The address was bound with port 0, so the number the system picked has to be read back. The
  // socket keeps listening until the end of the test, which is what makes the port unusable for
  // the daemon.
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  struct Case {
    Value admin;
    std::string message;  // after "zelkord: FILE: "
  };
  const std::vector<Case> cases = {
      {{{"listen", "127.0.0.1"}}, "admin/listen must be HOST:PORT, the port from 0 to 65535"},
      {{{"listen", 9480}}, "admin/listen must be text"},
      {{{"listen", "127.0.0.1:" + std::to_string(port)}},
       "admin/listen: cannot listen on 127.0.0.1:" + std::to_string(port)},
      {{{"listen", "192.0.2.1:9480"}}, "admin/listen: cannot listen on 192.0.2.1:9480"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.admin.dump());
    test::DaemonProcess d(peers.config(k.admin));
    d.start();
    // The daemon must end by itself with code 1, not run on without its admin server.
    EXPECT_EQ(d.process().wait(30s), std::optional<int>(1));
    const std::string want = "zelkord: " + d.config_path() + ": " + k.message;
    EXPECT_NE(d.stderr_text().find(want), std::string::npos) << d.stderr_text();
    // No start message may appear, so the refusal comes before the daemon reports any work.
    EXPECT_EQ(d.count("INFO Starting", true), 0u);
  }
  close(taken);
}

TEST(AdminDaemon, WithoutTheSectionNothingIsServedNorLogged) {
  Peers peers;
  test::DaemonProcess d(peers.config(Value()));
  d.start();
  ASSERT_TRUE(d.wait_for("INFO Starting 2 worker threads", 30s)) << d.stderr_text();
  EXPECT_EQ(d.interrupt(20s), std::optional<int>(0));
  // Looked at after the process has ended, so messages from the shutdown are covered too.
  for (const auto& m : d.messages()) EXPECT_EQ(m.find("Admin"), std::string::npos) << m;
}

}  // namespace
}  // namespace zelkor
