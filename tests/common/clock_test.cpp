#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace zelkor {
namespace {

// Tests move one fake clock from several threads (a worker and the test body, say): every move
// counts, and a reader on yet another thread never sees time go back.
TEST(FakeClock, MovesFromSeveralThreadsAllCount) {
  constexpr int MOVERS = 4;
  constexpr int MOVES = 100'000;
  test::FakeClock clock(1000.0);
  std::atomic<bool> moving{true};
  std::atomic<bool> went_back{false};
  std::thread reader([&] {
    SteadyTime last = clock.steady();
    while (moving.load()) {
      const SteadyTime now = clock.steady();
      if (now < last) went_back = true;
      last = now;
    }
  });
  std::atomic<int> ready{0};  // the movers start together, so their moves overlap
  std::vector<std::thread> movers;
  for (int i = 0; i < MOVERS; ++i) {
    movers.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < MOVERS) {
      }
      for (int n = 0; n < MOVES; ++n) clock.advance(Seconds(0.5));
    });
  }
  for (auto& t : movers) t.join();
  moving = false;
  reader.join();
  EXPECT_EQ(clock.steady() - SteadyTime{}, Seconds(MOVERS * MOVES * 0.5));
  EXPECT_EQ(epoch_seconds(clock.wall()), 1000.0 + MOVERS * MOVES * 0.5);
  EXPECT_FALSE(went_back.load());
}

}  // namespace
}  // namespace zelkor
