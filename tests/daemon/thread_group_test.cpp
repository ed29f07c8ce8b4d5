#include "daemon/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// A body that std::thread cannot take: it moves the body before it makes the thread, and this
// move fails as the system does when it has no thread left to give.
struct Unstartable {
  Unstartable() = default;
  Unstartable(Unstartable&&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  void operator()() const {}
};

struct Rig {
  ExitFlag exit;
  std::atomic<int> ended{0};
  // A consumer's shape: runs until the exit flag.
  std::function<void()> body = [this] {
    while (!exit.is_set()) std::this_thread::sleep_for(1ms);
    ++ended;
  };
};

TEST(ThreadGroup, JoinWaitsForEveryThreadOnceTheFlagIsSet) {
  Rig rig;
  ThreadGroup threads(rig.exit);
  for (int i = 0; i < 3; ++i) threads.start(rig.body);
  rig.exit.set();
  threads.join();
  EXPECT_EQ(rig.ended.load(), 3);
}

// The failure reaches the caller as an exception; the threads already running are stopped and
// waited for when the group ends, instead of the process being terminated.
TEST(ThreadGroup, AFailedStartLeavesNoThreadRunning) {
  Rig rig;
  {
    ThreadGroup threads(rig.exit);
    threads.start(rig.body);
    threads.start(rig.body);
    try {
      threads.start(Unstartable{});
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_STREQ(e.what(), "cannot start a thread: Resource temporarily unavailable");
    }
    EXPECT_FALSE(rig.exit.is_set());
  }
  EXPECT_TRUE(rig.exit.is_set());
  EXPECT_EQ(rig.ended.load(), 2);
}

}  // namespace
}  // namespace zelkor
