#include "daemon/scheduler.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/telemetry.h"
#include "daemon/worker_thread.h"
#include "store/store_dictionary.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

using test::FakeClock;

class NullHandler final : public CheckHandler {
 public:
  const std::string& _type() const override { return type_; }
  CheckOutcome perform_single_check(const Value&, const Value&, const StopToken&) const override {
    return CutShort{};
  }

 private:
  std::string type_ = "zelkor:http:1";
};

// The in-memory store with scripted failures and a clock that moves on every get, so a cycle's
// duration can be set from outside.
class ScriptedStore final : public Store {
 public:
  DictionaryStore inner;
  std::set<std::string> undecodable;  // get raises a decoding error
  std::set<std::string> vanished;     // get finds nothing
  bool down = false;                  // every call fails like a lost connection
  FakeClock* clock = nullptr;
  double seconds_per_get = 0;

  bool set(std::string_view name, const Value& value) override { return inner.set(name, value); }
  std::optional<Value> get(std::string_view name) override {
    if (down) throw RedisConnectionError("Connection refused");
    if (clock) clock->advance(Seconds(seconds_per_get));
    if (undecodable.contains(std::string(name))) throw std::runtime_error("not JSON");
    if (vanished.contains(std::string(name))) return std::nullopt;
    return inner.get(name);
  }
  std::int64_t exists(std::string_view name) override { return inner.exists(name); }
  std::int64_t del(std::string_view name) override { return inner.del(name); }
  std::vector<std::string> keys(std::string_view group) override {
    if (down) throw RedisConnectionError("Connection refused");
    return inner.keys(group);
  }
};

struct Fixture {
  test::CapturedLogger log = test::capture_logger();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  RunState state{{.logger = log.logger, .clock = clock}};
  ScriptedStore store;
  Fixture() {
    state.checks.add_check_handler(std::make_shared<NullHandler>());
    store.clock = clock.get();
  }
  std::vector<std::string> queued_names() {
    std::vector<std::string> names;
    while (auto item = state.work_queue.take(std::chrono::milliseconds(0))) {
      names.push_back((*item)->name);
    }
    return names;
  }
};

Value http_profile(const std::string& name) {
  return {{"profile_name", name}, {"_type", "zelkor:http:1"}, {"retries", 0}};
}

