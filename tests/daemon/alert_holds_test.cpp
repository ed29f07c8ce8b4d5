// The holds of alert events on the fake clock, over the in-memory store as a worker's state
// store: maintenance windows across midnight and days, in UTC and in local time; a silence that
// holds, then releases one event or none; dependencies, their chains and their loops; and with
// nothing configured, every change goes out and nothing more is stored.

#include "daemon/alert_holds.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "common/errors.h"
#include "store/store_dictionary.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"

namespace zelkor {
namespace {

constexpr double FRI_2027_01_01 = 1798761600;  // Friday, 2027-01-01 00:00 UTC
constexpr double HOUR = 3600;
constexpr double DAY = 24 * HOUR;

MaintenanceWindow window_of(const std::string& json) {
  auto parsed = parse_maintenance(Value::parse(json));
  const auto* windows = std::get_if<std::vector<MaintenanceWindow>>(&parsed);
  EXPECT_TRUE(windows && windows->size() == 1) << json;
  return windows && !windows->empty() ? windows->front() : MaintenanceWindow{};
}

TEST(MaintenanceWindow, OpeningsAcrossMidnightAndDays) {
  struct Case {
    std::string label;
    double at;                  // hours after Friday 00:00 UTC
    std::optional<double> end;  // hours after it, when inside
  };
  // Fridays and Sundays, 22:00 to 02:00 the next morning.
  const MaintenanceWindow w =
      window_of(R"([{"days": ["fri", "sun"], "from": "22:00", "to": "02:00", "zone": "UTC"}])");
  EXPECT_EQ(w.text(), "fri,sun 22:00-02:00 UTC");
  const std::vector<Case> cases = {
      {"Friday before it", 21.99, std::nullopt},
      {"Friday at its start", 22, 26},
      {"Friday before midnight", 23.5, 26},
      {"Saturday after midnight", 25, 26},
      {"Saturday at its end", 26, std::nullopt},
      {"Saturday evening: not one of its days", 46, std::nullopt},
      {"Sunday night", 70, 74},
      {"Monday morning, from Sunday", 73.9, 74},
      {"Thursday night", 6 * 24 + 23, std::nullopt},
      {"the next Friday", 7 * 24 + 22.5, 7 * 24 + 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto end = window_end(w, wall_at(FRI_2027_01_01 + c.at * HOUR));
    ASSERT_EQ(end.has_value(), c.end.has_value());
    if (end) {
      EXPECT_EQ(epoch_seconds(*end), FRI_2027_01_01 + *c.end * HOUR);
    }
  }
  // From equal to to: the whole day, every day.
  const MaintenanceWindow day = window_of(R"([{"from": "06:00", "to": "06:00", "zone": "UTC"}])");
  EXPECT_EQ(epoch_seconds(*window_end(day, wall_at(FRI_2027_01_01 + 5 * HOUR))),
            FRI_2027_01_01 + 6 * HOUR);
  EXPECT_EQ(epoch_seconds(*window_end(day, wall_at(FRI_2027_01_01 + 7 * HOUR))),
            FRI_2027_01_01 + 30 * HOUR);
}

// Local time is the daemon's own zone: two hours east of UTC here, so that a window of 01:00 to
// 03:00 local is 23:00 to 01:00 UTC, across the UTC midnight and into the next UTC day.
TEST(MaintenanceWindow, LocalTimeIsTheDaemonsZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XST-2", 1);
  ::tzset();
  const MaintenanceWindow w = window_of(R"([{"days": ["sat"], "from": "01:00", "to": "03:00"}])");
  // Friday 23:30 UTC is Saturday 01:30 local.
  auto end = window_end(w, wall_at(FRI_2027_01_01 + 23.5 * HOUR));
  ASSERT_TRUE(end);
  EXPECT_EQ(epoch_seconds(*end), FRI_2027_01_01 + 25 * HOUR);
  EXPECT_FALSE(window_end(w, wall_at(FRI_2027_01_01 + 22.5 * HOUR)));  // Friday 00:30 local
  EXPECT_FALSE(window_end(w, wall_at(FRI_2027_01_01 + 25 * HOUR)));    // Saturday 03:00 local
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// A worker's part: its state tracker and store, the holds and the fake clock.
struct Bench {
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(FRI_2027_01_01);
  test::CapturedLogger log = test::capture_logger(spdlog::level::info);
  std::shared_ptr<DictionaryStore> store = std::make_shared<DictionaryStore>();
  StateTracker tracker{{.state_backend = store, .clock = clock}};
  AlertHolds holds{log.logger, clock};

  // One result of the endpoint: true when its alert goes out now.
  bool result(const std::string& name, int rc, Value request = Value::object()) {
    request["endpoint"] = "http://127.0.0.1:1/" + name;
    auto item = std::make_shared<WorkItem>(WorkItem{name, std::make_shared<Value>(request)});
    CheckResult r = make_check_result(rc, "text " + std::to_string(rc), request,
                                      std::make_unique<test::RecordProbe>(Value::object()));
    const Observation seen = tracker.observe(name, Value(rc), r.to_value());
    return holds.decide(*store, *item, r, seen, tracker.previous_state());
  }
  void at(double hours) { clock->set_wall(FRI_2027_01_01 + hours * HOUR); }
  bool held(const std::string& rest) { return store->exists("held:" + rest) != 0; }
  std::vector<std::string> infos() {
    std::vector<std::string> out;
    for (const auto& m : log.sink->messages()) {
      if (m.starts_with("INFO Alert") || m.starts_with("INFO Silence") ||
          m.starts_with("WARNING")) {
        out.push_back(m);
      }
    }
    return out;
  }
};

TEST(AlertHolds, MaintenanceWindowHoldsThenReleasesOnTheFakeClock) {
  Bench b;
  const Value req = {{"maintenance", Value::parse(R"([{"from": "23:00", "to": "01:00",
                                                       "zone": "UTC"}])")}};
  struct Step {
    double at;  // hours after Friday 00:00 UTC
    int rc;
    bool alert;
    bool held;
  };
  const std::vector<Step> steps = {
      {22.5, 0, true, false},   // first sight, before the window
      {23.2, 2, false, true},   // failed inside it: held
      {24.5, 2, false, true},   // past midnight, Saturday: still inside
      {25.1, 2, true, false},   // the window is over: one event, the status differs
      {25.2, 2, false, false},  // and only one
      {47.5, 0, false, true},   // Saturday night: recovered inside the window
      {48.5, 2, false, true},   // and failed again, still inside
      {49.0, 2, false, false},  // released without an event: 2 was the status last sent
      {49.5, 0, true, false},   // outside, a change goes out at once
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    b.at(s.at);
    EXPECT_EQ(b.result("endpoint:db", s.rc, req), s.alert);
    EXPECT_EQ(b.held("db"), s.held);
  }
  EXPECT_EQ(b.infos(), (std::vector<std::string>{
                           "INFO Alert held by maintenance window: endpoint:db rc=2 (text 2)",
                           "INFO Alert released: endpoint:db rc=2 (text 2)",
                           "INFO Alert held by maintenance window: endpoint:db rc=0 (text 0)",
                           "INFO Alert held by maintenance window: endpoint:db rc=2 (text 2)",
                       }));
}

TEST(AlertHolds, SilenceHoldsByNameOrUrlAndReleasesOnlyWhatDiffers) {
  Bench b;
  b.at(10);
  EXPECT_TRUE(b.result("endpoint:shop-1", 0));
  EXPECT_TRUE(b.result("endpoint:shop-2", 0));
  EXPECT_TRUE(b.result("endpoint:pay", 0));
  EXPECT_TRUE(b.result("endpoint:other", 0));
  Silence s{.id = "abc123",
            .names = {"shop-*"},
            .urls = {"http://127.0.0.1:1/endpoint:pay"},
            .starts = FRI_2027_01_01 + 10 * HOUR,
            .ends = FRI_2027_01_01 + 12 * HOUR,
            .reason = "deploy"};
  DictionaryStore silences;
  silences.set("silence:abc123", silence_value(s));
  b.holds.refresh(silences);
  EXPECT_EQ(b.holds.silences_active(), 1u);

  b.at(11);
  EXPECT_FALSE(b.result("endpoint:shop-1", 2));
  EXPECT_FALSE(b.result("endpoint:shop-2", 2));
  EXPECT_FALSE(b.result("endpoint:pay", 1));
  EXPECT_TRUE(b.result("endpoint:other", 2));  // matched by nothing
  const auto note = b.holds.notes("endpoint:shop-1");
  ASSERT_TRUE(note.held);
  EXPECT_EQ(note.held->by, "silence");
  EXPECT_EQ(note.held->reason, "abc123: deploy");
  EXPECT_EQ(note.held->until, s.ends);
  EXPECT_FALSE(b.holds.notes("endpoint:other").held);
  // The state records go on.
  EXPECT_EQ(b.tracker.current_state("endpoint:shop-1"), 2);
  // shop-2 recovers while silenced.
  EXPECT_FALSE(b.result("endpoint:shop-2", 0));

  b.at(12.5);  // the silence is over: the next results release
  EXPECT_TRUE(b.result("endpoint:shop-1", 2));
  EXPECT_FALSE(b.result("endpoint:shop-2", 0));
  EXPECT_TRUE(b.result("endpoint:pay", 1));
  EXPECT_FALSE(b.result("endpoint:shop-1", 2));
  EXPECT_FALSE(b.held("shop-1") || b.held("shop-2") || b.held("pay"));
  EXPECT_FALSE(b.holds.notes("endpoint:shop-1").held);
  EXPECT_EQ(b.infos(), (std::vector<std::string>{
                           "INFO Silence abc123 in force until 2027-01-01 12:00:00 UTC: deploy",
                           "INFO Alert held by silence abc123: endpoint:shop-1 rc=2 (text 2)",
                           "INFO Alert held by silence abc123: endpoint:shop-2 rc=2 (text 2)",
                           "INFO Alert held by silence abc123: endpoint:pay rc=1 (text 1)",
                           "INFO Alert held by silence abc123: endpoint:shop-2 rc=0 (text 0)",
                           "INFO Alert released: endpoint:shop-1 rc=2 (text 2)",
                           "INFO Alert released: endpoint:pay rc=1 (text 1)",
                       }));
}

// Another daemon (a restart, or the next member of the group) releases what this one held: the
// status last sent lives in the store, not in the daemon.
TEST(AlertHolds, AnotherDaemonReleasesWhatThisOneHeld) {
  Bench b;
  const Value req = {{"maintenance", Value::parse(R"([{"from": "00:00", "to": "01:00",
                                                       "zone": "UTC"}])")}};
  b.at(-1);
  EXPECT_TRUE(b.result("endpoint:a", 0, req));
  EXPECT_TRUE(b.result("endpoint:b", 0, req));
  b.at(0.5);
  EXPECT_FALSE(b.result("endpoint:a", 2, req));
  EXPECT_FALSE(b.result("endpoint:b", 2, req));

  // The next daemon: same store, nothing in memory; it reads the held names at its start.
  test::CapturedLogger log = test::capture_logger(spdlog::level::info);
  AlertHolds next(log.logger, b.clock);
  next.refresh(*b.store);
  StateTracker tracker({.state_backend = b.store, .clock = b.clock});
  auto result = [&](const std::string& name, int rc) {
    Value request = req;
    request["endpoint"] = "http://127.0.0.1:1/" + name;
    WorkItem item{name, std::make_shared<Value>(request)};
    CheckResult r =
        make_check_result(rc, "t", request, std::make_unique<test::RecordProbe>(Value::object()));
    const Observation seen = tracker.observe(name, Value(rc), r.to_value());
    return next.decide(*b.store, item, r, seen, tracker.previous_state());
  };
  EXPECT_FALSE(result("endpoint:b", 0));  // recovered, still inside: held, 0 still last sent
  b.at(1.5);
  EXPECT_TRUE(result("endpoint:a", 2));
  EXPECT_FALSE(result("endpoint:b", 0));
  EXPECT_FALSE(b.held("a") || b.held("b"));
}

TEST(AlertHolds, DependenciesChainsAndLoops) {
  Bench b;
  auto on = [](const char* parent) { return Value{{"depends_on", parent}}; };
  b.at(1);
  EXPECT_TRUE(b.result("endpoint:router", 0));
  EXPECT_TRUE(b.result("endpoint:lb", 0, on("router")));
  EXPECT_TRUE(b.result("endpoint:web", 0, on("endpoint:lb")));
  // The router fails: its own alert goes; the load balancer's and the web's are held.
  EXPECT_TRUE(b.result("endpoint:router", 2));
  EXPECT_FALSE(b.result("endpoint:lb", 2, on("router")));
  EXPECT_FALSE(b.result("endpoint:web", 2, on("endpoint:lb")));
  const auto note = b.holds.notes("endpoint:web");
  ASSERT_TRUE(note.held);
  EXPECT_EQ(note.held->by, "dependency");
  EXPECT_EQ(note.held->reason, "endpoint:lb");
  EXPECT_FALSE(note.held->until);
  // The web recovers behind the failed chain: nothing to send; the router recovers.
  EXPECT_FALSE(b.result("endpoint:web", 0, on("endpoint:lb")));
  EXPECT_TRUE(b.result("endpoint:router", 0));
  // The load balancer is still down, so the web stays held by it; the lb itself is released.
  EXPECT_TRUE(b.result("endpoint:lb", 2, on("router")));
  EXPECT_FALSE(b.result("endpoint:web", 0, on("endpoint:lb")));

  // A loop holds nothing: both alert, and it is named once per cycle.
  EXPECT_TRUE(b.result("endpoint:x", 0, on("endpoint:y")));
  EXPECT_TRUE(b.result("endpoint:y", 0, on("endpoint:x")));
  EXPECT_TRUE(b.result("endpoint:x", 2, on("endpoint:y")));
  EXPECT_TRUE(b.result("endpoint:y", 2, on("endpoint:x")));
  EXPECT_TRUE(b.result("endpoint:x", 0, on("endpoint:y")));
  b.holds.new_cycle();
  EXPECT_TRUE(b.result("endpoint:x", 2, on("endpoint:y")));
  EXPECT_EQ(b.infos(),
            (std::vector<std::string>{
                "INFO Alert held: endpoint:lb depends on endpoint:router, which is CRITICAL",
                "INFO Alert held: endpoint:web depends on endpoint:lb, which is CRITICAL",
                "INFO Alert held: endpoint:web depends on endpoint:lb, which is CRITICAL",
                "INFO Alert released: endpoint:lb rc=2 (text 2)",
                "WARNING Dependency loop ignored: endpoint:x -> endpoint:y -> endpoint:x",
                "WARNING Dependency loop ignored: endpoint:x -> endpoint:y -> endpoint:x",
            }));
}

// A failed read of the silences is one WARNING until a read succeeds again; the silences read
// before stay in force meanwhile.
TEST(AlertHolds, AFailedReadKeepsTheSilencesLastRead) {
  Bench b;
  b.at(10);
  EXPECT_TRUE(b.result("endpoint:a", 0));
  DictionaryStore silences;
  silences.set("silence:s1", silence_value({.id = "s1",
                                            .names = {"endpoint:a"},
                                            .starts = FRI_2027_01_01 + 9 * HOUR,
                                            .ends = FRI_2027_01_01 + 12 * HOUR,
                                            .reason = "r"}));
  b.holds.refresh(silences);
  struct Failing final : DictionaryStore {
    std::vector<std::string> keys(std::string_view) override {
      throw RedisConnectionError("Connection refused");
    }
  } failing;
  b.holds.refresh(failing);
  b.holds.refresh(failing);
  EXPECT_FALSE(b.result("endpoint:a", 2));  // still silenced
  b.holds.refresh(silences);
  EXPECT_EQ(b.infos(),
            (std::vector<std::string>{
                "INFO Silence s1 in force until 2027-01-01 12:00:00 UTC: r",
                "WARNING Silences not read: Connection refused; the silences last read stay in "
                "force",
                "INFO Alert held by silence s1: endpoint:a rc=2 (text 2)",
                "INFO Silences read again",
            }));
}

// The state store failing just when a change is to be held: the alert goes out instead.
TEST(AlertHolds, AHoldTheStoreCannotKeepLetsTheAlertGo) {
  Bench b;
  b.at(10);
  const Value req = {{"endpoint", "http://127.0.0.1:1/a"},
                     {"maintenance", Value::parse(R"([{"from": "09:00", "to": "11:00",
                                                       "zone": "UTC"}])")}};
  struct Failing final : DictionaryStore {
    bool set_new(std::string_view, const Value&) override {
      throw RedisConnectionError("Connection reset by peer");
    }
    std::optional<Value> get(std::string_view) override {
      throw RedisConnectionError("Connection reset by peer");
    }
  } failing;
  WorkItem item{"endpoint:a", std::make_shared<Value>(req)};
  CheckResult r =
      make_check_result(2, "down", req, std::make_unique<test::RecordProbe>(Value::object()));
  EXPECT_TRUE(b.holds.decide(failing, item, r, Observation::changed, Value(0)));
  EXPECT_EQ(b.infos(), std::vector<std::string>{
                           "WARNING Alert hold of endpoint:a not decided (Connection reset by "
                           "peer): its alert goes out as without a hold"});
}

TEST(AlertHolds, WithNothingConfiguredEveryChangeGoesOutAndNothingMoreIsStored) {
  Bench b;
  for (int rc : {0, 0, 2, 2, 1, 0}) {
    SCOPED_TRACE(rc);
    const Value before =
        b.store->exists("endpoint:a") ? b.tracker.current_state("endpoint:a") : Value();
    EXPECT_EQ(b.result("endpoint:a", rc), before != Value(rc));
  }
  EXPECT_EQ(b.store->keys("held"), std::vector<std::string>{});
  EXPECT_TRUE(b.infos().empty());
  EXPECT_FALSE(b.holds.notes("endpoint:a").held);
}

}  // namespace
}  // namespace zelkor
