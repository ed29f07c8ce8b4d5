#include "daemon/blocking_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace zelkor {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, FifoAndTimedTake) {
  BlockingQueue<int> q;
  EXPECT_FALSE(q.take(10ms).has_value());
  q.put(1);
  q.put(2);
  EXPECT_EQ(q.take(0ms), 1);
  EXPECT_EQ(q.take(0ms), 2);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BlockingQueue, WaitingTakeWakesOnPut) {
  BlockingQueue<int> q;
  auto taker = std::async(std::launch::async, [&] { return q.take(10s); });
  std::this_thread::sleep_for(
      20ms);  // let the taker block first; correctness does not depend on it
  q.put(7);
  ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taker.get(), 7);
}

TEST(BlockingQueue, TakeAllTakesEverythingQueuedInOrder) {
  BlockingQueue<int> q;
  std::deque<int> out = {99};
  q.take_all(out, 10ms);
  EXPECT_TRUE(out.empty());  // the time passed: an empty batch, what it held cleared
  for (int i = 1; i <= 3; ++i) q.put(i);
  q.take_all(out, 0ms);
  EXPECT_EQ(out, (std::deque<int>{1, 2, 3}));
  EXPECT_EQ(q.size(), 0u);
  q.put(4);
  q.take_all(out, 0ms);
  EXPECT_EQ(out, (std::deque<int>{4}));
  // A waiting take_all wakes on a put.
  auto taker = std::async(std::launch::async, [&] {
    std::deque<int> got;
    q.take_all(got, 10s);
    return got;
  });
  q.put(5);
  ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taker.get(), (std::deque<int>{5}));
}

TEST(BlockingQueue, ManyProducersAndConsumersLoseNothing) {
  BlockingQueue<int> q;
  constexpr int PRODUCERS = 4, PER = 2000, CONSUMERS = 4;
  std::vector<std::future<std::vector<int>>> consumers;
  for (int c = 0; c < CONSUMERS; ++c) {
    consumers.push_back(std::async(std::launch::async, [&] {
      std::vector<int> got;
      // Each consumer ends at a sentinel, so a slow start can never make it leave early.
      while (auto v = q.take(30s)) {
        if (*v < 0) break;
        got.push_back(*v);
      }
      return got;
    }));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < PER; ++i) q.put(p * PER + i);
    });
  }
  for (auto& t : producers) t.join();
  for (int c = 0; c < CONSUMERS; ++c) q.put(-1);
  std::set<int> all;
  for (auto& c : consumers) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    for (int v : c.get()) EXPECT_TRUE(all.insert(v).second) << "taken twice: " << v;
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(PRODUCERS * PER));
}

}  // namespace
}  // namespace zelkor
