#pragma once
// A logger in the daemon's format whose lines are kept in memory for tests to inspect.
// Thread-safe: lines may be written from any thread and read from the test thread.

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace zelkor::test {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Every formatted line, without its line end.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages only ("LEVEL text"), without time and logger name: "INFO Adding profile x".
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool contains(const std::string& message) {
    for (const auto& m : messages()) {
      if (m == message) return true;
    }
    return false;
  }
  std::size_t count(const std::string& message) {
    std::size_t n = 0;
    for (const auto& m : messages()) n += (m == message);
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    messages_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
    messages_.push_back(std::string(level_name(msg.level)) + " " +
                        escape_text(std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> messages_;
};

// A DEBUG-level logger writing only to the returned sink.
struct CapturedLogger {
  std::shared_ptr<CaptureSink> sink;
  Logger logger;
};

inline CapturedLogger capture_logger(spdlog::level::level_enum level = spdlog::level::debug) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = make_logger(level, {sink});
  return {sink, logger};
}

}  // namespace zelkor::test
