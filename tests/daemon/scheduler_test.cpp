#include "daemon/scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/telemetry.h"
#include "daemon/membership.h"
#include "daemon/status_view.h"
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
  // These names are still listed by keys and fail only in get, as a record does that is broken or
  // deleted after the listing.
  std::set<std::string> undecodable;  // get raises a decoding error
  std::set<std::string> vanished;     // get finds nothing
  bool down = false;                  // every call fails like a lost connection
  // Not owned; null leaves time alone. Fixture points it at the clock its configuration uses, so
  // time spent in the store is what the scheduler measures.
  FakeClock* clock = nullptr;
  double seconds_per_get = 0;

  bool set(std::string_view name, const Value& value) override { return inner.set(name, value); }
  // The order matters: a lost connection fails before any time passes, while a read that ends in a
  // decoding error or finds nothing still costs its time. get_many is not overridden, so a batch
  // read comes down to one get per name and meets the same failures.
  std::optional<Value> get(std::string_view name) override {
    if (down) throw RedisConnectionError("Connection refused");
    if (clock) clock->advance(Seconds(seconds_per_get));
    // A plain runtime_error concerns this record alone, and a cycle skips it; RedisConnectionError
    // means the store is away and cuts the cycle short.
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

// The sleep is what is left of 180 s, but at least 1 s, and it counts as an overrun only when less
// than that is left. A pass of 179.0 leaves exactly 1.0 and is no overrun; 179.5 leaves 0.5, which
// is raised to 1.0 and flagged.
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

// The admin server's view follows the records at each complete pass: an endpoint whose record
// vanished, or that another member of the group checks now, leaves it; a disabled one stays,
// shown as disabled and outside the counts by status; an unreadable one keeps its place.
TEST(Scheduler, ThePassTellsTheViewWhatIsStillItsOwnAndWhatIsDisabled) {
  Fixture f;
  f.state.status_view = std::make_shared<StatusView>(4);
  StatusView& view = *f.state.status_view;
  f.store.set("profile:web", http_profile("web"));
  for (const char* n : {"kept", "gone", "off", "theirs", "broken"}) {
    f.store.set(std::string("endpoint:") + n,
                Value{{"endpoint", std::string("http://") + n + "/"}, {"check_profile", "web"}});
    view.record(std::string("endpoint:") + n, std::string("http://") + n + "/", 2, "down", {},
                1'700'000'000);
  }
  f.store.set("endpoint:never",
              Value{{"endpoint", "http://never/"}, {"check_profile", "web"}, {"enabled", false}});
  f.store.set("endpoint:off",
              Value{{"endpoint", "http://off/"}, {"check_profile", "web"}, {"enabled", false}});
  f.store.del("endpoint:gone");
  f.store.undecodable.insert("endpoint:broken");
  const PassPlanner plan = [] {
    return NameFilter([](std::string_view n) { return n != "endpoint:theirs"; });
  };
  Scheduler scheduler(scheduler_of(f.state), f.store, {}, plan);
  scheduler.run_cycle();
  const auto rows = view.query({}).rows;
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : rows) got.emplace_back(r.name, r.disabled);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"endpoint:broken", false},
                                                            {"endpoint:kept", false},
                                                            {"endpoint:never", true},
                                                            {"endpoint:off", true}}));
  EXPECT_EQ(view.counts()[2], 2u);  // broken and kept; off is no longer counted as critical
  EXPECT_EQ(view.disabled(), 2u);
  EXPECT_EQ(rows[2].url, "http://never/");
  StatusQuery only_disabled;
  only_disabled.status = STATUS_DISABLED;
  EXPECT_EQ(view.query(only_disabled).matched, 2u);

  // A pass cut short by the store drops nothing.
  f.store.inner.del("endpoint:kept");
  f.store.down = true;
  scheduler.run_cycle();
  EXPECT_EQ(view.size(), 4u);
  f.store.down = false;
  scheduler.run_cycle();
  EXPECT_EQ(view.size(), 3u);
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

