#pragma once
// The daemon's consumer threads, owned together. join() waits for every one once the caller has
// set the exit flag; should the owner unwind instead (a thread that cannot be started, a failure
// later in start-up), the destructor sets the flag itself and waits, so a failure while starting
// them reaches the caller as an exception, never as a terminated process.

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/run_state.h"

namespace zelkor {

class ThreadGroup {
 public:
  explicit ThreadGroup(ExitFlag& exit) : exit_(exit) {}
  ~ThreadGroup() {
    exit_.set();
    join();
  }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a thread of its own; std::system_error "cannot start a thread: ..." when
  // none can be made.
  template <typename Body>
  void start(Body&& body) {
    try {
      threads_.emplace_back(std::forward<Body>(body));
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "cannot start a thread");
    }
  }

  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  ExitFlag& exit_;
  std::vector<std::thread> threads_;
};

}  // namespace zelkor
