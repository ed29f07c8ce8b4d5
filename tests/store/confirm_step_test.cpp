// Confirmed changes of state: the decision of one observation on its own, and the tracker's
// confirmed observation over the in-memory store and a real redis-server, where the count is a
// record of its own that expires and that a new tracker (a restarted daemon) goes on counting.

#include "store/confirm_step.h"

#include <gtest/gtest.h>

#include "store/statetracker.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/fake_clock.h"
#include "support/redis_server.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

TEST(ConfirmStep, TakesANewStateOnlyAfterConsecutiveObservations) {
  using P = std::optional<PendingState>;
  struct Case {
    const char* name;
    std::optional<int> stored;  // none: no record yet
    int observed;
    P before;
    int confirm;
    bool take;
    P after;
  };
  const std::vector<Case> cases = {
      {"first sight is taken at once", std::nullopt, 2, std::nullopt, 3, true, std::nullopt},
      {"the stored state", 0, 0, std::nullopt, 3, true, std::nullopt},
      {"the stored state clears a count", 0, 0, PendingState{2, 2, 3}, 3, true, std::nullopt},
      {"a new state starts the count", 0, 2, std::nullopt, 3, false, PendingState{2, 1, 3}},
      {"the same new state counts on", 0, 2, PendingState{2, 1, 3}, 3, false,
       PendingState{2, 2, 3}},
      {"the last of the count takes it", 0, 2, PendingState{2, 2, 3}, 3, true, std::nullopt},
      {"yet another state starts again", 0, 1, PendingState{2, 2, 3}, 3, false,
       PendingState{1, 1, 3}},
      {"confirm 1 takes every change", 0, 2, std::nullopt, 1, true, std::nullopt},
      {"a count made under a larger confirm", 0, 2, PendingState{2, 4, 5}, 3, true, std::nullopt},
      {"a count made under a smaller confirm", 0, 2, PendingState{2, 1, 2}, 4, false,
       PendingState{2, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value stored = c.stored ? Value(*c.stored) : Value();
    const ConfirmStep got =
        confirm_step(c.stored ? &stored : nullptr, Value(c.observed), c.before, c.confirm);
    EXPECT_EQ(got.take, c.take);
    EXPECT_EQ(got.pending, c.after);
  }
}

TEST(ConfirmStep, PendingNamesAndRecords) {
  EXPECT_EQ(pending_name("endpoint:web"), "pending:web");
  EXPECT_EQ(pending_name("endpoint:shop:eu-1"), "pending:shop:eu-1");
  EXPECT_EQ(pending_name("web"), "pending:web");
  const PendingState p{2, 1, 3};
  EXPECT_EQ(pending_record(p).dump(), R"({"state":2,"seen":1,"of":3})");
  EXPECT_EQ(read_pending(pending_record(p)), p);
  for (const char* bad :
       {R"([1])", R"({"state":2,"seen":1})", R"({"state":2,"seen":"1","of":3})",
        R"({"state":2,"seen":0,"of":3})", R"({"state":2,"seen":1.5,"of":3})", R"("x")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_pending(Value::parse(bad)));
  }
}

// Parameter: over a real redis-server (true) or the in-memory store.
class ObserveConfirmed : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      redis_ = std::make_unique<test::RedisServer>();
      open_ = [port = redis_->port()]() -> std::shared_ptr<Store> {
        return std::make_shared<RedisStore>(RedisStoreOptions{.port = port, .prefix = "st"});
      };
    } else {
      auto shared = std::make_shared<DictionaryStore>();
      open_ = [shared]() -> std::shared_ptr<Store> { return shared; };
    }
  }
  StateTracker tracker() { return StateTracker({.state_backend = open_(), .clock = clock_}); }

  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  std::unique_ptr<test::RedisServer> redis_;
  std::function<std::shared_ptr<Store>()> open_;
};

