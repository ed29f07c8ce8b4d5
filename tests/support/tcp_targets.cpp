/*
 * Runs scripted TCP listeners on loopback, and one whose queue is filled so that connections go
 * unanswered. For a scripted target, an acceptor thread gives each connection its own detached
 * thread, and all of them share ownership of one state block, which therefore outlives the target
 * object if a thread is slow to end. Threads block in a single wait helper that also polls an
 * eventfd; stop() signals it and waits for the count of live threads to reach zero. Tests read
 * atomic counters, while the live count and the stopping flag are guarded by the mutex.
 */
#include "support/tcp_targets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/handles.h"

namespace zelkor::test {

namespace {
constexpr auto STOP_GRACE = std::chrono::seconds(5);

// Takes the port in host byte order; 0 leaves the choice to bind().
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
int listen_loopback(int backlog, int& port) {
  // The wrapper closes the socket if a later step throws; release() at the end hands it to the
  // caller.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  // The socket was bound to port 0, so the port the kernel picked has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd.release();
}
}  // namespace

struct TcpTarget::State {
  TcpTargetOptions opts;
  int listen_fd = -1;
  // Written by stop() and not read by the threads, so it stays readable and also stops waits that
  // begin later.
  int stop_fd = -1;
  int port = 0;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  std::atomic<std::size_t> received{0};
  std::mutex m;
  std::condition_variable cv;
  // Counts the acceptor plus the connection threads; guarded by `m`.
  int live = 0;
  bool stopping = false;

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  enum class Wait { ready, timeout, stopped };

  // Waits for the events on fd (fd < 0: none) or the timeout (negative: none), whichever is
  // first, unless stop() comes sooner.
  Wait wait(int fd, short events, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a poll interrupted by a signal does not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
      int ms = -1;
      if (timeout.count() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      // Without an fd just the stop entry is polled, which makes this a sleep that stop() can cut
      // short.
      int n = ::poll(p, fd >= 0 ? 2 : 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Wait::stopped;
      // Tested before readiness, so stopping wins when both happen together.
      if (p[0].revents != 0) return Wait::stopped;
      // Also covers error and hang-up events; the caller's next send or recv finds out which.
      if (n > 0) return Wait::ready;
      if (ms == 0 || std::chrono::steady_clock::now() >= deadline) return Wait::timeout;
    }
  }

  // Sends the banner; false when the client went away (or stop() came) first.
  bool send_banner(int fd) {
    const std::string& b = opts.banner;
    // With 10 bytes and a piece of 4 the sends cover 0-4, 4-8 and 8-10, with a gap before the
    // second and third. An empty banner sends nothing and counts as success.
    std::size_t piece = opts.piece == 0 ? b.size() : opts.piece;
    for (std::size_t off = 0; off < b.size();) {
      if (off > 0 && opts.gap.count() > 0 && wait(-1, 0, opts.gap) == Wait::stopped) {
        return false;
      }
      std::size_t end = std::min(b.size(), off + piece);
      while (off < end) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the test process.
        ssize_t n = ::send(fd, b.data() + off, end - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (wait(fd, POLLOUT, std::chrono::milliseconds(-1)) == Wait::stopped) return false;
          continue;
        }
        // The false result keeps serve() from going on to hold(), so one connection is counted at
        // most once.
        ++closed;
        return false;
      }
    }
    return true;
  }

  // Keeps the connection open, counting what arrives, until the client closes it or stop().
  void hold(int fd) {
    char buf[4096];
    for (;;) {
      if (wait(fd, POLLIN, std::chrono::milliseconds(-1)) == Wait::stopped) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        received += static_cast<std::size_t>(n);
        continue;
      }
      // Anything beyond these, an orderly end (0) or an error such as a reset, counts as closed by
      // the client.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      ++closed;
      return;
    }
  }

