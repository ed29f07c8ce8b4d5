// A check worker whose check meets the daemon's own shortage of file descriptors: nothing of it
// reaches the state store, the alerts or the metrics; one ERROR line, the figure in /metrics'
// registry, and the health failing until 30 s pass without another.

#include <gtest/gtest.h>

#include <future>

#include "checks/descriptors.h"
#include "common/telemetry.h"
#include "daemon/health.h"
#include "daemon/run_state.h"
#include "daemon/worker_thread.h"
#include "store/store_dictionary.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

TEST(DescriptorShortage, TheWorkerKeepsNothingOfTheCheckAndSaysSo) {
  auto clock = std::make_shared<test::FakeClock>();
  Health health({.clock = clock});
  auto counting = std::make_shared<Telemetry>(TelemetryOptions{.check_types = {"t:1"}});
  install_telemetry(counting);
  struct Uninstall {
    ~Uninstall() { install_telemetry(nullptr); }
  } uninstall;
  test::CapturedLogger log = test::capture_logger();
  RunState run{{.logger = log.logger, .queue_wait = 50ms}};
  auto handler = std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{2});
  run.checks.add_check_handler(handler);
  run.checks.add_check_profile({{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 0}});
  auto state = std::make_shared<DictionaryStore>();
  WorkerThread w = worker_of(run, [&] { return std::static_pointer_cast<Store>(state); });
  w.basics.health = &health;
  auto done = std::async(std::launch::async, [&] { worker_thread(w); });
  struct Stop {
    RunState& run;
    std::future<void>& done;
    ~Stop() {
      run.set_exit();
      done.wait_for(10s);
    }
  } stop{run, done};

  handler->before_each([](const Value&) { throw DescriptorShortage(EMFILE); });
  run.work_queue.put(
      pack_work_item("endpoint:a", {{"endpoint", "http://a/"}, {"check_profile", "p"}}));
  const std::string line =
      "ERROR Check of http://a/ not made: the daemon is out of file descriptors (Too many open "
      "files)";
  ASSERT_TRUE(test::wait_until([&] { return log.sink->contains(line); }, 10s));
  EXPECT_EQ(run.metric_queue.size(), 0u);
  EXPECT_EQ(run.alert_queue.size(), 0u);
  EXPECT_EQ(state->exists("endpoint:a"), 0);
  EXPECT_NE(counting->render({}).find("\nzelkord_checks_out_of_descriptors_total 1\n"),
            std::string::npos);
  HealthVerdict v = health.verdict();
  EXPECT_FALSE(v.healthy);
  EXPECT_EQ(v.reasons, std::vector<std::string>{
                           "a check found the daemon out of file descriptors 0 seconds ago"});

  // Descriptors back: the next check is the target's, and the health follows 30 s later.
  handler->before_each(nullptr);
  run.work_queue.put(
      pack_work_item("endpoint:a", {{"endpoint", "http://a/"}, {"check_profile", "p"}}));
  auto entry = run.alert_queue.take(10s);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->result->rc, 2);
  EXPECT_EQ(state->exists("endpoint:a"), 1);
  clock->advance(29s);
  EXPECT_FALSE(health.verdict().healthy);
  clock->advance(1s);
  EXPECT_TRUE(health.verdict().healthy) << health.verdict().reasons.front();
}

}  // namespace
}  // namespace zelkor
