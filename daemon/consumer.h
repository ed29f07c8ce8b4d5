#pragma once
// How every consumer thread (a check worker, the alert dispatcher, the metrics dispatcher) takes
// from its queue and stops, stated once. The thread runs in rounds of one timed take each. After
// every take, whether it brought anything or not, it reports on its health beat and reads the
// exit flag: once the flag is set the thread ends there, and an entry taken with it is dropped,
// never handled, unless the thread gives it a `last` hook. While the flag is clear it handles what
// came (or the idle wait) as busy and takes again. The flag is read between entries only, so no
// entry is left half handled.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string_view>
#include <thread>

#include "common/logging.h"
#include "daemon/blocking_queue.h"
#include "daemon/health.h"
#include "daemon/run_state.h"

namespace zelkor {

// The first line of every thread's log: "[tid=N] <kind> thread started".
inline void log_thread_started(const Logger& logger, std::string_view kind) {
  logger->info("[tid={}] {} thread started", static_cast<long>(::syscall(SYS_gettid)), kind);
}

// What the take at which the thread saw the exit flag brought.
enum class Took { entry, nothing };

template <typename T>
struct ConsumerHooks {
  std::function<void(T&)> entry;        // an entry came and the flag is clear
  std::function<void()> idle = {};      // nothing came within the wait and the flag is clear
  std::function<void(Took)> stop = {};  // the flag is set: the thread's last call
  // Each entry taken with the flag set, just before `stop`; without it they are dropped.
  std::function<void(T&)> last = {};
};

// One entry per take: the consumers that share a queue (the workers) take turns.
template <typename T>
void consume(const ThreadBasics& basics, BlockingQueue<T>& queue, HealthBeat& beat,
             const ConsumerHooks<T>& hooks) {
  for (;;) {
    std::optional<T> value = queue.take(basics.queue_wait);
    beat.took();
    if (basics.exiting()) {
      if (value && hooks.last) hooks.last(*value);
      if (hooks.stop) hooks.stop(value ? Took::entry : Took::nothing);
      return;
    }
    if (value) {
      auto busy = beat.busy();
      hooks.entry(*value);
    } else if (hooks.idle) {
      auto busy = beat.busy();
      hooks.idle();
    }
  }
}

// Everything queued per take, the flag read before each entry as if each were a take of its own.
// While entries come faster than one per `pause` (a take waited less than that for them), the
// thread pauses after each batch so the next take finds several: one wake-up per pause instead
// of one per entry. Slower entries are taken as they come.
template <typename T>
void consume_batches(const ThreadBasics& basics, BlockingQueue<T>& queue, HealthBeat& beat,
                     std::chrono::milliseconds pause, const ConsumerHooks<T>& hooks) {
  std::deque<T> batch;
  for (;;) {
    const SteadyTime asked = basics.clock->steady();
    queue.take_all(batch, basics.queue_wait);
    beat.took();
    auto busy = beat.busy();
    if (batch.empty()) {
      if (basics.exiting()) {
        if (hooks.stop) hooks.stop(Took::nothing);
        return;
      }
      if (hooks.idle) hooks.idle();
      continue;
    }
    const bool quick = basics.clock->steady() - asked < pause;
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      if (basics.exiting()) {
        if (hooks.last) {
          for (; it != batch.end(); ++it) hooks.last(*it);
        }
        if (hooks.stop) hooks.stop(Took::entry);
        return;
      }
      hooks.entry(*it);
    }
    batch.clear();
    if (quick) std::this_thread::sleep_for(pause);
  }
}

}  // namespace zelkor
