#pragma once
// Waiting on a socket until a deadline, and the non-blocking connect, for every unit that talks to
// a peer over a descriptor of its own (the TCP check, the alert client, the admin server, the
// state store's liveness probe, the operator tool's receiver, the main thread's interrupt).
// Deadlines are steady time read from the Clock given, so a wait never ends before its deadline
// by that clock's reading. Each call blocks at most until its deadline; no state, any thread.

#include <sys/socket.h>

#include "common/clock.h"

namespace zelkor {

// The timeout for poll until the deadline: in milliseconds rounded up, so that poll never returns
// before the deadline, at most INT_MAX, and 0 once the deadline has come.
int poll_timeout_ms(SteadyTime deadline, SteadyTime now);

// Waits until fd reports one of `events`, or an error or hang-up (POLLERR, POLLHUP and POLLNVAL
// come unasked), or the deadline passes. Returns the events seen; 0 when the deadline came first
// (a deadline already passed still looks once, so a descriptor ready by then counts); -1 with
// errno set when poll itself failed. A wait interrupted by a signal resumes with the time left.
int wait_ready(int fd, short events, SteadyTime deadline, const Clock& clock);

// One look, without waiting: the events fd reports now, 0 for none, -1 when poll failed.
int ready_now(int fd, short events);

// Connects the non-blocking socket fd to addr before the deadline. Returns 0 once connected, else
// the failure's error number: the connect's own (ECONNREFUSED, ENETUNREACH, ...), ETIMEDOUT when
// the deadline came first, or that of a failed poll. An interrupted connect goes on in the
// background and is waited for like one in progress.
int connect_before(int fd, const sockaddr* addr, socklen_t len, SteadyTime deadline,
                   const Clock& clock);

}  // namespace zelkor