TEST(CycleSleep, OverrunRule) {
  struct Case {
    double pass, sleep;
    bool overrun;
  } cases[] = {{0.2, 179.8, false},
               {179.0, 1.0, false},
               {179.5, 1.0, true},
               {200.0, 1.0, true},
               {0.0, 180.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    bool overrun = false;
    EXPECT_NEAR(cycle_sleep(Seconds(c.pass), &overrun).count(), c.sleep, 1e-9);
    EXPECT_EQ(overrun, c.overrun);
  }
}

TEST(Scheduler, EnabledRecordsAreQueuedAsReadAndDisabledOnesSkipped) {
  Fixture f;
  f.store.set("profile:web", http_profile("web"));
  struct Case {
    std::string name;
    Value enabled;  // discarded: key absent
    bool queued;
  };
  const std::vector<Case> cases = {
      {"absent", Value::value_t::discarded, true},
      {"true", true, true},
      {"one", 1, true},
      {"one-float", 1.0, true},
      {"false", false, false},
      {"zero", 0, false},
      {"null", nullptr, false},
      {"text-one", "1", false},
      {"two", 2, false},
  };
  std::vector<std::string> want_queued, want_lines;
  for (const auto& c : cases) {
    Value rec = {{"endpoint", "http://" + c.name + "/"}, {"check_profile", "web"}};
    if (!c.enabled.is_discarded()) rec["enabled"] = c.enabled;
    f.store.set("endpoint:" + c.name, rec);
    if (c.queued) {
      want_queued.push_back("endpoint:" + c.name);
    } else {
      want_lines.push_back("DEBUG Skipping check for disabled endpoint http://" + c.name + "/");
    }
  }
  auto out = Scheduler(scheduler_of(f.state), f.store).run_cycle();
  EXPECT_EQ(out.queued, want_queued.size());
  EXPECT_EQ(f.log.sink->messages(), want_lines);
  // Items carry the name exactly as listed and the record as read.
  std::vector<std::shared_ptr<const WorkItem>> items;
  while (auto item = f.state.work_queue.take(std::chrono::milliseconds(0))) {
    items.push_back(unpack_work_item(**item));
  }
  ASSERT_EQ(items.size(), want_queued.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->name, want_queued[i]);
  EXPECT_EQ((*items[0]->config)["endpoint"], "http://absent/");
}

TEST(Scheduler, AnEndpointWhoseItemIsStillQueuedOrRunningIsNotQueuedAgain) {
  Fixture f;
  f.store.set("profile:web", http_profile("web"));
  for (const char* n : {"a", "b", "c"}) {
    f.store.set(std::string("endpoint:") + n, {{"endpoint", n}, {"check_profile", "web"}});
  }
  const std::string held_line =
      " endpoints still waiting from the last cycle were not queued again";
  Scheduler s(scheduler_of(f.state), f.store);
  struct Step {
    const char* label;
    std::size_t queued, held_back;
  };
  auto cycle = [&](const Step& step) {
    SCOPED_TRACE(step.label);
    f.log.sink->clear();
    const auto out = s.run_cycle();
    EXPECT_EQ(out.queued, step.queued);
    EXPECT_EQ(out.held_back, step.held_back);
    const std::vector<std::string> want =
        step.held_back == 0
            ? std::vector<std::string>{}
            : std::vector<std::string>{"WARNING " + std::to_string(step.held_back) + held_line};
    EXPECT_EQ(f.log.sink->messages(), want);
  };
  // Slow workers, several cycles: the queue never holds an endpoint twice.
  cycle({"first cycle", 3, 0});
  cycle({"nothing taken since", 0, 3});
  cycle({"and again", 0, 3});
  EXPECT_EQ(f.state.work_queue.size(), 3u);

  // A running item holds its endpoint back as a queued one does, until it is done.
  auto a = unpack_work_item(*f.state.work_queue.take(std::chrono::milliseconds(0)).value());
  auto running = std::make_unique<ItemsInProgress::Running>(f.state.in_progress, a);
  cycle({"a running, b and c queued", 0, 3});
  EXPECT_EQ(f.queued_names(), (std::vector<std::string>{"endpoint:b", "endpoint:c"}));
  cycle({"a still running", 2, 1});
  running.reset();
  cycle({"a done, b and c queued again", 1, 2});
  EXPECT_EQ(f.queued_names(), (std::vector<std::string>{"endpoint:b", "endpoint:c", "endpoint:a"}));
  cycle({"all done", 3, 0});
}

TEST(Scheduler, PassDurationDecidesSleepAndOverrunWarning) {
  struct Case {
    double per_get;
    int endpoints;
    double sleep;
    bool warned;
  } cases[] = {{0.1, 2, 179.8, false}, {89.5, 2, 1.0, false}, {100.0, 2, 1.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_get);
    Fixture f;
    f.store.set("profile:web", http_profile("web"));
    for (int i = 0; i < c.endpoints; ++i) {
      f.store.set("endpoint:" + std::to_string(i), {{"endpoint", "x"}, {"check_profile", "web"}});
    }
    f.store.seconds_per_get = c.per_get;  // the profile refresh is not counted
    auto out = Scheduler(scheduler_of(f.state), f.store).run_cycle();
    EXPECT_NEAR(out.pass_time.count(), c.per_get * c.endpoints, 1e-6);
    EXPECT_NEAR(out.sleep_time.count(), c.sleep, 1e-6);
    EXPECT_EQ(out.overrun, c.warned);
    bool warned = false;
    for (const auto& m : f.log.sink->messages()) {
      warned = warned || m.rfind("WARNING Endpoint pass took " +
                                     fmt::format("{:.3f}", c.per_get * c.endpoints) + " seconds",
                                 0) == 0;
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(Scheduler, FailuresInsideACycleAreLoggedAndTheRestGoesOn) {
  Fixture f;
  f.store.set("profile:web", http_profile("web"));
  f.store.set("profile:broken", http_profile("broken"));
  f.store.undecodable.insert("profile:broken");
  f.store.set("endpoint:a", {{"endpoint", "a"}, {"check_profile", "web"}});
  f.store.set("endpoint:notjson", "x");
  f.store.undecodable.insert("endpoint:notjson");
  f.store.set("endpoint:gone", {{"endpoint", "g"}});
  f.store.vanished.insert("endpoint:gone");
  f.store.set("endpoint:array", Value::array({1, 2}));
  f.store.set("endpoint:disabled-no-endpoint", {{"enabled", false}});
  f.store.set("endpoint:b", {{"endpoint", "b"}, {"check_profile", "web"}});

  Scheduler s(scheduler_of(f.state), f.store);
  s.run_cycle();
  EXPECT_EQ(f.queued_names(), (std::vector<std::string>{"endpoint:a", "endpoint:b"}));
  EXPECT_EQ(f.log.sink->messages(),
            (std::vector<std::string>{
                "WARNING Skipping profile record profile:broken: not JSON",
                "WARNING Skipping endpoint record endpoint:notjson: not JSON",
                "WARNING Skipping endpoint record endpoint:gone: it is gone or empty",
                "WARNING Skipping endpoint record endpoint:array: not a JSON object",
                "DEBUG Skipping check for disabled endpoint null",
            }));

  // The check store away: the cycle is cut short with a warning, the next one works again.
  f.log.sink->clear();
  f.store.down = true;
  auto out = s.run_cycle();
  EXPECT_EQ(out.queued, 0u);
  EXPECT_GE(out.sleep_time, 1s);
  EXPECT_EQ(f.log.sink->messages(),
            std::vector<std::string>{
                "WARNING Check store read failed, cycle cut short: Connection refused"});
  f.store.down = false;
  EXPECT_EQ(s.run_cycle().queued, 2u);
}

TEST(Scheduler, ProfilesAddedReplacedAndKeptAfterDeletion) {
  Fixture f;
  f.store.set("profile:1", http_profile("p"));
  f.store.set("profile:bad", Value::object());
  f.store.set("profile:other", {{"profile_name", "o"}, {"_type", "zelkor:none:1"}, {"retries", 0}});
  Scheduler s(scheduler_of(f.state), f.store);
  s.load_profiles();
  EXPECT_EQ(
      f.log.sink->messages(),
      (std::vector<std::string>{"INFO Adding profile p", "INFO Adding profile (no profile_name)",
                                "WARNING Missing or invalid check profile object, skipping",
                                "INFO Adding profile o",
                                "WARNING Check profile references invalid handler, skipping"}));
  // Two records of one name: the later one read wins.
  Value later = http_profile("p");
  later["retries"] = 3;
  f.store.set("profile:2", later);
  f.log.sink->clear();
  s.run_cycle();
  EXPECT_EQ((*f.state.checks.find_profile("p"))["retries"], 3);
  // The invalid-handler profile is warned about in every cycle, without INFO lines.
  EXPECT_EQ(f.log.sink->count("WARNING Check profile references invalid handler, skipping"), 1u);
  EXPECT_EQ(f.log.sink->count("INFO Adding profile p"), 0u);
  // A profile removed from the store keeps serving until restart.
  f.store.del("profile:1");
  f.store.del("profile:2");
  s.run_cycle();
  EXPECT_TRUE(f.state.checks.find_profile("p"));
}

// Every cycle starts the limit warnings afresh, so each comes once per profile per cycle.
TEST(Scheduler, EachCycleWarnsAgainAboutALimitAboveItsBound) {
  Fixture f;
  f.state.checks.add_check_handler(
      std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{0}));
  f.store.set("profile:p", {{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 500}});
  const Value request = {{"endpoint", "tcp://a.example:1"}, {"check_profile", "p"}};
  const std::string warning =
      "WARNING Check profile p: retries 500 is above the bound of 100; 100 is used";
  Scheduler s(scheduler_of(f.state), f.store);
  for (std::size_t cycle = 1; cycle <= 2; ++cycle) {
    s.run_cycle();
    handle_check(f.state.checks, request, f.state.basics());
    handle_check(f.state.checks, request, f.state.basics());
    EXPECT_EQ(f.log.sink->count(warning), cycle);
  }
}

TEST(Scheduler, InitialLoadFailureRaises) {
  Fixture f;
  f.store.set("profile:x", http_profile("x"));
  f.store.down = true;
  EXPECT_THROW(Scheduler(scheduler_of(f.state), f.store).load_profiles(), RedisConnectionError);
  f.store.down = false;
  f.store.undecodable.insert("profile:x");
  EXPECT_THROW(Scheduler(scheduler_of(f.state), f.store).load_profiles(), std::runtime_error);
}

TEST(Scheduler, InterruptEndsThePassAtOnce) {
  Fixture f;
  f.store.set("profile:web", http_profile("web"));
  for (int i = 0; i < 10; ++i) {
    f.store.set("endpoint:" + std::to_string(i), {{"endpoint", "x"}, {"check_profile", "web"}});
  }
  int polls = 0;
  Scheduler s(scheduler_of(f.state), f.store, [&] { return ++polls > 4; });
  auto out = s.run_cycle();
  EXPECT_TRUE(out.interrupted);
  EXPECT_LT(out.queued, 10u);
}

// A figure of the text exposition, or -1 when it is not there.
double figure(const std::string& exposition, const std::string& name) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// The lenient registration of the start-up load and of every cycle: what it cannot use is warned
// about, counted and skipped; a profile of a name already known replaces the earlier one.
TEST(RegisterProfile, WarnsAboutCountsAndSkipsWhatItCannotUse) {
  test::CapturedLogger log = test::capture_logger();
  CheckRegistry checks;
  checks.add_check_handler(std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{0}));
  auto counts = std::make_shared<Telemetry>(TelemetryOptions{.check_types = {"t:1"}});
  install_telemetry(counts);
  struct Uninstall {
    ~Uninstall() { install_telemetry(nullptr); }
  } uninstall;
  const std::string invalid = "WARNING Missing or invalid check profile object, skipping";
  struct Case {
    Value profile;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {Value(), invalid},
      {Value::object(), invalid},
      {Value::array({1}), invalid},
      {{{"profile_name", "p"}}, invalid},
      {{{"profile_name", ""}, {"_type", "t:1"}}, invalid},
      {{{"profile_name", "p"}, {"_type", 1}}, invalid},
      {{{"profile_name", "p"}, {"_type", "other:1"}, {"retries", 0}},
       "WARNING Check profile references invalid handler, skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.dump());
    log.sink->clear();
    register_profile(checks, c.profile, log.logger);
    EXPECT_EQ(log.sink->messages(), std::vector<std::string>{c.warning});
  }
  EXPECT_TRUE(checks.profile_names().empty());
  const std::string shown = counts->render({});
  EXPECT_EQ(figure(shown, R"(zelkord_records_skipped_total{reason="bad_profile"})"), 6);
  EXPECT_EQ(figure(shown, R"(zelkord_records_skipped_total{reason="unknown_check_type"})"), 1);

  // The later one replaces; the profile a worker already holds stays whole.
  register_profile(checks, {{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 1}}, log.logger);
  auto held = checks.find_profile("p");
  register_profile(checks, {{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 5}}, log.logger);
  EXPECT_EQ((*checks.find_profile("p"))["retries"], 5);
  EXPECT_EQ((*held)["retries"], 1);
}

}  // namespace
}  // namespace zelkor