// Beside the registry's own words at each skipped check, one WARNING per pass names the endpoint
// records whose profile is not there, the first ten by name, and an empty store is named at
// every pass.
TEST(Scheduler, EachPassSumsUpMissingProfilesAndAnEmptyStore) {
  const std::string empty =
      "WARNING The check store holds no endpoint records; zelkorctl validate shows what it holds";
  auto warnings = [](test::CaptureSink& sink) {
    std::vector<std::string> out;
    for (auto& m : sink.messages()) {
      if (m.starts_with("WARNING")) out.push_back(m);
    }
    return out;
  };
  Fixture f;
  Scheduler s(scheduler_of(f.state), f.store);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    f.log.sink->clear();
    s.run_cycle();
    EXPECT_EQ(warnings(*f.log.sink), std::vector<std::string>{empty});
  }
  // Profiles alone leave the store without endpoints.
  f.store.set("profile:web", http_profile("web"));
  f.log.sink->clear();
  s.run_cycle();
  EXPECT_EQ(warnings(*f.log.sink), std::vector<std::string>{empty});

  struct Case {
    std::string label;
    std::map<std::string, Value> endpoints;
    std::vector<std::string> warnings;
  };
  auto naming = [](const Value& profile) {
    return Value{{"endpoint", "http://a/"}, {"check_profile", profile}};
  };
  std::map<std::string, Value> many;
  for (int i = 0; i < 12; ++i) many[fmt::format("endpoint:m{:02}", i)] = naming("gone");
  many["endpoint:ok"] = naming("web");
  const std::vector<Case> cases = {
      {"every profile there", {{"endpoint:a", naming("web")}}, {}},
      {"one missing, one not text; disabled and profile-less records are not counted",
       {{"endpoint:a", naming("web")},
        {"endpoint:typo", naming("http-defualt")},
        {"endpoint:number", naming(7)},
        {"endpoint:empty", naming("")},
        {"endpoint:off", {{"check_profile", "nope"}, {"enabled", false}}},
        {"endpoint:bare", {{"endpoint", "http://b/"}}}},
       {"WARNING 3 endpoint records name a missing profile: endpoint:empty (), endpoint:number "
        "(7), endpoint:typo (http-defualt)"}},
      {"a single one, its long name cut short",
       {{"endpoint:long",
         naming(std::string(62, 'p') + "\u00e9\u00e9" + std::string(1 << 20, 'x'))}},
       {"WARNING 1 endpoint record names a missing profile: endpoint:long (" +
        std::string(62, 'p') + "\u00e9...)"}},
      {"at most ten named",
       many,
       {"WARNING 12 endpoint records name a missing profile: endpoint:m00 (gone), endpoint:m01 "
        "(gone), endpoint:m02 (gone), endpoint:m03 (gone), endpoint:m04 (gone), endpoint:m05 "
        "(gone), endpoint:m06 (gone), endpoint:m07 (gone), endpoint:m08 (gone), endpoint:m09 "
        "(gone) and 2 more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& name : f.store.keys("endpoint")) f.store.del(name);
    for (const auto& [name, rec] : c.endpoints) f.store.set(name, rec);
    for (int pass = 0; pass < 2; ++pass) {
      f.log.sink->clear();
      s.run_cycle();
      f.queued_names();
      EXPECT_EQ(warnings(*f.log.sink), c.warnings) << "pass " << pass;
    }
  }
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

// Daemons' main loops on one fake clock, over one check store: each runs its cycle, then queues
// what is due and sleeps until its next due moment or cycle, as zelkord's loop does. The workers
// keep up: every item is taken as soon as it is queued, and noted with the time.
class Loops {
 public:
  struct Check {
    std::string daemon;
    double at;   // seconds since the start
    double due;  // the moment it was due, seconds since the start (its pass, for one of a pass)
  };

  explicit Loops(ScriptedStore& store, std::shared_ptr<FakeClock> clock)
      : store_(store), clock_(std::move(clock)), start_(epoch_seconds(clock_->wall())) {}

  // A daemon that starts now. `plan` is asked at every pass; empty: every endpoint.
  void start(const std::string& id, ScheduleOptions options, PassPlanner plan = {}) {
    auto d = std::make_unique<Daemon>();
    d->id = id;
    d->log = test::capture_logger();
    d->state =
        std::make_unique<RunState>(RunStateOptions{.logger = d->log.logger, .clock = clock_});
    d->state->checks.add_check_handler(std::make_shared<NullHandler>());
    SchedulerParts parts = scheduler_of(*d->state);
    parts.schedule = options;
    d->scheduler = std::make_unique<Scheduler>(parts, store_, std::function<bool()>{}, plan);
    d->scheduler->load_profiles();
    d->wake = clock_->steady();
    daemons_.push_back(std::move(d));
  }
  void stop(const std::string& id) {
    std::erase_if(daemons_, [&](const auto& d) { return d->id == id; });
  }
  // Runs every daemon until `seconds` after the start.
  void run_until(double seconds) {
    const SteadyTime end = steady_after(first_steady(), Seconds(seconds));
    for (;;) {
      auto next = std::min_element(daemons_.begin(), daemons_.end(),
                                   [](const auto& a, const auto& b) { return a->wake < b->wake; });
      if (next == daemons_.end() || (*next)->wake >= end) break;
      if ((*next)->wake > clock_->steady()) clock_->advance((*next)->wake - clock_->steady());
      step(**next);
    }
    if (end > clock_->steady()) clock_->advance(end - clock_->steady());
  }
  // Every check of each endpoint, in order of time.
  std::map<std::string, std::vector<Check>> by_endpoint() const {
    std::map<std::string, std::vector<Check>> out;
    for (const auto& [name, c] : checks_) out[name].push_back(c);
    return out;
  }
  std::vector<double> times(const std::string& name) const {
    std::vector<double> out;
    for (const auto& [n, c] : checks_) {
      if (n == name) out.push_back(c.at);
    }
    return out;
  }
  test::CaptureSink& log(const std::string& id) { return *find(id).log.sink; }
  Scheduler& scheduler(const std::string& id) { return *find(id).scheduler; }
  std::vector<CycleOutcome>& cycles(const std::string& id) { return find(id).cycles; }
  double now() const { return epoch_seconds(clock_->wall()) - start_; }
  // Whether the workers take what is queued (off: items stay in the queue, held back).
  void take_items(bool take) { take_ = take; }

 private:
  struct Daemon {
    std::string id;
    test::CapturedLogger log;
    std::unique_ptr<RunState> state;
    std::unique_ptr<Scheduler> scheduler;
    bool pass_next = true;
    SteadyTime next_pass{};
    SteadyTime wake{};
    std::vector<CycleOutcome> cycles;
  };
  Daemon& find(const std::string& id) {
    for (auto& d : daemons_) {
      if (d->id == id) return *d;
    }
    throw std::runtime_error("no daemon " + id);
  }
  SteadyTime first_steady() {
    if (!origin_)
      origin_ = clock_->steady() - std::chrono::round<SteadyTime::duration>(
                                       Seconds(epoch_seconds(clock_->wall()) - start_));
    return *origin_;
  }
  void step(Daemon& d) {
    if (d.pass_next) {
      d.cycles.push_back(d.scheduler->run_cycle());
      d.next_pass = steady_after(clock_->steady(), d.cycles.back().sleep_time);
      d.pass_next = false;
      drain(d);
    }
    const BetweenPasses b = d.scheduler->queue_due(d.next_pass);
    drain(d);
    if (b.pass_due) {
      d.pass_next = true;
      d.wake = clock_->steady();
    } else {
      d.wake = steady_after(clock_->steady(), b.sleep);
    }
  }
  void drain(Daemon& d) {
    if (!take_) return;
    while (auto item = d.state->work_queue.take(std::chrono::milliseconds(0))) {
      const DueTimes* t = due_times(*item);
      checks_.emplace_back((*item)->name,
                           Check{d.id, now(), t ? epoch_seconds(t->due) - start_ : now()});
    }
  }

  ScriptedStore& store_;
  std::shared_ptr<FakeClock> clock_;
  double start_;
  std::optional<SteadyTime> origin_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::vector<std::pair<std::string, Check>> checks_;
  bool take_ = true;
};

// An interval of `NONE` leaves the key out.
const Value NONE = Value(Value::value_t::discarded);

Value web_profile(const std::string& name, Value interval = NONE) {
  Value p = http_profile(name);
  if (!interval.is_discarded()) p["interval"] = interval;
  return p;
}

Value endpoint_rec(const std::string& profile, Value interval = NONE) {
  Value r = {{"endpoint", "http://x/"}, {"check_profile", profile}};
  if (!interval.is_discarded()) r["interval"] = interval;
  return r;
}

std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> out;
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

// Intervals shorter and longer than the period, from the profile or the endpoint record (whose
// own wins), and endpoints without one at the period, through the main loop on the fake clock.
TEST(Intervals, ShorterAndLongerThanThePeriodAndTheEndpointsOwnWins) {
  Fixture f;
  f.store.clock = nullptr;
  f.store.set("profile:every20", web_profile("every20", 20));
  f.store.set("profile:plain", web_profile("plain"));
  f.store.set("endpoint:profile-20", endpoint_rec("every20"));
  f.store.set("endpoint:own-45", endpoint_rec("every20", 45));
  f.store.set("endpoint:own-10", endpoint_rec("plain", 10));
  f.store.set("endpoint:own-12.5", endpoint_rec("plain", 12.5));
  f.store.set("endpoint:period", endpoint_rec("plain"));
  Loops loops(f.store, f.clock);
  loops.start("d", {.period = Seconds(30), .batch = Seconds(0)});
  loops.run_until(125);
  struct Case {
    const char* name;
    double every;
    std::size_t checks;  // in [0, 125)
  } cases[] = {{"endpoint:profile-20", 20, 7},
               {"endpoint:own-45", 45, 3},
               {"endpoint:own-10", 10, 13},
               {"endpoint:own-12.5", 12.5, 10},
               {"endpoint:period", 30, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = loops.times(c.name);
    EXPECT_EQ(t.size(), c.checks);
    ASSERT_FALSE(t.empty());
    EXPECT_NEAR(t.front(), 0, 0.01);  // the first pass finds it
    for (double g : gaps(t)) EXPECT_NEAR(g, c.every, 0.01);
  }
  // No warning: every value is a good one.
  for (const auto& m : loops.log("d").messages()) EXPECT_FALSE(m.starts_with("WARNING")) << m;
  const auto a = loops.scheduler("d").schedule().find("endpoint:own-45");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->interval, Seconds(45));
}

// A bad interval never stops a pass: the endpoint is checked at the period, with a WARNING once
// per pass naming the record (the endpoint record, or the profile for a profile's).
TEST(Intervals, ABadIntervalIsWarnedAboutOncePerPassAndCheckedAtThePeriod) {
  const std::vector<Value> bad = {"ten", 5,    9.999,   86400.5,         -10,
                                  0,     true, nullptr, Value::object(), Value::array({10})};
  for (const auto& value : bad) {
    SCOPED_TRACE(value.dump());
    Fixture f;
    f.store.clock = nullptr;
    f.store.set("profile:plain", web_profile("plain"));
    f.store.set("profile:badp", web_profile("badp", value));
    f.store.set("endpoint:own", endpoint_rec("plain", value));
    f.store.set("endpoint:p1", endpoint_rec("badp"));
    f.store.set("endpoint:p2", endpoint_rec("badp"));
    f.store.set("endpoint:p-own", endpoint_rec("badp", 10));  // its own good one wins
    Loops loops(f.store, f.clock);
    loops.start("d", {.period = Seconds(30), .batch = Seconds(0)});
    loops.run_until(75);
    const std::string problem =
        "interval " + value.dump() + " is not a number of seconds from 10 to 86400";
    auto& log = loops.log("d");
    EXPECT_EQ(log.count("WARNING Endpoint record endpoint:own: " + problem +
                        "; it is checked every 30 seconds (the period)"),
              3u);
    EXPECT_EQ(log.count("WARNING Check profile badp: " + problem +
                        "; its endpoints are checked every 30 seconds (the period)"),
              3u);
    for (const char* name : {"endpoint:own", "endpoint:p1", "endpoint:p2"}) {
      SCOPED_TRACE(name);
      const auto t = loops.times(name);
      ASSERT_EQ(t.size(), 3u);
      for (double g : gaps(t)) EXPECT_NEAR(g, 30, 0.01);
    }
    EXPECT_EQ(loops.times("endpoint:p-own").size(), 8u);
  }
}

// What changes in the check store between passes takes effect at the next pass: until then the
// schedule of the last pass holds.
TEST(Intervals, NewChangedDisabledAndVanishedRecordsTakeEffectAtTheNextPass) {
  Fixture f;
  f.store.clock = nullptr;
  f.store.set("profile:plain", web_profile("plain"));
  f.store.set("endpoint:changed", endpoint_rec("plain", 10));
  f.store.set("endpoint:disabled", endpoint_rec("plain", 10));
  f.store.set("endpoint:vanished", endpoint_rec("plain", 10));
  Loops loops(f.store, f.clock);
  loops.start("d", {.period = Seconds(30), .batch = Seconds(0)});
  loops.run_until(35);
  // Between the passes at 30 and 60.
  f.store.set("endpoint:new", endpoint_rec("plain", 10));
  Value changed = endpoint_rec("plain", 25);
  changed["endpoint"] = "http://changed/";
  f.store.set("endpoint:changed", changed);
  Value off = endpoint_rec("plain", 10);
  off["enabled"] = false;
  f.store.set("endpoint:disabled", off);
  f.store.del("endpoint:vanished");
  loops.run_until(100);
  EXPECT_EQ(loops.times("endpoint:new"), (std::vector<double>{60, 70, 80, 90}));
  EXPECT_EQ(loops.times("endpoint:disabled"), (std::vector<double>{0, 10, 20, 30, 40, 50}));
  EXPECT_EQ(loops.times("endpoint:vanished"), (std::vector<double>{0, 10, 20, 30, 40, 50}));
  // Every 10 s until the pass at 60 (its moment at 60 is that pass's), then every 25 s from the
  // last moment on; the items carry the record of the pass that queued them.
  EXPECT_EQ(loops.times("endpoint:changed"), (std::vector<double>{0, 10, 20, 30, 40, 50, 75}));
  const auto s = loops.scheduler("d").schedule().find("endpoint:changed");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->interval, Seconds(25));
  EXPECT_FALSE(loops.scheduler("d").schedule().find("endpoint:vanished"));
  EXPECT_EQ(loops.scheduler("d").schedule().size(), 2u);
  EXPECT_EQ(loops.cycles("d").back().scheduled, 2u);
}

// An endpoint whose item is still queued is not queued again between passes either: each pass
// logs one WARNING counting the endpoints held back since the last one.
TEST(Intervals, AnEndpointHeldBackBetweenPassesIsCountedAtThePass) {
  Fixture f;
  f.store.clock = nullptr;
  f.store.set("profile:plain", web_profile("plain"));
  f.store.set("endpoint:a", endpoint_rec("plain", 10));
  f.store.set("endpoint:b", endpoint_rec("plain", 10));
  Loops loops(f.store, f.clock);
  loops.take_items(false);  // the workers are stuck: the first items stay queued
  loops.start("d", {.period = Seconds(30), .batch = Seconds(0)});
  loops.run_until(65);
  const std::string line =
      "WARNING 2 endpoints still waiting from the last cycle were not queued "
      "again";
  EXPECT_EQ(loops.log("d").count(line), 2u);  // at the passes at 30 and 60
  auto& cycles = loops.cycles("d");
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_EQ(cycles[0].queued, 2u);
  EXPECT_EQ(cycles[0].held_back, 0u);
  EXPECT_EQ(cycles[1].queued, 0u);
  EXPECT_EQ(cycles[1].held_back, 2u);
  EXPECT_EQ(cycles[2].held_back, 2u);
}

// With the spread, every endpoint is checked when the time of day modulo its interval is its
// offset: its first check within one interval of the start, then every interval.
TEST(Intervals, SpreadChecksEachEndpointAtItsOffsets) {
  Fixture f;
  f.store.clock = nullptr;
  f.store.set("profile:plain", web_profile("plain"));
  for (int i = 0; i < 50; ++i) {
    f.store.set("endpoint:h" + std::to_string(i), endpoint_rec("plain", i % 2 ? Value(20) : NONE));
  }
  f.clock->set_wall(1'700'000'003.5);
  Loops loops(f.store, f.clock);
  loops.start("d", {.period = Seconds(30), .spread = true, .batch = Seconds(0)});
  loops.run_until(95);
  std::set<double> seconds;
  for (const auto& [name, checks] : loops.by_endpoint()) {
    SCOPED_TRACE(name);
    const int i = std::stoi(name.substr(std::string("endpoint:h").size()));
    const std::int64_t every = i % 2 ? 20'000 : 30'000;
    const std::int64_t offset = spread_offset_ms(name, every);
    ASSERT_FALSE(checks.empty());
    EXPECT_LT(checks.front().due, every / 1000.0);
    for (std::size_t k = 0; k < checks.size(); ++k) {
      const auto due_ms =
          static_cast<std::int64_t>(std::llround((checks[k].due + 1'700'000'003.5) * 1000));
      EXPECT_EQ(due_ms % every, offset);
      EXPECT_NEAR(checks[k].at, checks[k].due, 0.01);  // queued at its moment
      if (k > 0) {
        EXPECT_NEAR(checks[k].due - checks[k - 1].due, every / 1000.0, 1e-6);
      }
      seconds.insert(std::floor(checks[k].at));
    }
  }
  EXPECT_GT(seconds.size(), 40u);  // spread over the seconds, not all at the passes
}

// Between passes the loop wakes at most once per batch and queues what came due meanwhile
// together: each check at most a batch after its moment, in far fewer wakes than checks.
TEST(Intervals, ChecksDueBetweenWakesAreQueuedTogetherWithinABatch) {
  Fixture f;
  f.store.clock = nullptr;
  f.store.set("profile:every10", web_profile("every10", 10));
  for (int i = 0; i < 2000; ++i) {
    f.store.set("endpoint:h" + std::to_string(i), endpoint_rec("every10"));
  }
  Loops loops(f.store, f.clock);
  loops.start("d", {.period = Seconds(60), .spread = true, .batch = Seconds(0.1)});
  loops.run_until(40);
  std::set<double> wakes;
  std::size_t checks = 0;
  for (const auto& [name, list] : loops.by_endpoint()) {
    SCOPED_TRACE(name);
    EXPECT_GE(list.size(), 3u);
    for (const auto& c : list) {
      ++checks;
      wakes.insert(c.at);
      EXPECT_GE(c.at, c.due - 1e-6);
      EXPECT_LE(c.at, c.due + 0.1 + 0.002);
    }
  }
  EXPECT_GE(checks, 7000u);
  EXPECT_LE(wakes.size(), 40 / 0.1 + 5);
}

// Every check of an endpoint by any member is due at least one interval after the one before,
// and queued at most a batch after its moment.
void expect_no_check_within_an_interval(const Loops& loops, double interval, double batch,
                                        double from, double until, double max_gap) {
  for (const auto& [name, checks] : loops.by_endpoint()) {
    SCOPED_TRACE(name);
    for (std::size_t k = 1; k < checks.size(); ++k) {
      EXPECT_GE(checks[k].due - checks[k - 1].due, interval - 0.001)
          << checks[k - 1].daemon << " due at " << checks[k - 1].due << ", " << checks[k].daemon
          << " due at " << checks[k].due;
      EXPECT_GE(checks[k].at - checks[k - 1].at, interval - batch - 0.01)
          << checks[k - 1].daemon << " at " << checks[k - 1].at << ", " << checks[k].daemon
          << " at " << checks[k].at;
      EXPECT_LE(checks[k].at - checks[k - 1].at, max_gap) << checks[k].daemon << checks[k].at;
    }
    EXPECT_GT(checks.back().at, until - max_gap) << "no longer checked";
    EXPECT_LT(checks.front().at, from + max_gap);
  }
}

// Members joining and leaving a group between passes: no endpoint is checked twice within one
// interval, and none is left unchecked for longer than a period, the join margin and two
// intervals. The members' passes are not aligned.
TEST(GroupSchedule, MembersJoiningAndLeavingBetweenPassesCheckNoEndpointTwiceInAnInterval) {
  struct Case {
    const char* name;
    bool spread;
    Value interval;  // the profile's; NONE: the period
    double batch = 0;
  };
  const Case cases[] = {{"own interval", false, 10},
                        {"own interval, spread", true, 10},
                        {"the period, spread", true, NONE},
                        {"longer than the period", false, 45},
                        {"own interval, spread, in batches", true, 10, 0.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store.clock = nullptr;
    f.store.set("profile:g", web_profile("g", c.interval));
    for (int i = 0; i < 60; ++i) f.store.set("endpoint:e" + std::to_string(i), endpoint_rec("g"));
    const double interval = c.interval.is_discarded() ? 30 : c.interval.get<double>();
    auto members = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a"});
    auto plan = [members](std::string self) {
      return [members, self] { return owned_names(*members, self); };
    };
    const ScheduleOptions options{
        .period = Seconds(30), .spread = c.spread, .batch = Seconds(c.batch)};
    Loops loops(f.store, f.clock);
    loops.start("a", options, plan("a"));
    loops.run_until(7.25);
    *members = {"a", "b"};  // b joins; a learns of it at its next pass
    loops.start("b", options, plan("b"));
    loops.run_until(140.5);
    // b leaves between passes (its lease deleted at once); a takes its share at its next pass.
    *members = {"a"};
    loops.stop("b");
    loops.run_until(300);
    expect_no_check_within_an_interval(loops, interval, c.batch, 0, 300,
                                       30 + 10 + 2 * interval + 30);
    std::map<std::string, std::size_t> by_b;
    for (const auto& [name, checks] : loops.by_endpoint()) {
      for (const auto& k : checks) by_b[name] += k.daemon == "b";
    }
    std::size_t b_had = 0;
    for (const auto& [name, n] : by_b) b_had += n > 0;
    EXPECT_GT(b_had, 15u);  // b had a share, and a took it back
    EXPECT_LT(b_had, 45u);
  }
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