// ok, fail, ok, fail, fail, fail under confirm 3: the first sight and the sixth result change
// the record, every other leaves its state (and data) alone but touches it; the count is kept
// by a new tracker in the middle, as by a restarted daemon.
TEST_P(ObserveConfirmed, AFlappingEndpointChangesOnceAtTheSixthResult) {
  struct Step {
    int rc;
    Observation seen;
    int stored;
    std::optional<int> seen_times;  // the count pending afterwards
  };
  const std::vector<Step> steps = {
      {0, Observation::first_sight, 0, std::nullopt},
      {2, Observation::unchanged, 0, 1},
      {0, Observation::unchanged, 0, std::nullopt},
      {2, Observation::unchanged, 0, 1},
      {2, Observation::unchanged, 0, 2},
      {2, Observation::changed, 2, std::nullopt},
  };
  const Confirmation rule{.confirm = 3, .keep = 90s};
  auto store = open_();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto& s = steps[i];
    clock_->advance(10s);
    StateTracker t = tracker();  // a new one each time: nothing is kept in the tracker
    double since = 0;
    const auto got = t.observe_confirmed(
        "endpoint:web", Value(s.rc),
        [&] {
          return Value{{"rc", s.rc}, {"step", i + 1}};
        },
        rule, &since);
    EXPECT_EQ(got.seen, s.seen);
    EXPECT_EQ(got.state, s.stored);
    auto rec = store->get("endpoint:web");
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["state"], s.stored);
    EXPECT_EQ((*rec)["last_touched"], epoch_seconds(clock_->wall()));
    // The data is that of the result that set the state.
    EXPECT_EQ((*rec)["data"]["step"], s.seen == Observation::unchanged ? (i < 5 ? 1 : 6) : i + 1);
    EXPECT_EQ(since, (*rec)["last_change"].get<double>());
    std::optional<Value> pending;
    try {
      pending = store->get("pending:web");
    } catch (const MissingEntry&) {
    }
    if (s.seen_times) {
      ASSERT_TRUE(got.pending);
      EXPECT_EQ(*got.pending, (PendingState{s.rc, *s.seen_times, 3}));
      ASSERT_TRUE(pending);
      EXPECT_EQ(read_pending(*pending), got.pending);
      if (redis_) {
        const auto ttl = redis_->command({"PTTL", "st:pending:web"}).integer;
        EXPECT_GT(ttl, 80'000);
        EXPECT_LE(ttl, 90'000);
      }
    } else {
      EXPECT_FALSE(got.pending);
      EXPECT_FALSE(pending);
    }
  }
}

// Without a pending count, the observation costs the calls of observe and one read more.
TEST_P(ObserveConfirmed, UnchangedWithoutACountWritesNothingBeyondTheRecord) {
  StateTracker t = tracker();
  const Confirmation rule{.confirm = 3, .keep = 30s};
  t.observe_confirmed(
      "endpoint:a", Value(0), [] { return Value(); }, rule);
  const auto got = t.observe_confirmed(
      "endpoint:a", Value(0), [] { return Value(); }, rule);
  EXPECT_EQ(got.seen, Observation::unchanged);
  EXPECT_FALSE(got.pending);
  if (redis_) {
    EXPECT_EQ(redis_->command({"EXISTS", "st:pending:a"}).integer, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ObserveConfirmed, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Dictionary"; });

// A count that cannot be read is none: the check goes on and the count starts again. (Only the
// Redis store holds bytes that do not decode.)
TEST(ObserveConfirmedRedis, AnUnreadableCountStartsAgain) {
  test::RedisServer redis;
  StateTracker t({.state_backend = std::make_shared<RedisStore>(
                      RedisStoreOptions{.port = redis.port(), .prefix = "st"})});
  const Confirmation rule{.confirm = 3, .keep = 30s};
  t.observe_confirmed(
      "endpoint:a", Value(0), [] { return Value(); }, rule);
  for (const char* bytes : {"\xc1", "[1,2]"}) {
    SCOPED_TRACE(bytes);
    redis.raw_set("st:pending:a", bytes);
    const auto got = t.observe_confirmed(
        "endpoint:a", Value(2), [] { return Value(); }, rule);
    ASSERT_TRUE(got.pending);
    EXPECT_EQ(got.pending->seen, 1);
  }
  redis.raw_set("st:pending:a", "\xc1");
  const auto back = t.observe_confirmed(
      "endpoint:a", Value(0), [] { return Value(); }, rule);
  EXPECT_FALSE(back.pending);
  EXPECT_EQ(redis.command({"EXISTS", "st:pending:a"}).integer, 0);
}

}  // namespace
}  // namespace zelkor
