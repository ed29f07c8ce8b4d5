// The waits on a descriptor against a deadline and the non-blocking connect, on pipes and on
// sockets on 127.0.0.1.

#include "common/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "common/handles.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

const Clock& sys() { return *system_clock(); }

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP socket bound to a free port on 127.0.0.1, listening with the backlog given (or not at
// all when none).
struct Bound {
  explicit Bound(std::optional<int> backlog) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    if (backlog) {
      EXPECT_EQ(::listen(fd.get(), *backlog), 0);
    }
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

UniqueFd client_socket() {
  return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

int connect_to(int fd, std::uint16_t port, SteadyTime deadline) {
  const sockaddr_in a = loopback(port);
  return connect_before(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a, deadline, sys());
}

TEST(PollTimeout, RoundsUpCapsAndIsZeroOnceTheDeadlineHasCome) {
  const SteadyTime now = sys().steady();
  struct Case {
    SteadyTime deadline;
    int ms;
  };
  const std::vector<Case> cases = {
      {now - 1s, 0},
      {now, 0},
      {now + 1ns, 1},
      {now + 1ms, 1},
      {now + 1ms + 1ns, 2},
      {now + 2500us, 3},
      {now + 10s, 10'000},
      {now + std::chrono::milliseconds(INT_MAX), INT_MAX},
      {now + std::chrono::hours(24 * 365 * 100), INT_MAX},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(poll_timeout_ms(cases[i].deadline, now), cases[i].ms);
  }
}

TEST(SteadyAfter, ClampsSpansOfNoneAndSpansTooLongForTheClock) {
  const SteadyTime t = sys().steady();
  EXPECT_EQ(steady_after(t, Seconds(1.5)), t + 1500ms);
  EXPECT_EQ(steady_after(t, Seconds(-3)), t);
  EXPECT_EQ(steady_after(t, Seconds(std::nan(""))), t);
  EXPECT_EQ(steady_after(t, Seconds(1e300)), t + std::chrono::seconds(10'000'000));
}

TEST(WaitReady, ReportsWhatTheDescriptorShowsOrZeroAtTheDeadline) {
  {
    SCOPED_TRACE("nothing to read, the deadline passed: one look, nothing");
    Pipe p;
    EXPECT_EQ(wait_ready(p.read_end.get(), POLLIN, sys().steady() - 1s, sys()), 0);
  }
  {
    SCOPED_TRACE("readable and the deadline passed: the look still counts");
    Pipe p;
    ASSERT_EQ(::write(p.write_end.get(), "x", 1), 1);
    EXPECT_EQ(wait_ready(p.read_end.get(), POLLIN, sys().steady() - 1s, sys()), POLLIN);
    EXPECT_EQ(ready_now(p.read_end.get(), POLLIN), POLLIN);
  }
  {
    SCOPED_TRACE("the writer went: a hang-up, though only urgent data was asked for");
    Pipe p;
    p.write_end.reset();
    EXPECT_EQ(wait_ready(p.read_end.get(), POLLPRI, sys().steady() + 60s, sys()), POLLHUP);
    EXPECT_EQ(ready_now(p.read_end.get(), POLLPRI), POLLHUP);
  }
  {
    SCOPED_TRACE("a descriptor that is not open");
    int fd = -1;
    {
      Pipe p;
      fd = p.read_end.get();
    }
    EXPECT_EQ(wait_ready(fd, POLLIN, sys().steady() + 60s, sys()), POLLNVAL);
  }
  {
    SCOPED_TRACE("nothing comes: the wait ends at the deadline, not before");
    Pipe p;
    const SteadyTime deadline = sys().steady() + 30ms;
    EXPECT_EQ(wait_ready(p.read_end.get(), POLLIN, deadline, sys()), 0);
    EXPECT_GE(sys().steady(), deadline);
    EXPECT_EQ(ready_now(p.read_end.get(), POLLIN), 0);
  }
}

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// Signals aimed at the waiting thread (no SA_RESTART, so poll fails with EINTR) neither end the
// wait early nor turn it into a failure.
TEST(WaitReady, ASignalDuringTheWaitResumesItWithTheTimeLeft) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = count_interruption;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  interruptions = 0;

  Pipe p;
  std::atomic<bool> waiting{false};
  const pthread_t waiter = ::pthread_self();
  std::thread interrupter([&] {
    while (!waiting.load()) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
  });
  waiting = true;
  const SteadyTime deadline = sys().steady() + 100ms;
  const int seen = wait_ready(p.read_end.get(), POLLIN, deadline, sys());
  const SteadyTime ended = sys().steady();
  interrupter.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(seen, 0) << "errno " << errno;
  EXPECT_GE(ended, deadline);
  EXPECT_GT(interruptions.load(), 0);
}

TEST(ConnectBefore, ConnectsOrReportsWhyNot) {
  {
    SCOPED_TRACE("a listening peer");
    Bound peer(8);
    UniqueFd fd = client_socket();
    EXPECT_EQ(connect_to(fd.get(), peer.port, sys().steady() + 10s), 0);
  }
  {
    SCOPED_TRACE("a port nobody listens on");
    int port = 0;
    {
      Bound gone(std::nullopt);
      port = gone.port;
    }
    UniqueFd fd = client_socket();
    EXPECT_EQ(connect_to(fd.get(), static_cast<std::uint16_t>(port), sys().steady() + 10s),
              ECONNREFUSED);
  }
}

// A peer whose accept queue is full drops further handshakes, so a connect to it waits in vain:
// it ends as timed out at its deadline.
TEST(ConnectBefore, APeerThatNeverAnswersTimesOutAtTheDeadline) {
  Bound peer(0);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd = client_socket();
    const SteadyTime deadline = sys().steady() + 200ms;
    const int err = connect_to(fd.get(), peer.port, deadline);
    if (err == ETIMEDOUT) {
      EXPECT_GE(sys().steady(), deadline);
      return;
    }
    ASSERT_EQ(err, 0);
    queued.push_back(std::move(fd));
  }
  FAIL() << "every connect was taken; the accept queue never filled";
}

}  // namespace
}  // namespace zelkor
