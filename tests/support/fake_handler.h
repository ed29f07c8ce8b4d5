#pragma once
// A recording fake check handler: returns scripted status codes in turn (the last one repeats),
// can raise on chosen calls, and counts its calls. Safe to call from several workers at once.
// Header-only; tests that use it link the checks room.

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "checks/check_handler.h"
#include "checks/records.h"

namespace zelkor::test {

class ScriptedHandler final : public CheckHandler {
 public:
  ScriptedHandler(std::string type, std::vector<int> rcs)
      : type_(std::move(type)), rcs_(std::move(rcs)) {}

  const std::string& _type() const override { return type_; }

  Value perform_single_check(const Value& request, const Value& profile) const override {
    std::size_t n = calls_++;
    if (before_) before_(request);
    int rc = rcs_.empty() ? 0 : rcs_[std::min(n, rcs_.size() - 1)];
    Value res = {{"attempt", n + 1}};
    return make_check_result(rc, "attempt " + std::to_string(n + 1), overlay(profile, request),
                             res);
  }

  std::span<const RequestLimit> limits() const override { return limits_; }

  std::size_t calls() const { return calls_; }
  // The limits it declares, as a real handler's limits() does; none unless set.
  void set_limits(std::span<const RequestLimit> limits) {
    limits_.assign(limits.begin(), limits.end());
  }
  // Runs before every attempt with the request (to raise, to block, to change the script).
  void before_each(std::function<void(const Value&)> f) { before_ = std::move(f); }
  void set_script(std::vector<int> rcs) {
    rcs_ = std::move(rcs);
    calls_ = 0;
  }

 private:
  std::string type_;
  std::vector<int> rcs_;
  std::function<void(const Value&)> before_;
  std::vector<RequestLimit> limits_;
  mutable std::atomic<std::size_t> calls_{0};
};

}  // namespace zelkor::test
