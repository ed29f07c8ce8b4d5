#pragma once
// Test support: small TCP services on 127.0.0.1 for the TCP check and daemon process tests.
// A TcpTarget listens on a free port; every accepted connection gets its own thread that follows
// the script (send a banner, possibly in pieces, stay silent, close at once, reset) and counts what
// the client did. Every wait inside also watches a stop signal, so stop() (and the destructor)
// ends all threads within a bounded time; a thread that does not end is reported as a test failure.
// An UnansweredTarget is a listener whose accept queue is full, so a new SYN gets no answer.
// Methods may be called from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zelkor::test {

struct TcpTargetOptions {
  enum class Mode {
    banner,         // send `banner`, then hold the connection (or close, see below)
    silent,         // send nothing; hold the connection until the client closes or stop()
    close_at_once,  // close right after accept (an orderly FIN)
    reset,          // abort right after accept, or after `delay` (an RST)
  };
  Mode mode = Mode::banner;
  std::string banner;
  std::size_t piece = 0;               // banner mode: 0 sends it in one go, else in pieces
  std::chrono::milliseconds delay{0};  // banner: pause before the first byte; reset: before RST
  std::chrono::milliseconds gap{0};    // banner mode: pause between pieces
  bool close_after_banner = false;     // banner mode: close instead of holding
};

class TcpTarget {
 public:
  using Mode = TcpTargetOptions::Mode;

  explicit TcpTarget(TcpTargetOptions opts = {});
  ~TcpTarget();
  TcpTarget(const TcpTarget&) = delete;
  TcpTarget& operator=(const TcpTarget&) = delete;

  int port() const;
  // "<scheme>://127.0.0.1:<port>".
  std::string url(const std::string& scheme = "tcp") const;

  int accepted() const;                // connections accepted so far
  int closed_by_client() const;        // held or sending connections the client closed or reset
  std::size_t bytes_received() const;  // bytes the clients sent (what a check with `send` wrote)

  bool wait_accepted(int n, std::chrono::milliseconds timeout) const;
  bool wait_closed_by_client(int n, std::chrono::milliseconds timeout) const;

  // Stops accepting, ends every connection; bounded. Called by the destructor.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class UnansweredTarget {
 public:
  UnansweredTarget();
  ~UnansweredTarget();
  UnansweredTarget(const UnansweredTarget&) = delete;
  UnansweredTarget& operator=(const UnansweredTarget&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& scheme = "tcp") const;
  // True when a probe connection got no answer, so the kernel drops new SYNs as hoped.
  bool ready() const { return ready_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;
};

}  // namespace zelkor::test
