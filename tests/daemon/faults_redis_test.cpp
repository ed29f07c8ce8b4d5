// Redis going away under a running daemon: the scheduling cycle and the check workers over a real
// redis-server that is killed and started again on the same port. Append-only persistence with
// fsync on every write keeps the data across the kill, as a production server would, so the
// state records can be compared before and after.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "daemon/scheduler.h"
#include "daemon/worker_thread.h"
#include "store/serializer.h"
#include "store/store_redis.h"
#include "support/exit_guard.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

constexpr int ENDPOINTS = 40;
constexpr int WORKERS = 3;

std::string endpoint_name(int i) { return "endpoint:e" + std::to_string(i); }

// Status 2 for the endpoints named, 0 for every other one.
class ByEndpoint final : public CheckHandler {
 public:
  explicit ByEndpoint(std::set<std::string> bad) : bad_(std::move(bad)) {}
  const std::string& _type() const override { return type_; }
  CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                    const StopToken&) const override {
    const int rc = bad_.contains(request["endpoint"].get<std::string>()) ? 2 : 0;
    return test::result_of(rc, "rc " + std::to_string(rc), overlay(profile, request),
                           Value::object());
  }

 private:
  std::string type_ = "t:2";
  std::set<std::string> bad_;
};

// The daemon's main-thread and worker side in this process, both on one real redis-server.
struct DaemonRun {
  test::RedisServer redis{{"--appendonly", "yes", "--appendfsync", "always"}};
  test::CapturedLogger log = test::capture_logger();
  std::shared_ptr<test::ScriptedHandler> handler =
      std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{0});
  RunState state{{.logger = log.logger, .queue_wait = 50ms}};
  StoreFactory state_store = state_store_opener(StoreSettings{"127.0.0.1", redis.port(), "st"});
  RedisStore check_store{{.host = "127.0.0.1",
                          .port = redis.port(),
                          .prefix = "zk",
                          .serializer = json_serializer(),
                          .connect_timeout = 1s,
                          .command_timeout = 2s}};
  std::vector<std::future<void>> workers;

  DaemonRun() {
    state.checks.add_check_handler(handler);
    std::set<std::string> worse;
    for (int i = 0; i < ENDPOINTS; i += 3) worse.insert("http://e" + std::to_string(i) + "/");
    state.checks.add_check_handler(std::make_shared<ByEndpoint>(std::move(worse)));
    redis.raw_set("zk:profile:web",
                  Value{{"profile_name", "web"}, {"_type", "t:1"}, {"retries", 0}}.dump());
    for (int i = 0; i < ENDPOINTS; ++i) {
      redis.raw_set(
          "zk:" + endpoint_name(i),
          Value{{"endpoint", "http://e" + std::to_string(i) + "/"}, {"check_profile", "web"}}
              .dump());
    }
    Scheduler(scheduler_of(state), check_store).load_profiles();
    for (int i = 0; i < WORKERS; ++i) {
      workers.push_back(
          std::async(std::launch::async, [this] { worker_thread(worker_of(state, state_store)); }));
    }
  }
  ~DaemonRun() { stop(); }

  // Every worker ends within a bounded time once the flag is set: none of them died before.
  void stop() {
    if (workers.empty()) return;
    state.set_exit();
    for (auto& w : workers) {
      ASSERT_EQ(w.wait_for(20s), std::future_status::ready) << "a worker did not end";
      w.get();
    }
    workers.clear();
  }

  // Takes n entries from a queue, each within a bounded wait; the names in order of arrival.
  static std::vector<std::string> take(BlockingQueue<ResultEntry>& q, std::size_t n) {
    std::vector<std::string> names;
    while (names.size() < n) {
      auto e = q.take(15s);
      if (!e) break;
      names.push_back(e->item->name);
    }
    return names;
  }

  std::size_t warnings_starting(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& m : log.sink->messages()) n += m.starts_with("WARNING " + prefix);
    return n;
  }

  // The state record of an endpoint, decoded from the raw bytes in Redis.
  Value state_record(int i) {
    auto raw = redis.raw_get("st:" + endpoint_name(i));
    if (!raw) return Value();
    return default_serializer()->decode(*raw);
  }
};

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::set<std::string> all_names() {
  std::set<std::string> s;
  for (int i = 0; i < ENDPOINTS; ++i) s.insert(endpoint_name(i));
  return s;
}

