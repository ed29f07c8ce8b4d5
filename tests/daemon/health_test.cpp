// The health verdict on a fake clock: the pass freshness, the check store read of the last pass,
// and threads that are stuck on an item, silent, or ended.

#include "daemon/health.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

struct Rig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Health health{{.period = 180s,
                 .pass_grace = 60s,
                 .stuck_after = 100s,
                 .silent_after = 30s,
                 .clock = clock}};
};

std::string reasons(const HealthVerdict& v) {
  std::string out;
  for (const auto& r : v.reasons) out += r + "; ";
  return out;
}

TEST(Health, PassesKeepItHealthyUntilOneIsLate) {
  Rig rig;
  struct Step {
    double advance;
    int passes;  // -1: none finishes, 0: one that could not read the store, 1: one that could
    bool healthy;
    std::string reason;
  };
  const std::vector<Step> steps = {
      {1000, -1, true, ""},  // still in the first pass, however long it takes
      {0, 1, true, ""},
      {239, -1, true, ""},
      {2, -1, false, "no pass finished for 241 seconds"},
      {0, 1, true, ""},
      {180, 0, false, "the last pass could not read the check store"},
      {180, 1, true, ""},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    rig.clock->advance(Seconds(s.advance));
    if (s.passes >= 0) rig.health.pass_finished(s.passes == 1);
    auto v = rig.health.verdict();
    EXPECT_EQ(v.healthy, s.healthy) << reasons(v);
    if (!s.reason.empty()) {
      ASSERT_EQ(v.reasons.size(), 1u) << reasons(v);
      EXPECT_EQ(v.reasons[0], s.reason);
    } else {
      EXPECT_TRUE(v.reasons.empty()) << reasons(v);
    }
  }
  EXPECT_EQ(rig.health.verdict().passes, 4u);
}

TEST(Health, ThreadsStuckSilentOrEnded) {
  Rig rig;
  HealthBeat w1(&rig.health, "worker");
  HealthBeat w2(&rig.health, "worker");
  auto alert = std::make_unique<HealthBeat>(&rig.health, "alert");
  HealthBeat metrics(&rig.health, "metrics");
  EXPECT_TRUE(rig.health.verdict().healthy);

  {
    auto busy = w1.busy();
    rig.clock->advance(20s);
    w2.took();
    alert->took();
    metrics.took();
    auto v = rig.health.verdict();
    EXPECT_TRUE(v.healthy) << reasons(v);
    EXPECT_EQ(v.busy_workers, 1u);
    EXPECT_EQ(rig.health.busy("worker"), 1u);

    rig.clock->advance(25s);  // w1 busy 45 s: fine; nobody else took for 25 s: fine
    EXPECT_TRUE(rig.health.verdict().healthy) << reasons(rig.health.verdict());

    rig.clock->advance(10s);  // the others silent for 35 s
    v = rig.health.verdict();
    EXPECT_FALSE(v.healthy);
    EXPECT_EQ(reasons(v),
              "1 alert thread(s) not taking work for more than 30 seconds; "
              "1 metrics thread(s) not taking work for more than 30 seconds; "
              "1 worker thread(s) not taking work for more than 30 seconds; ");
    w2.took();
    alert->took();
    metrics.took();
    rig.clock->advance(50s);  // w1 on one item for 105 s
    w2.took();
    alert->took();
    metrics.took();
    v = rig.health.verdict();
    EXPECT_EQ(reasons(v), "1 worker thread(s) busy on one item for more than 100 seconds; ");
  }
  // The item ended: healthy again, and nobody busy.
  auto v = rig.health.verdict();
  EXPECT_TRUE(v.healthy) << reasons(v);
  EXPECT_EQ(v.busy_workers, 0u);
  EXPECT_EQ(v.threads, 4u);

  alert.reset();  // the thread body returned
  EXPECT_EQ(reasons(rig.health.verdict()), "1 alert thread(s) ended; ");
}

TEST(Health, ABeatWithoutHealthDoesNothing) {
  HealthBeat beat(nullptr, "worker");
  beat.took();
  auto busy = beat.busy();
  SUCCEED();
}

}  // namespace
}  // namespace zelkor