  // Owns the connection: returning from any branch closes it.
  void serve(UniqueFd c) {
    switch (opts.mode) {
      case Mode::reset: {
        if (opts.delay.count() > 0 && wait(-1, 0, opts.delay) == Wait::stopped) return;
        // Lingering with a zero timeout makes the close on return send an RST instead of a FIN.
        linger l{1, 0};
        ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      case Mode::close_at_once:
        return;
      case Mode::silent:
        hold(c.get());
        return;
      case Mode::banner:
        if (opts.delay.count() > 0 && wait(-1, 0, opts.delay) == Wait::stopped) return;
        if (!send_banner(c.get()) || opts.close_after_banner) return;
        hold(c.get());
        return;
    }
  }

  void thread_done() {
    std::lock_guard<std::mutex> lk(m);
    --live;
    cv.notify_all();
  }
};

TcpTarget::TcpTarget(TcpTargetOptions opts) : state_(std::make_shared<State>()) {
  state_->opts = std::move(opts);
  state_->listen_fd = listen_loopback(64, state_->port);
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->stop_fd < 0) throw std::runtime_error("eventfd failed");
  // Counts the acceptor before it starts, so a stop() right after construction waits for it.
  state_->live = 1;
  std::thread([s = state_] {
    for (;;) {
      if (s->wait(s->listen_fd, POLLIN, std::chrono::milliseconds(-1)) == State::Wait::stopped) {
        break;
      }
      int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lk(s->m);
        // Raised by the acceptor, which is itself still counted, so the count cannot reach zero
        // while a connection thread is starting.
        ++s->live;
      }
      ++s->accepted;
      std::thread([s, fd] {
        // The descriptor is closed before thread_done(), so a live count of zero means that the
        // connections are closed too.
        s->serve(UniqueFd(fd));
        s->thread_done();
      }).detach();
    }
    s->thread_done();
  }).detach();
}

TcpTarget::~TcpTarget() { stop(); }

int TcpTarget::port() const { return state_->port; }

std::string TcpTarget::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(state_->port);
}

int TcpTarget::accepted() const { return state_->accepted.load(); }
int TcpTarget::closed_by_client() const { return state_->closed.load(); }
std::size_t TcpTarget::bytes_received() const { return state_->received.load(); }

namespace {
// Polls every 5 ms because the counters signal no condition variable. A count already reached
// returns true even with a zero timeout.
bool wait_count(const std::atomic<int>& v, int n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (v.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
}  // namespace

bool TcpTarget::wait_accepted(int n, std::chrono::milliseconds timeout) const {
  return wait_count(state_->accepted, n, timeout);
}

bool TcpTarget::wait_closed_by_client(int n, std::chrono::milliseconds timeout) const {
  return wait_count(state_->closed, n, timeout);
}

void TcpTarget::stop() {
  std::unique_lock<std::mutex> lk(state_->m);
  if (!state_->stopping) {
    state_->stopping = true;
    std::uint64_t one = 1;
    if (::write(state_->stop_fd, &one, sizeof one) != sizeof one) {
      ADD_FAILURE() << "could not signal the TCP target to stop";
    }
  }
  // The wait releases the mutex, which the ending threads need to lower the count. Repeated calls
  // skip the signal and wait again.
  if (!state_->cv.wait_for(lk, STOP_GRACE, [&] { return state_->live == 0; })) {
    ADD_FAILURE() << "TCP target threads did not stop within the grace period";
    return;  // the threads keep the state alive; the socket closes with it
  }
  // Closed after the last thread has ended, so none can poll a descriptor number that has been
  // reused.
  if (state_->listen_fd >= 0) {
    ::close(state_->listen_fd);
    state_->listen_fd = -1;
  }
}

UnansweredTarget::UnansweredTarget() {
  // Backlog 0 leaves room for one finished handshake; nobody accepts it, and from then on the
  // kernel drops every new SYN, which is what an unanswering host looks like to the client.
  listen_fd_ = listen_loopback(0, port_);
  const sockaddr_in a = loopback(port_);
  for (int i = 0; i < 8 && !ready_; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Kept open whatever the outcome, so finished handshakes go on occupying the queue.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 300);
    // No answer within 300 ms shows that the queue is full. A connection that completes has used
    // up room, and the loop tries another, up to eight.
    if (n == 0) ready_ = true;
  }
}

UnansweredTarget::~UnansweredTarget() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string UnansweredTarget::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace zelkor::test
