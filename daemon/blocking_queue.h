#pragma once
// An unbounded FIFO queue for several producers and consumers, with a timed take of one entry
// or of all queued at once. put never blocks; a take waits up to the given time and returns
// nothing when it passed. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace zelkor {

template <typename T>
class BlockingQueue {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
  }

  std::optional<T> take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // Everything queued, oldest first, in one take: waits up to the given time for the first
  // entry like take, and returns nothing (an empty batch) when it passed. `out` is emptied
  // first; its storage is reused from call to call.
  void take_all(std::deque<T>& out, std::chrono::milliseconds timeout) {
    out.clear();
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return;
    out.swap(items_);
  }

  // A copy of everything queued, oldest first; the queue stays as it is.
  std::deque<T> snapshot() const {
    std::lock_guard lock(mu_);
    return items_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace zelkor
