#pragma once
// A recording fake check type: returns scripted status codes in turn (the last one repeats), can
// raise on chosen calls, and counts its calls. Safe to call from several workers at once.
// Header-only; tests that use it link the checks room. RecordProbe is a probe record given as a
// value, for results a test makes by hand.

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "checks/check_handler.h"
#include "checks/check_result.h"
#include "checks/records.h"

namespace zelkor::test {

// A probe record that is the value it was given: its result_code its `rc` when a whole number,
// its elapsed time its `elapsed_time` when a number (else 0).
class RecordProbe final : public ProbeRecord {
 public:
  explicit RecordProbe(Value record) : record_(std::move(record)) {}
  Value to_value(const std::string&) const override { return record_; }
  std::int64_t result_code() const override {
    const Value* rc = find("rc");
    return rc && rc->is_number_integer() ? rc->get<std::int64_t>() : 0;
  }
  double elapsed_time() const override {
    const Value* e = find("elapsed_time");
    return e && e->is_number() ? e->get<double>() : 0.0;
  }

 private:
  const Value* find(const char* key) const {
    if (!record_.is_object()) return nullptr;
    auto it = record_.find(key);
    return it == record_.end() ? nullptr : &*it;
  }
  Value record_;
};

// A result of these parts, made as a check type makes it.
inline CheckResult result_of(int rc, std::string text, Value request, Value probe_record) {
  return make_check_result(rc, std::move(text), std::move(request),
                           std::make_unique<RecordProbe>(std::move(probe_record)));
}

class ScriptedHandler final : public CheckHandler {
 public:
  ScriptedHandler(std::string type, std::vector<int> rcs)
      : type_(std::move(type)), rcs_(std::move(rcs)) {}

  const std::string& _type() const override { return type_; }

  CheckOutcome perform_single_check(const Value& request, const Value& profile,
                                    const StopToken& = {}) const override {
    std::size_t n = calls_++;
    if (before_) before_(request);
    int rc = rcs_.empty() ? 0 : rcs_[std::min(n, rcs_.size() - 1)];
    Value res = {{"attempt", n + 1}};
    return result_of(rc, "attempt " + std::to_string(n + 1), overlay(profile, request), res);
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
