#include "daemon/worker_thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "checks/check_http.h"
#include "common/errors.h"
#include "common/telemetry.h"
#include "daemon/schedule.h"
#include "daemon/status_view.h"
#include "store/statetracker.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/http_records.h"
#include "support/http_targets.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// One worker over an in-memory state store, driven through the real queues.
struct Worker {
  test::CapturedLogger log = test::capture_logger();
  RunState run{{.logger = log.logger, .queue_wait = 50ms}};
  std::shared_ptr<test::ScriptedHandler> handler =
      std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{0});
  std::shared_ptr<DictionaryStore> state = std::make_shared<DictionaryStore>();
  // Each worker's own state store; the in-memory one above unless a test says otherwise.
  StoreFactory make_store = [this] { return std::static_pointer_cast<Store>(state); };
  std::future<void> done;
  std::vector<std::future<void>> more;  // workers beyond the first

  Worker() {
    run.checks.add_check_handler(handler);
    run.checks.add_or_update_check_profile(
        {{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 0}});
  }
  ~Worker() { stop(); }

  void start(int workers = 1) {
    done = std::async(std::launch::async, [this] { worker_thread(worker_of(run, make_store)); });
    for (int i = 1; i < workers; ++i) {
      more.push_back(
          std::async(std::launch::async, [this] { worker_thread(worker_of(run, make_store)); }));
    }
  }
  void stop() {
    if (!done.valid()) return;
    run.set_exit();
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
    run.work_queue.put(pack_work_item(name, record));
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
    auto metrics = Worker::take(w.run.metric_queue, 1);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].item->name, "endpoint:a");
    EXPECT_EQ(metrics[0].result->rc, s.rc);
    if (s.alert) {
      auto alerts = Worker::take(w.run.alert_queue, 1);
      ASSERT_EQ(alerts.size(), 1u);
      // One pair on both queues shares its objects.
      EXPECT_EQ(alerts[0].result, metrics[0].result);
      EXPECT_EQ(alerts[0].item, metrics[0].item);
      EXPECT_TRUE(test::wait_until([&] { return w.log.sink->contains(s.line); }, 5s));
    } else {
      // The state record is touched before the next item is taken; an extra item shows it.
      w.handler->set_script({s.rc});
      w.queue("endpoint:probe");
      ASSERT_EQ(Worker::take(w.run.metric_queue, 1).size(), 1u);
      ASSERT_EQ(Worker::take(w.run.alert_queue, 1).size(), 1u);  // the probe's first sight
      w.state->del("endpoint:probe");
      EXPECT_EQ(w.run.alert_queue.size(), 0u);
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
  w.run.checks.add_or_update_check_profile({{"profile_name", "noretries"}, {"_type", "t:1"}});
  w.start();
  w.queue("endpoint:bad", {{"endpoint", "boom"}, {"check_profile", "p"}});
  w.queue("endpoint:noretries", {{"endpoint", "x"}, {"check_profile", "noretries"}});
  w.queue("endpoint:unknown", {{"endpoint", "x"}, {"check_profile", "nope"}});
  w.queue("endpoint:good");
  auto metrics = Worker::take(w.run.metric_queue, 1);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].item->name, "endpoint:good");
  EXPECT_TRUE(test::wait_until(
      [&] { return w.log.sink->contains("INFO endpoint:good state changed(1st) rc=0"); }, 5s));
  EXPECT_TRUE(
      w.log.sink->contains("WARNING Check of endpoint:bad failed: Improper endpoint provided"));
  EXPECT_TRUE(w.log.sink->contains("WARNING Check of endpoint:noretries failed: 'retries'"));
  EXPECT_TRUE(w.log.sink->contains("WARNING Check request references invalid profile, skipping"));
  EXPECT_EQ(w.run.metric_queue.size(), 0u);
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
  w.run.set_exit();
  release.set_value();
  ASSERT_EQ(w.done.wait_for(5s), std::future_status::ready);
  // The check in progress queued both of its entries; the item behind it was never run.
  EXPECT_EQ(w.run.metric_queue.size(), 1u);
  EXPECT_EQ(w.run.alert_queue.size(), 1u);
  EXPECT_EQ(w.handler->calls(), 1u);
}

