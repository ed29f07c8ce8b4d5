#pragma once
// The `confirm` under alert_thresholds of a check request: how many consecutive results must
// give a status other than the stored one before it becomes the stored status, with its alert.
// The worker reads it from every result's check request, zelkorctl validate from the overlay of
// profile and endpoint record, by the same rules. Pure; safe from any thread.

#include <string>

#include "common/value.h"

namespace zelkor {

// The bounds of alert_thresholds/confirm; 1 takes every change at once.
inline constexpr int CONFIRM_MIN = 1;
inline constexpr int CONFIRM_MAX = 10;

struct ConfirmKey {
  enum class State { absent, valid, invalid };
  State state = State::absent;
  int results = CONFIRM_MIN;     // valid: the results needed; otherwise 1
  const Value* value = nullptr;  // valid or invalid: the value as the request holds it
};

// alert_thresholds/confirm of a check request (the overlay of profile and endpoint record);
// absent when there is none (or alert_thresholds is no object: the check types report that). A
// value that is no whole number from CONFIRM_MIN to CONFIRM_MAX (3.0 is one) is invalid.
ConfirmKey read_confirm(const Value& request);

// "alert_thresholds/confirm 0 is not a whole number from 1 to 10", for an invalid one.
std::string confirm_problem(const ConfirmKey& key);

}  // namespace zelkor