TEST(RedisFaults, KilledAndRestartedUnderTheLoopAndTheWorkers) {
  DaemonRun run;

  // A healthy cycle: every endpoint checked, first sight of each alerted, state records written.
  CycleOutcome first = Scheduler(scheduler_of(run.state), run.check_store).run_cycle();
  ASSERT_EQ(first.queued, static_cast<std::size_t>(ENDPOINTS));
  EXPECT_EQ(as_set(DaemonRun::take(run.state.metric_queue, ENDPOINTS)), all_names());
  EXPECT_EQ(as_set(DaemonRun::take(run.state.alert_queue, ENDPOINTS)), all_names());
  ASSERT_TRUE(test::wait_until([&] { return !run.state_record(ENDPOINTS - 1).is_null(); }, 10s));
  std::vector<Value> before;
  for (int i = 0; i < ENDPOINTS; ++i) before.push_back(run.state_record(i));

  // Killed in the middle of the endpoint pass: the cycle is cut short and logged, nothing escapes.
  // The checks of what it queued wait until the server is gone, so every one of them meets it.
  // Windows of four records, so that reads are left to do when the server goes.
  std::atomic<bool> gone{false};
  run.handler->before_each(
      [&](const Value&) { test::wait_until([&] { return gone.load(); }, 10s); });
  int calls = 0;
  Scheduler cut(
      scheduler_of(run.state), run.check_store,
      [&] {
        if (++calls == ENDPOINTS / 2) {
          run.redis.stop();
          gone = true;
        }
        return false;
      },
      {}, 4);
  CycleOutcome broken = cut.run_cycle();
  EXPECT_FALSE(broken.interrupted);
  EXPECT_GT(broken.queued, 0u);
  EXPECT_LT(broken.queued, static_cast<std::size_t>(ENDPOINTS));
  EXPECT_EQ(run.warnings_starting("Check store read failed, cycle cut short: "), 1u);
  EXPECT_GE(broken.sleep_time, 1s);

  // What the cut cycle queued reaches the workers while the state store is away: every result
  // still reaches the metrics queue, every state lookup fails and is logged, no alert follows.
  EXPECT_EQ(DaemonRun::take(run.state.metric_queue, broken.queued).size(), broken.queued);
  ASSERT_TRUE(test::wait_until(
      [&] { return run.warnings_starting("Check of endpoint:e") == broken.queued; }, 30s));
  EXPECT_EQ(run.state.alert_queue.take(200ms), std::nullopt);

  // A cycle while it is still down: one warning, nothing queued, the loop goes on.
  CycleOutcome down = Scheduler(scheduler_of(run.state), run.check_store).run_cycle();
  EXPECT_EQ(down.queued, 0u);
  EXPECT_EQ(run.warnings_starting("Check store read failed, cycle cut short: "), 2u);

  // Back on the same port: the check store and every worker's own connection come back by
  // themselves. Status changes for a third of the endpoints are noticed against the old records.
  run.redis.start();
  run.redis.raw_set("zk:profile:web",
                    Value{{"profile_name", "web"}, {"_type", "t:2"}, {"retries", 0}}.dump());

  CycleOutcome again = Scheduler(scheduler_of(run.state), run.check_store).run_cycle();
  ASSERT_EQ(again.queued, static_cast<std::size_t>(ENDPOINTS));
  EXPECT_EQ(as_set(DaemonRun::take(run.state.metric_queue, ENDPOINTS)), all_names());
  std::set<std::string> want_alerts;
  for (int i = 0; i < ENDPOINTS; i += 3) want_alerts.insert(endpoint_name(i));
  EXPECT_EQ(as_set(DaemonRun::take(run.state.alert_queue, want_alerts.size())), want_alerts);
  EXPECT_EQ(run.state.alert_queue.take(300ms), std::nullopt) << "an unchanged endpoint alerted";

  // The records survived whole: same id and track_start, the new state where it changed.
  run.stop();
  for (int i = 0; i < ENDPOINTS; ++i) {
    SCOPED_TRACE(endpoint_name(i));
    const Value now = run.state_record(i);
    ASSERT_TRUE(now.is_object());
    EXPECT_EQ(now["id"], before[i]["id"]);
    EXPECT_EQ(now["track_start"], before[i]["track_start"]);
    EXPECT_EQ(now["state"], i % 3 == 0 ? 2 : 0);
    EXPECT_GE(now["last_touched"].get<double>(), before[i]["last_touched"].get<double>());
  }
  EXPECT_EQ(run.log.sink->count("INFO endpoint:e0 state changed rc=2"), 1u);
}

TEST(RedisFaults, WorkerStartedWhileTheStateStoreIsDownWorksOnceItIsBack) {
  DaemonRun run;
  run.stop();  // the fixture's workers are not wanted here
  run.redis.stop();
  // The fixture's flag stays set; this worker has a flag of its own.
  ExitFlag exit;
  WorkerThread w = worker_of(run.state, run.state_store);
  w.basics.exit = &exit;
  auto worker = std::async(std::launch::async, [&] { worker_thread(w); });
  test::ExitOnScopeEnd stop_worker{exit};

  auto queue = [&](int i) {
    run.state.work_queue.put(pack_work_item(
        endpoint_name(i), Value{{"endpoint", "http://e/"}, {"check_profile", "web"}}));
  };
  queue(0);
  EXPECT_EQ(DaemonRun::take(run.state.metric_queue, 1).size(), 1u);
  ASSERT_TRUE(
      test::wait_until([&] { return run.warnings_starting("Check of endpoint:e0") == 1; }, 15s));

  run.redis.start();
  queue(1);
  EXPECT_EQ(DaemonRun::take(run.state.alert_queue, 1), std::vector<std::string>{"endpoint:e1"});
  EXPECT_TRUE(run.state_record(1).is_object());

  exit.set();
  ASSERT_EQ(worker.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace zelkor
