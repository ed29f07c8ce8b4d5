/*
 * Turns steady-clock deadlines into poll timeouts and builds the waits and the non-blocking
 * connect on them. wait_ready asks poll_timeout_ms for the time left on each turn, and
 * connect_before relies on wait_ready.
 */
#include "common/net.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace zelkor {

int poll_timeout_ms(SteadyTime deadline, SteadyTime now) {
  if (deadline <= now) return 0;
  // With 0.3 ms left this gives 1, since a truncated 0 would make the caller spin until the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left >= INT_MAX ? INT_MAX : static_cast<int>(left);
}

int wait_ready(int fd, short events, SteadyTime deadline, const Clock& clock) {
  for (;;) {
    const int ms = poll_timeout_ms(deadline, clock.steady());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return p.revents;
    if (n == 0) {
      // A timeout of 0 was the last look; a poll that woke early (its clock is not ours) waits on.
      if (ms == 0 || clock.steady() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

int ready_now(int fd, short events) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n > 0 ? p.revents : 0;
    if (errno != EINTR) return -1;
  }
}

int connect_before(int fd, const sockaddr* addr, socklen_t len, SteadyTime deadline,
                   const Clock& clock) {
  // Only EINPROGRESS and EINTR leave an attempt to wait for.
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const int seen = wait_ready(fd, POLLOUT, deadline, clock);
  if (seen < 0) return errno;
  if (seen == 0) return ETIMEDOUT;
  // Writability ends the attempt but does not tell success from failure; SO_ERROR does, with 0 for
  // connected.
  int err = 0;
  socklen_t elen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
  return err;
}

}  // namespace zelkor
