// alert_thresholds/confirm as the worker and zelkorctl validate read it from a check request.

#include "checks/confirm_key.h"

#include <gtest/gtest.h>

namespace zelkor {
namespace {

// An absent and an invalid key both leave results at 1, so the state is what tells them from a
// valid confirm of 1.
TEST(ReadConfirm, AWholeNumberFromOneToTen) {
  using State = ConfirmKey::State;
  struct Case {
    Value request;
    State state;
    int results;
    std::string problem;  // for an invalid one
  };
  // Puts the value beside a response_time threshold, so the key is read from an object that also
  // holds another one.
  auto with = [](Value v) {
    return Value{
        {"endpoint", "x"},
        {"alert_thresholds",
         {{"response_time", {{"warning", 1}, {"critical", 2}}}, {"confirm", std::move(v)}}}};
  };
  // The text is the key's path, the value as JSON and this ending, so the string "3" keeps its
  // quotes and 1e300 shows as 1e+300.
  const std::string range = " is not a whole number from 1 to 10";
  // A number is whole by its value, not by how it is stored: 3.0 gives 3, while 2.5 is invalid. A
  // string, true, null or an array under the key is invalid rather than absent.
  const std::vector<Case> cases = {
      {Value{{"endpoint", "x"}}, State::absent, 1, ""},
      {Value{{"alert_thresholds", {{"response_time", 1}}}}, State::absent, 1, ""},
      {Value{{"alert_thresholds", "x"}}, State::absent, 1, ""},  // the check types report it
      {Value(), State::absent, 1, ""},
      {with(1), State::valid, 1, ""},
      {with(3), State::valid, 3, ""},
      {with(10), State::valid, 10, ""},
      {with(3.0), State::valid, 3, ""},
      {with(0), State::invalid, 1, "alert_thresholds/confirm 0" + range},
      {with(11), State::invalid, 1, "alert_thresholds/confirm 11" + range},
      {with(-3), State::invalid, 1, "alert_thresholds/confirm -3" + range},
      {with(2.5), State::invalid, 1, "alert_thresholds/confirm 2.5" + range},
      {with("3"), State::invalid, 1, "alert_thresholds/confirm \"3\"" + range},
      {with(true), State::invalid, 1, "alert_thresholds/confirm true" + range},
      {with(nullptr), State::invalid, 1, "alert_thresholds/confirm null" + range},
      {with(Value::array({3})), State::invalid, 1, "alert_thresholds/confirm [3]" + range},
      {with(1e300), State::invalid, 1, "alert_thresholds/confirm 1e+300" + range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const ConfirmKey got = read_confirm(c.request);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.results, c.results);
    if (c.state == State::invalid) {
      EXPECT_EQ(confirm_problem(got), c.problem);
    }
  }
}

}  // namespace
}  // namespace zelkor