StoreFactory redis_state_store(const test::RedisServer& server) {
  return [port = server.port()]() -> std::shared_ptr<Store> {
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
    ASSERT_EQ(Worker::take(w.run.metric_queue, N).size(), static_cast<std::size_t>(N));
    w.stop();  // the last item's state commands are done once the worker has ended
    EXPECT_EQ(w.run.alert_queue.size(), p.alerts);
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
  w.make_store = [redis = redis_state_store(server), meeting] {
    return std::make_shared<MeetAfterFirstRead>(redis(), meeting);
  };
  w.start(2);
  w.queue("endpoint:race");
  w.queue("endpoint:race");
  ASSERT_EQ(Worker::take(w.run.metric_queue, 2).size(), 2u);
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
  EXPECT_EQ(w.run.alert_queue.size(), 1u);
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
  w.make_store = [store] { return std::static_pointer_cast<Store>(store); };
  StateTracker({.state_backend = store}).add("endpoint:known", 0, nullptr);
  store->refuse = true;
  w.handler->set_script({2});
  w.start();
  w.queue("endpoint:known");  // a change whose record is not written
  w.queue("endpoint:new");    // a first sight whose record is not written
  auto metrics = Worker::take(w.run.metric_queue, 2);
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
  EXPECT_EQ(w.run.alert_queue.size(), 0u);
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

// The check dispatch as a worker runs it, on a run-time state of its own.
struct Dispatch {
  test::CapturedLogger log = test::capture_logger();
  RunState state{{.logger = log.logger}};

  std::shared_ptr<const CheckResult> check(const Value& record) const {
    return handle_check(state.checks, record, state.basics());
  }
};

Value profile(const std::string& name, const std::string& type, Value retries = 0) {
  return {{"profile_name", name}, {"_type", type}, {"retries", retries}};
}

TEST(HandleCheck, RetriesAttemptsAndDebugLines) {
  struct Case {
    std::string name;
    Value retries;
    std::vector<int> rcs;
    std::size_t attempts;
    std::optional<int> final_rc;
    std::vector<std::string> lines;
  };
  const std::string ep = "http://a.example/";
  const std::vector<Case> cases = {
      {"one failed attempt", 0, {2}, 1, 2, {"DEBUG Retry check 1 on " + ep}},
      {"always failing",
       2,
       {2},
       3,
       2,
       {"DEBUG Retry check 1 on " + ep, "DEBUG Retry check 2 on " + ep,
        "DEBUG Retry check 3 on " + ep}},
      {"first succeeds", 6, {0}, 1, 0, {}},
      {"warning then ok", 6, {1, 0}, 2, 0, {"DEBUG Retry check 1 on " + ep}},
      {"negative retries", -1, {0}, 0, std::nullopt, {}},
      {"fractional retries",
       1.5,
       {2},
       2,
       2,
       {"DEBUG Retry check 1 on " + ep, "DEBUG Retry check 2 on " + ep}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch f;
    auto h = std::make_shared<test::ScriptedHandler>("t:1", c.rcs);
    f.state.checks.add_check_handler(h);
    f.state.checks.add_or_update_check_profile(profile("p", "t:1", c.retries));
    // The record's own retries and _type change nothing.
    Value request = {{"endpoint", ep}, {"check_profile", "p"}, {"retries", 5}, {"_type", "x:1"}};
    auto result = f.check(request);
    EXPECT_EQ(h->calls(), c.attempts);
    if (c.final_rc) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->rc, *c.final_rc);
      EXPECT_EQ(result->to_value()["res"]["attempt"], c.attempts);
    } else {
      EXPECT_FALSE(result);
    }
    EXPECT_EQ(f.log.sink->messages(), c.lines);
  }
}

// Limits above their bounds are checked as the bound: retries from the profile, the handler's
// limits from the check request (profile or endpoint record), with one warning each.
TEST(HandleCheck, LimitsAboveTheirBoundsAreCheckedAsTheBound) {
  const RequestLimit limits[] = {{"timeouts", "response", TIME_LIMIT_BOUND},
                                 {"timeouts", "connect", TIME_LIMIT_BOUND},
                                 {"redirect_handling", "max_redirects", http::MAX_REDIRECTS_BOUND}};
  const std::string w = "WARNING Check profile p: ";
  struct Case {
    std::string name;
    Value retries;
    Value profile_extra;   // merged into the profile
    Value endpoint_extra;  // merged into the endpoint record
    std::size_t attempts;
    Value want_req;  // merged into overlay(profile, request): the request the handler gets
    std::vector<std::string> warnings;
  };
  const Value timeouts = {{"timeouts", {{"response", 30}, {"connect", 5}}}};
  const std::vector<Case> cases = {
      {"at the bounds",
       100,
       {{"timeouts", {{"response", 3600}}}},
       {{"redirect_handling", {{"max_redirects", 100}}}},
       101,
       Value::object(),
       {}},
      {"retries 1e18",
       1e18,
       timeouts,
       Value::object(),
       101,
       Value::object(),
       {w + "retries 1e+18 is above the bound of 100; 100 is used"}},
      {"retries 101",
       101,
       timeouts,
       Value::object(),
       101,
       Value::object(),
       {w + "retries 101 is above the bound of 100; 100 is used"}},
      {"fractional retries above",
       100.5,
       timeouts,
       Value::object(),
       101,
       Value::object(),
       {w + "retries 100.5 is above the bound of 100; 100 is used"}},
      {"the profile's time limits",
       0,
       {{"timeouts", {{"response", 86400}, {"connect", 3600.5}}}},
       Value::object(),
       1,
       {{"timeouts", {{"response", 3600}, {"connect", 3600}}}},
       {w + "timeouts/response 86400 is above the bound of 3600; 3600 is used",
        w + "timeouts/connect 3600.5 is above the bound of 3600; 3600 is used"}},
      // The override replaces the profile's whole object; only the bounded key changes in it.
      {"an endpoint's own redirect bound",
       0,
       {{"redirect_handling", {{"max_redirects", 3}}}},
       {{"redirect_handling", {{"max_redirects", 1e9}, {"follow", false}}}},
       1,
       {{"redirect_handling", {{"max_redirects", 100}, {"follow", false}}}},
       {w + "an endpoint record's redirect_handling/max_redirects 1000000000.0 is above the "
            "bound of 100; 100 is used"}},
      {"an endpoint's own time limit under a profile within bounds",
       0,
       timeouts,
       {{"timeouts", {{"response", 1e300}}}},
       1,
       {{"timeouts", {{"response", 3600}}}},
       {w + "an endpoint record's timeouts/response 1e+300 is above the bound of 3600; 3600 is "
            "used"}},
      // Values that are not numbers are the handler's to refuse, as before.
      {"text and objects are left alone",
       0,
       {{"timeouts", {{"response", "86400"}, {"connect", {{"x", 1e9}}}}}},
       {{"redirect_handling", "lots"}},
       1,
       Value::object(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch f;
    auto h = std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{2});
    h->set_limits(limits);
    f.state.checks.add_check_handler(h);
    Value prof = profile("p", "t:1", c.retries);
    prof.update(c.profile_extra);
    prof["after"] = "kept in place";
    f.state.checks.add_or_update_check_profile(prof);
    Value request = {{"endpoint", "http://a.example/"}, {"check_profile", "p"}};
    request.update(c.endpoint_extra);
    auto result = f.check(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(h->calls(), c.attempts);
    Value want = overlay(prof, request);
    want.update(c.want_req);
    const Value got = result->to_value()["req"];
    EXPECT_EQ(got, want);
    // The keys keep the overlay's order: the bounded objects stay where the profile has them.
    EXPECT_EQ(got.dump(), want.dump());
    std::vector<std::string> warnings;
    for (const auto& m : f.log.sink->messages()) {
      if (m.rfind("WARNING", 0) == 0) warnings.push_back(m);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(HandleCheck, ALimitWarningComesOncePerProfileAndKeyPerCycle) {
  Dispatch f;
  auto h = std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{0});
  const RequestLimit limits[] = {{"timeouts", "response", TIME_LIMIT_BOUND}};
  h->set_limits(limits);
  f.state.checks.add_check_handler(h);
  for (const char* name : {"p", "q"}) {
    Value prof = profile(name, "t:1", 1e6);
    prof["timeouts"] = {{"response", 7200}};
    f.state.checks.add_or_update_check_profile(prof);
  }
  auto count = [&](const std::string& text) { return f.log.sink->count("WARNING " + text); };
  const std::string p_retries =
      "Check profile p: retries 1000000.0 is above the bound of 100; 100 is used";
  const std::string p_time =
      "Check profile p: timeouts/response 7200 is above the bound of 3600; 3600 is used";
  const std::string p_own =
      "Check profile p: an endpoint record's timeouts/response 9000 is above the bound of 3600; "
      "3600 is used";
  const std::string q_retries =
      "Check profile q: retries 1000000.0 is above the bound of 100; 100 is used";
  const Value a = {{"endpoint", "http://a.example/"}, {"check_profile", "p"}};
  const Value b = {{"endpoint", "http://b.example/"}, {"check_profile", "p"}};
  const Value own = {{"endpoint", "http://c.example/"},
                     {"check_profile", "p"},
                     {"timeouts", {{"response", 9000}}}};
  const Value other = {{"endpoint", "http://d.example/"}, {"check_profile", "q"}};
  for (int i = 0; i < 3; ++i) {
    f.check(a);
    f.check(b);
    f.check(own);
    f.check(other);
  }
  EXPECT_EQ(count(p_retries), 1u);
  EXPECT_EQ(count(p_time), 1u);
  EXPECT_EQ(count(p_own), 1u);
  EXPECT_EQ(count(q_retries), 1u);
  f.state.checks.new_warning_cycle();
  f.check(a);
  EXPECT_EQ(count(p_retries), 2u);
  EXPECT_EQ(count(p_time), 2u);
  EXPECT_EQ(count(q_retries), 1u);
}

// Once the exit flag is set no further attempt starts; the last attempt's result is returned,
// so the worker handles it as any other.
TEST(HandleCheck, TheExitFlagEndsTheRetriesAfterTheAttemptInProgress) {
  struct Case {
    const char* name;
    Value retries;
    std::size_t exit_during;  // the attempt during which the flag is set; 0: never
    std::size_t attempts;
  };
  const Case cases[] = {
      {"never set", 4, 0, 5},
      {"set during the first attempt", 4, 1, 1},
      {"set during the third attempt", 4, 3, 3},
      {"set during the last attempt", 4, 5, 5},
      {"huge retries", 1e18, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch f;
    auto h = std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{2});
    h->before_each([&, n = std::size_t{0}](const Value&) mutable {
      if (++n == c.exit_during) f.state.set_exit();
    });
    f.state.checks.add_check_handler(h);
    f.state.checks.add_or_update_check_profile(profile("p", "t:1", c.retries));
    auto result = f.check({{"endpoint", "http://a.example/"}, {"check_profile", "p"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(h->calls(), c.attempts);
    EXPECT_EQ(result->to_value()["res"]["attempt"], c.attempts);
    EXPECT_EQ(result->rc, 2);
    EXPECT_EQ(f.log.sink->count("DEBUG Retry check " + std::to_string(c.attempts) +
                                " on http://a.example/"),
              1u);
  }
}

// A redirect chain cut short by the stop has no verdict on the target: no result reaches the
// worker, so nothing is stored, alerted or measured for it. A chain that ended on its own before
// the flag was set is handled as any other.
TEST(HandleCheck, AChainCutShortByTheStopGivesNoResult) {
  test::HttpTarget target;
  // The replies are held back a while, so that the flag the watcher below sets once a request is
  // in is set before the check reads the reply to it.
  target.script(
      "/loop",
      {.status = 301, .headers = {{"Location", "/loop"}}, .body = "again", .delay = 200ms});
  target.script("/ok", {.body = "fine", .delay = 200ms});
  struct Case {
    const char* name;
    const char* path;
    bool result;
  };
  const Case cases[] = {
      {"stop during a redirect loop", "/loop", false},
      {"stop after a chain that ended", "/ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch f;
    target.clear_requests();
    f.state.checks.add_check_handler(std::make_shared<HttpCheck>());
    f.state.checks.add_or_update_check_profile(test::http_profile(R"({"retries": 3})"));
    f.log.sink->clear();
    // The flag is set once the target has taken two requests of the chain (or the only one).
    struct Watcher {
      std::atomic<bool> done{false};
      std::thread thread;
      ~Watcher() {
        done = true;
        thread.join();
      }
    } watcher;
    watcher.thread = std::thread([&] {
      while (!watcher.done && !f.state.exiting()) {
        if (target.count("/loop") >= 2 || target.count("/ok") >= 1) f.state.set_exit();
        std::this_thread::sleep_for(1ms);
      }
    });
    auto result = f.check(test::http_endpoint_record(target.url(c.path)));
    EXPECT_EQ(result != nullptr, c.result);
    EXPECT_LE(target.count("/loop"), 2u);
    EXPECT_TRUE(f.state.exiting());
    for (const auto& m : f.log.sink->messages()) EXPECT_FALSE(m.starts_with("WARNING")) << m;
  }
}

// A check fits its interval: once the endpoint's next check is due, no further attempt starts;
// the last attempt's result is returned as any other, with a DEBUG line saying why it stopped.
TEST(HandleCheck, NoFurtherAttemptStartsOnceTheNextCheckIsDue) {
  struct Case {
    const char* name;
    std::vector<int> rcs;
    std::optional<double> due_in;  // seconds from the start; none: no due time
    std::size_t attempts;
    bool stopped;  // the DEBUG line of the due time
  };
  // Each attempt takes 3 s of the fake clock; there are 5 attempts at most (retries 4).
  const Case cases[] = {
      {"no due time", {2}, std::nullopt, 5, false},
      {"due long after the last attempt", {2}, 100, 5, false},
      {"due during the third attempt", {2}, 7, 3, true},
      {"due right at the end of the second", {2}, 6, 2, true},
      {"already due at the start: the first attempt still runs", {2}, -1, 1, true},
      {"due during the last attempt: nothing further was to start anyway", {2}, 13, 5, false},
      {"ok at the second attempt, before the due time", {2, 0}, 4, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<test::FakeClock>();
    Dispatch f;
    auto h = std::make_shared<test::ScriptedHandler>("t:1", c.rcs);
    h->before_each([&](const Value&) { clock->advance(3s); });
    f.state.checks.add_check_handler(h);
    f.state.checks.add_or_update_check_profile(profile("p", "t:1", 4));
    std::optional<WallTime> due;
    if (c.due_in) due = clock->wall() + Seconds(*c.due_in);
    auto out =
        f.state.checks.dispatch({{"endpoint", "http://a.example/"}, {"check_profile", "p"}},
                                {.log = f.log.logger.get(), .clock = clock.get(), .due = due});
    auto* result = std::get_if<std::shared_ptr<const CheckResult>>(&out);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(h->calls(), c.attempts);
    EXPECT_EQ((*result)->to_value()["res"]["attempt"], c.attempts);
    EXPECT_EQ(f.log.sink->count("DEBUG No further attempt on http://a.example/: its next check "
                                "is due"),
              c.stopped ? 1u : 0u);
  }
}

// The worker gives the dispatch the due time its item carries, when the check must fit; records
// the endpoint's interval and next due time in the view; and counts how late the check started.
TEST(WorkerThread, AnItemsDueTimesReachTheDispatchTheViewAndTheFigures) {
  auto counts = std::make_shared<Telemetry>(TelemetryOptions{.check_types = {"t:1"}});
  install_telemetry(counts);
  struct Uninstall {
    ~Uninstall() { install_telemetry(nullptr); }
  } uninstall;
  struct Case {
    const char* name;
    bool carries;  // the item carries due times
    bool fits;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"must fit, its next check already due", true, true, 1},
      {"checked at every pass: no due time for the attempts", true, false, 4},
      {"queued without due times", false, false, 4},
  };
  double delays = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w;
    w.run.status_view = std::make_shared<StatusView>();
    w.run.checks.add_or_update_check_profile(
        {{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 3}});
    w.handler->set_script({2});
    const WallTime now = w.run.clock->wall();
    auto item = pack_work_item("endpoint:a", {{"endpoint", "http://x/"}, {"check_profile", "p"}});
    w.run.work_queue.put(
        c.carries
            ? with_due_times(
                  item, {.due = now - 2s, .next_due = now - 1s, .interval = 10s, .fits = c.fits})
            : item);
    item.reset();
    w.start();
    ASSERT_EQ(Worker::take(w.run.metric_queue, 1).size(), 1u);
    w.stop();
    EXPECT_EQ(w.handler->calls(), c.attempts);
    auto rows = w.run.status_view->query({}).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].schedule.has_value(), c.carries);
    // The result goes into the ring, and its request (profile and record) beside it for the
    // endpoint's page.
    const auto detail = w.run.status_view->find("endpoint:a");
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->status.recent.size(), 1u);
    EXPECT_EQ(detail->status.recent[0].rc, 2);
    ASSERT_FALSE(detail->request.empty());
    EXPECT_EQ(detail->request["check_profile"], "p");
    if (c.carries) {
      EXPECT_EQ(rows[0].schedule->interval, 10);
      EXPECT_EQ(rows[0].schedule->next_due, epoch_seconds(now - 1s));
      delays += 1;
    }
  }
  std::istringstream text(counts->render({}));
  double count = -1, sum = -1;
  for (std::string line; std::getline(text, line);) {
    const double value =
        line.empty() || line[0] == '#' ? 0 : std::stod(line.substr(line.rfind(' ')));
    if (line.starts_with("zelkord_check_start_delay_seconds_count ")) count = value;
    if (line.starts_with("zelkord_check_start_delay_seconds_sum ")) sum = value;
  }
  EXPECT_EQ(count, delays);
  EXPECT_GE(sum, 2 * delays);  // each started at least 2 s after its due moment
}

TEST(HandleCheck, SkippedRequestsAndErrors) {
  Dispatch f;
  auto h = std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{0});
  f.state.checks.add_check_handler(h);
  f.state.checks.add_or_update_check_profile(profile("p", "t:1"));
  f.state.checks.add_or_update_check_profile({{"profile_name", "noretries"}, {"_type", "t:1"}});
  f.log.sink->clear();
  struct Case {
    Value request;
    std::string warning;
  } cases[] = {
      {Value(), "WARNING Missing or invalid check request object, skipping"},
      {Value::object(), "WARNING Missing or invalid check request object, skipping"},
      {{{"endpoint", "x"}}, "WARNING Missing or invalid check request object, skipping"},
      {{{"endpoint", "x"}, {"check_profile", "nope"}},
       "WARNING Check request references invalid profile, skipping"},
      {{{"endpoint", "x"}, {"check_profile", 3}},
       "WARNING Check request references invalid profile, skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    f.log.sink->clear();
    EXPECT_FALSE(f.check(c.request));
    EXPECT_EQ(f.log.sink->messages(), std::vector<std::string>{c.warning});
  }
  EXPECT_EQ(h->calls(), 0u);
  // A profile without retries reaches the caller as an error.
  EXPECT_THROW(f.check({{"endpoint", "x"}, {"check_profile", "noretries"}}), MissingEntry);
}

}  // namespace
}  // namespace zelkor

namespace zelkor {
namespace {

// A retry_delay spaces the attempts of one check on the dispatch's clock: the wait is made of
// slices no longer than RETRY_WAIT_SLICE, ends early at the stop (no attempt follows), and is not
// begun when the next check would be due before it ends. Here each slice moves a fake clock.
TEST(HandleCheck, ARetryDelaySpacesTheAttemptsAndGivesWayToTheStopAndTheDueTime) {
  struct Case {
    const char* name;
    Value delay;  // the endpoint record's retry_delay; null: none
    std::vector<int> rcs;
    std::optional<double> due_in;      // seconds from the start
    std::optional<double> stop_after;  // seconds of waiting
    std::vector<double> starts;        // of each attempt, seconds from the start
    std::vector<std::string> lines;    // beyond the retry lines
  };
  const std::string ep = "http://a.example/";
  const std::vector<Case> cases = {
      {"no retry delay: at once", Value(), {2}, {}, {}, {0, 0, 0}, {}},
      {"zero: at once", 0, {2}, {}, {}, {0, 0, 0}, {}},
      {"5 s apart", 5, {2}, {}, {}, {0, 5, 10}, {}},
      {"a fraction", 0.25, {2}, {}, {}, {0, 0.25, 0.5}, {}},
      {"ok at the second attempt: no wait after it", 5, {2, 0}, {}, {}, {0, 5}, {}},
      {"the stop during the first wait", 5, {2}, {}, 1.0, {0}, {}},
      {"the next check due before the second wait ends",
       5,
       {2},
       7,
       {},
       {0, 5},
       {"DEBUG No further attempt on " + ep +
        ": its next check is due before the retry delay "
        "ends"}},
      {"above its bound: waited as the bound, warned of",
       90,
       {2},
       {},
       {},
       {0, 60, 120},
       {"WARNING Check profile p: an endpoint record's retry_delay 90 is above the bound of 60; "
        "60 is used"}},
      {"an invalid one: warned of, at once",
       "5",
       {2},
       {},
       {},
       {0, 0, 0},
       {"WARNING Check profile p: an endpoint record's retry_delay \"5\" is not a number of "
        "seconds from 0 to 60; the attempts follow at once"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<test::FakeClock>();
    const SteadyTime t0 = clock->steady();
    auto since = [&] { return Seconds(clock->steady() - t0).count(); };
    Dispatch f;
    auto h = std::make_shared<test::ScriptedHandler>("t:1", c.rcs);
    std::vector<double> starts;
    h->before_each([&](const Value&) { starts.push_back(since()); });
    f.state.checks.add_check_handler(h);
    f.state.checks.add_or_update_check_profile(profile("p", "t:1", 2));
    Value request = {{"endpoint", ep}, {"check_profile", "p"}};
    if (!c.delay.is_null()) request["retry_delay"] = c.delay;
    std::optional<WallTime> due;
    if (c.due_in) due = clock->wall() + Seconds(*c.due_in);
    double waited = 0;
    bool stopped = false;
    Seconds longest{0};
    auto out = f.state.checks.dispatch(request, {.stop = StopToken([&] { return stopped; }),
                                                 .log = f.log.logger.get(),
                                                 .clock = clock.get(),
                                                 .due = due,
                                                 .pause = [&](Seconds slice) {
                                                   longest = std::max(longest, slice);
                                                   clock->advance(slice);
                                                   waited += slice.count();
                                                   if (c.stop_after && waited >= *c.stop_after)
                                                     stopped = true;
                                                 }});
    auto* result = std::get_if<std::shared_ptr<const CheckResult>>(&out);
    ASSERT_TRUE(result && *result);
    ASSERT_EQ(starts.size(), c.starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], c.starts[i], 1e-6) << i;
    EXPECT_LE(longest, Seconds(RETRY_WAIT_SLICE));
    if (c.stop_after) {
      EXPECT_NEAR(waited, *c.stop_after, 0.06);
    }
    std::vector<std::string> lines;
    for (const auto& m : f.log.sink->messages()) {
      if (!m.starts_with("DEBUG Retry check")) lines.push_back(m);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// The worker's confirmed changes: under alert_thresholds/confirm 3 a flapping endpoint (ok,
// fail, ok, fail, fail, fail) is announced at its first sight and at the sixth result only, every
// result is measured, the DEBUG line counts each pending result, and while a change is pending
// the view keeps the stored status and its text, and the pending changes show the count.
TEST(WorkerThread, AChangeIsAnnouncedOnlyOnceConfirmed) {
  Worker w;
  w.run.status_view = std::make_shared<StatusView>();
  w.run.checks.add_or_update_check_profile({{"profile_name", "p"},
                                            {"_type", "t:1"},
                                            {"retries", 0},
                                            {"alert_thresholds", {{"confirm", 3}}}});
  w.start();
  struct Step {
    int rc;
    bool alert;
    std::optional<PendingChange> pending;
    int shown_rc;
    std::string shown_text;
  };
  const std::vector<Step> steps = {
      {0, true, std::nullopt, 0, "attempt 1"},
      {2, false, PendingChange{2, 1, 3}, 0, "attempt 1"},
      {0, false, std::nullopt, 0, "attempt 1"},
      {2, false, PendingChange{2, 1, 3}, 0, "attempt 1"},
      {2, false, PendingChange{2, 2, 3}, 0, "attempt 1"},
      {2, true, std::nullopt, 2, "attempt 1"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto& s = steps[i];
    w.log.sink->clear();
    w.handler->set_script({s.rc});
    w.queue("endpoint:a");
    auto metrics = Worker::take(w.run.metric_queue, 1);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].result->rc, s.rc);
    // The next item is taken only once this one is done: a probe item shows it.
    w.handler->set_script({0});
    w.queue("endpoint:probe");
    ASSERT_EQ(Worker::take(w.run.metric_queue, 1).size(), 1u);
    // The probe's own state record is written after its measurement: the store is read once the
    // worker holds no item.
    ASSERT_TRUE(test::wait_until([&] { return w.run.in_progress.snapshot().empty(); }, 10s));
    // Its alert, if any, is queued by then (the probe's own first sight may come later).
    std::size_t alerted = 0;
    while (auto e = w.run.alert_queue.take(0ms)) alerted += e->item->name == "endpoint:a";
    EXPECT_EQ(alerted, s.alert ? 1u : 0u);
    const auto pending = w.run.pending.pending_of("endpoint:a");
    EXPECT_EQ(pending.has_value(), s.pending.has_value());
    if (pending && s.pending) {
      EXPECT_EQ(pending->rc, s.pending->rc);
      EXPECT_EQ(pending->seen, s.pending->seen);
      EXPECT_EQ(pending->of, s.pending->of);
      EXPECT_TRUE(w.log.sink->contains(
          fmt::format("DEBUG endpoint:a: status 2 seen {} of 3 times", s.pending->seen)));
    }
    EXPECT_EQ(w.run.pending.size(), s.pending ? 1u : 0u);
    const auto rows = w.run.status_view->query({.q = "endpoint:a"}).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rc, s.shown_rc);
    EXPECT_EQ(rows[0].rc_text, s.shown_text);
    auto rec = w.state->get("endpoint:a");
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["state"], s.shown_rc);
  }
}

// A worker started while a change is pending (a restart) goes on counting from the state store,
// and its view shows the stored status with the stored text before it has shown it itself.
TEST(WorkerThread, ACountPendingAtTheStartGoesOnAndTheViewShowsTheStoredText) {
  Worker w;
  w.run.status_view = std::make_shared<StatusView>();
  w.run.checks.add_or_update_check_profile({{"profile_name", "p"},
                                            {"_type", "t:1"},
                                            {"retries", 0},
                                            {"alert_thresholds", {{"confirm", 3}}}});
  StateTracker before({.state_backend = w.state});
  before.add("endpoint:a", Value(0), Value{{"rc", 0}, {"rc_text", "all fine"}});
  w.state->set("pending:a", pending_record({Value(2), 2, 3}));
  w.handler->set_script({1});  // yet another status: the count starts again
  w.start();
  w.queue("endpoint:a");
  ASSERT_EQ(Worker::take(w.run.metric_queue, 1).size(), 1u);
  w.stop();
  EXPECT_EQ(w.run.alert_queue.size(), 0u);
  EXPECT_EQ(read_pending(*w.state->get("pending:a")), (PendingState{Value(1), 1, 3}));
  const auto rows = w.run.status_view->query({}).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rc, 0);
  EXPECT_EQ(rows[0].rc_text, "all fine");
}

// A confirm that is no whole number from 1 to 10 is warned of once per cycle and takes every
// change at once, in the one read and one write of the state record.
TEST(WorkerThread, AnInvalidConfirmIsWarnedOfAndTakesChangesAtOnce) {
  Worker w;
  w.run.checks.add_or_update_check_profile({{"profile_name", "p"},
                                            {"_type", "t:1"},
                                            {"retries", 0},
                                            {"alert_thresholds", {{"confirm", 0}}}});
  w.start();
  for (int rc : {0, 2, 0}) {
    w.handler->set_script({rc});
    w.queue("endpoint:a");
    ASSERT_EQ(Worker::take(w.run.alert_queue, 1).size(), 1u);
  }
  w.stop();
  EXPECT_EQ(w.log.sink->count("WARNING Endpoint record endpoint:a: alert_thresholds/confirm 0 is "
                              "not a whole number from 1 to 10; its changes are taken at once"),
            1u);
  EXPECT_EQ(w.run.pending.size(), 0u);
}

}  // namespace
}  // namespace zelkor
