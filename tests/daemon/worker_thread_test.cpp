#include "daemon/worker_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/errors.h"
#include "store/store_dictionary.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// One worker over an in-memory state store, driven through the real queues.
struct Worker {
  test::CapturedLogger log = test::capture_logger();
  Config config{{.logger = log.logger, .queue_wait = 50ms}};
  std::shared_ptr<test::ScriptedHandler> handler =
      std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{0});
  std::shared_ptr<DictionaryStore> state = std::make_shared<DictionaryStore>();
  std::future<void> done;

  Worker() {
    config.add_check_handler(handler);
    config.add_or_update_check_profile({{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 0}});
  }
  ~Worker() { stop(); }

  void start() {
    done = std::async(std::launch::async, [this] {
      worker_thread(config, [this](const Config&) { return std::static_pointer_cast<Store>(state); });
    });
  }
  void stop() {
    if (!done.valid()) return;
    config.set_exit();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
  }
  void queue(const std::string& name, Value record = {{"endpoint", "http://x/"}, {"check_profile", "p"}}) {
    config.work_queue.put(std::make_shared<const WorkItem>(
        WorkItem{name, std::make_shared<const Value>(std::move(record))}));
  }
  // Takes n entries from a queue (bounded wait each).
  static std::vector<ResultEntry> take(BlockingQueue<ResultEntry>& q, std::size_t n) {
    std::vector<ResultEntry> out;
    while (out.size() < n) {
      auto e = q.take(5s);
      if (!e) break;
      out.push_back(*e);
    }
    return out;
  }
};

TEST(WorkerThread, FirstSightUnchangedRecoveryAndWorsening) {
  Worker w;
  w.start();
  struct Step {
    int rc;
    bool alert;
    std::string line;  // empty: none
  };
  const std::vector<Step> steps = {
      {0, true, "INFO endpoint:a state changed(1st) rc=0"},  // first sight, even when normal
      {0, false, ""},                                        // unchanged: metric only
      {2, true, "INFO endpoint:a state changed rc=2"},       // worsening
      {2, false, ""},
      {0, true, "INFO endpoint:a state changed rc=0"},       // recovery
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    w.log.sink->clear();
    w.handler->set_script({s.rc});
    w.queue("endpoint:a");
    auto metrics = Worker::take(w.config.metric_queue, 1);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].item->name, "endpoint:a");
    EXPECT_EQ((*metrics[0].result)["rc"], s.rc);
    if (s.alert) {
      auto alerts = Worker::take(w.config.alert_queue, 1);
      ASSERT_EQ(alerts.size(), 1u);
      // One pair on both queues shares its objects.
      EXPECT_EQ(alerts[0].result, metrics[0].result);
      EXPECT_EQ(alerts[0].item, metrics[0].item);
      EXPECT_TRUE(test::wait_until([&] { return w.log.sink->contains(s.line); }, 5s));
    } else {
      // The state record is touched before the next item is taken; an extra item shows it.
      w.handler->set_script({s.rc});
      w.queue("endpoint:probe");
      ASSERT_EQ(Worker::take(w.config.metric_queue, 1).size(), 1u);
      ASSERT_EQ(Worker::take(w.config.alert_queue, 1).size(), 1u);  // the probe's first sight
      w.state->del("endpoint:probe");
      EXPECT_EQ(w.config.alert_queue.size(), 0u);
    }
  }
  // The state record holds the last changing result, under the item's name.
  auto rec = w.state->get("endpoint:a");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["state"], 0);
  EXPECT_EQ((*rec)["data"]["rc"], 0);
}

TEST(WorkerThread, ErrorsAreLoggedAndTheWorkerGoesOn) {
  Worker w;
  w.handler->before_each([](const Value& req) {
    if (req.value("endpoint", "") == "boom") throw InvalidArgument("Improper endpoint provided");
  });
  w.config.add_or_update_check_profile({{"profile_name", "noretries"}, {"_type", "t:1"}});
  w.start();
  w.queue("endpoint:bad", {{"endpoint", "boom"}, {"check_profile", "p"}});
  w.queue("endpoint:noretries", {{"endpoint", "x"}, {"check_profile", "noretries"}});
  w.queue("endpoint:unknown", {{"endpoint", "x"}, {"check_profile", "nope"}});
  w.queue("endpoint:good");
  auto metrics = Worker::take(w.config.metric_queue, 1);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].item->name, "endpoint:good");
  EXPECT_TRUE(test::wait_until(
      [&] { return w.log.sink->contains("INFO endpoint:good state changed(1st) rc=0"); }, 5s));
  EXPECT_TRUE(w.log.sink->contains("WARNING Check of endpoint:bad failed: Improper endpoint provided"));
  EXPECT_TRUE(w.log.sink->contains("WARNING Check of endpoint:noretries failed: 'retries'"));
  EXPECT_TRUE(w.log.sink->contains("WARNING Check request references invalid profile, skipping"));
  EXPECT_EQ(w.config.metric_queue.size(), 0u);
}

TEST(WorkerThread, ExitFlagLetsTheCheckInProgressFinish) {
  Worker w;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  w.handler->before_each([&, released](const Value& req) {
    if (req.value("endpoint", "") == "slow") {
      entered.set_value();
      released.wait();
    }
  });
  w.start();
  w.queue("endpoint:slow", {{"endpoint", "slow"}, {"check_profile", "p"}});
  w.queue("endpoint:left");
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  w.config.set_exit();
  release.set_value();
  ASSERT_EQ(w.done.wait_for(5s), std::future_status::ready);
  // The check in progress queued both of its entries; the item behind it was never run.
  EXPECT_EQ(w.config.metric_queue.size(), 1u);
  EXPECT_EQ(w.config.alert_queue.size(), 1u);
  EXPECT_EQ(w.handler->calls(), 1u);
}

TEST(WorkerThread, StartLineAndIdleExit) {
  Worker w;
  w.start();
  w.stop();
  auto msgs = w.log.sink->messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].rfind("INFO [tid=", 0), 0u);
  EXPECT_NE(msgs[0].find("] Worker thread started"), std::string::npos);
}

}  // namespace
}  // namespace zelkor
