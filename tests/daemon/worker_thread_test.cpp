#include "daemon/worker_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "store/statetracker.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/redis_server.h"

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
  // Each worker's own state store; the in-memory one above unless a test says otherwise.
  StoreFactory make_store = [this](const Config&) {
    return std::static_pointer_cast<Store>(state);
  };
  std::future<void> done;
  std::vector<std::future<void>> more;  // workers beyond the first

  Worker() {
    config.add_check_handler(handler);
    config.add_or_update_check_profile({{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 0}});
  }
  ~Worker() { stop(); }

  void start(int workers = 1) {
    done = std::async(std::launch::async, [this] { worker_thread(config, make_store); });
    for (int i = 1; i < workers; ++i) {
      more.push_back(std::async(std::launch::async, [this] { worker_thread(config, make_store); }));
    }
  }
  void stop() {
    if (!done.valid()) return;
    config.set_exit();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    for (auto& f : more) {
      EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
      f.get();
    }
    more.clear();
  }
  void queue(const std::string& name,
             Value record = {{"endpoint", "http://x/"}, {"check_profile", "p"}}) {
    config.work_queue.put(pack_work_item(name, record));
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
      {0, true, "INFO endpoint:a state changed rc=0"},  // recovery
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
  EXPECT_TRUE(
      w.log.sink->contains("WARNING Check of endpoint:bad failed: Improper endpoint provided"));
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

StoreFactory redis_state_store(const test::RedisServer& server) {
  return [port = server.port()](const Config&) -> std::shared_ptr<Store> {
    return std::make_shared<RedisStore>(RedisStoreOptions{.port = port, .prefix = "state"});
  };
}

// The calls of the key commands that the server counted since its statistics were reset.
std::map<std::string, long long> key_commands(const test::RedisServer& server) {
  std::map<std::string, long long> calls;
  std::istringstream info(server.command({"INFO", "commandstats"}).str);
  for (std::string line; std::getline(info, line);) {
    for (const char* cmd : {"get", "set", "exists", "del"}) {
      const std::string head = std::string("cmdstat_") + cmd + ":calls=";
      if (line.starts_with(head)) calls[cmd] = std::stoll(line.substr(head.size()));
    }
  }
  return calls;
}

TEST(WorkerThread, OneReadAndOneWriteOfTheStateStorePerCheck) {
  test::RedisServer server;
  constexpr int N = 20;
  struct Phase {
    const char* what;
    int rc;
    std::size_t alerts;
  } phases[] = {
      {"first sight", 0, N},
      {"unchanged (a restarted worker)", 0, 0},
      {"changed", 2, N},
      {"unchanged again", 2, 0},
  };
  for (const auto& p : phases) {
    SCOPED_TRACE(p.what);
    server.command({"CONFIG", "RESETSTAT"});
    Worker w;
    w.make_store = redis_state_store(server);
    w.handler->set_script({p.rc});
    w.start();
    for (int i = 0; i < N; ++i) w.queue("endpoint:" + std::to_string(i));
    ASSERT_EQ(Worker::take(w.config.metric_queue, N).size(), static_cast<std::size_t>(N));
    w.stop();  // the last item's state commands are done once the worker has ended
    EXPECT_EQ(w.config.alert_queue.size(), p.alerts);
    EXPECT_EQ(key_commands(server), (std::map<std::string, long long>{{"get", N}, {"set", N}}));
  }
}

// Lets the first read of each of two workers return only once both have read, so that both
// find no record and both try to create it.
class MeetAfterFirstRead : public Store {
 public:
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  MeetAfterFirstRead(std::shared_ptr<Store> inner, std::shared_ptr<Meeting> meeting)
      : inner_(std::move(inner)), meeting_(std::move(meeting)) {}
  bool set(std::string_view n, const Value& v) override { return inner_->set(n, v); }
  bool set_new(std::string_view n, const Value& v) override { return inner_->set_new(n, v); }
  std::optional<Value> get(std::string_view n) override {
    auto v = inner_->get(n);
    if (!met_) {
      met_ = true;
      std::unique_lock lock(meeting_->mu);
      ++meeting_->arrived;
      meeting_->cv.notify_all();
      meeting_->cv.wait_for(lock, 10s, [&] { return meeting_->arrived >= 2; });
    }
    return v;
  }
  std::int64_t exists(std::string_view n) override { return inner_->exists(n); }
  std::int64_t del(std::string_view n) override { return inner_->del(n); }
  std::vector<std::string> keys(std::string_view g) override { return inner_->keys(g); }

 private:
  std::shared_ptr<Store> inner_;
  std::shared_ptr<Meeting> meeting_;
  bool met_ = false;
};

TEST(WorkerThread, TwoWorkersRacingOnANewEndpointAnnounceItOnce) {
  test::RedisServer server;
  auto meeting = std::make_shared<MeetAfterFirstRead::Meeting>();
  Worker w;
  w.make_store = [redis = redis_state_store(server), meeting](const Config& c) {
    return std::make_shared<MeetAfterFirstRead>(redis(c), meeting);
  };
  w.start(2);
  w.queue("endpoint:race");
  w.queue("endpoint:race");
  ASSERT_EQ(Worker::take(w.config.metric_queue, 2).size(), 2u);
  const std::string lost =
      "WARNING Check of endpoint:race failed: That object id is already being tracked";
  EXPECT_TRUE(test::wait_until([&] { return w.log.sink->contains(lost); }, 10s));
  w.stop();
  {
    std::lock_guard lock(meeting->mu);
    EXPECT_EQ(meeting->arrived, 2);  // both read before either wrote
  }
  EXPECT_EQ(w.log.sink->count("INFO endpoint:race state changed(1st) rc=0"), 1u);
  EXPECT_EQ(w.log.sink->count(lost), 1u);
  EXPECT_EQ(w.config.alert_queue.size(), 1u);
}

// Answers writes as a store that did not take them would.
class RefusingStore : public DictionaryStore {
 public:
  bool set(std::string_view name, const Value& value) override {
    return refuse ? false : DictionaryStore::set(name, value);
  }
  std::atomic<bool> refuse = false;
};

TEST(WorkerThread, AStateRecordNotWrittenIsLoggedAndAnnouncesNothing) {
  Worker w;
  auto store = std::make_shared<RefusingStore>();
  w.make_store = [store](const Config&) { return std::static_pointer_cast<Store>(store); };
  StateTracker({.state_backend = store}).add("endpoint:known", 0, nullptr);
  store->refuse = true;
  w.handler->set_script({2});
  w.start();
  w.queue("endpoint:known");  // a change whose record is not written
  w.queue("endpoint:new");    // a first sight whose record is not written
  auto metrics = Worker::take(w.config.metric_queue, 2);
  ASSERT_EQ(metrics.size(), 2u);  // queued before the state store is asked
  for (const char* name : {"endpoint:known", "endpoint:new"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test::wait_until(
        [&] {
          return w.log.sink->contains(fmt::format(
              "WARNING Check of {} failed: The record of that object id was not stored", name));
        },
        5s));
  }
  w.stop();
  EXPECT_EQ(w.config.alert_queue.size(), 0u);
  EXPECT_FALSE(w.log.sink->contains("INFO endpoint:known state changed rc=2"));
  EXPECT_FALSE(w.log.sink->contains("INFO endpoint:new state changed(1st) rc=2"));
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
