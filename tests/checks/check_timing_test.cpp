// The timing a record asks of its checks: the `interval` key as the schedule and zelkorctl
// validate read it, `retry_delay` as dispatch and validate read it, and the worst case of one
// check under the built-in types' time limits.

#include "checks/check_timing.h"

#include <gtest/gtest.h>

#include "checks/check_http.h"
#include "checks/check_tcp.h"
#include "support/fake_handler.h"

namespace zelkor {
namespace {

TEST(ReadInterval, ValidInvalidAndAbsent) {
  using State = IntervalKey::State;
  struct Case {
    Value record;
    State state;
    std::int64_t ms;
    std::string problem;  // for an invalid one
  };
  auto with = [](Value v) { return Value{{"endpoint", "x"}, {"interval", std::move(v)}}; };
  const std::string range = " is not a number of seconds from 10 to 86400";
  const std::vector<Case> cases = {
      {Value{{"endpoint", "x"}}, State::absent, 0, ""},
      {Value::array({1}), State::absent, 0, ""},
      {Value(), State::absent, 0, ""},
      {with(10), State::valid, 10'000, ""},
      {with(86400), State::valid, 86'400'000, ""},
      {with(60.0), State::valid, 60'000, ""},
      {with(12.5), State::valid, 12'500, ""},
      {with(10.0004), State::valid, 10'000, ""},  // kept to the millisecond
      {with(9.999), State::invalid, 0, "interval 9.999" + range},
      {with(86400.001), State::invalid, 0, "interval 86400.001" + range},
      {with(0), State::invalid, 0, "interval 0" + range},
      {with(-60), State::invalid, 0, "interval -60" + range},
      {with("60"), State::invalid, 0, "interval \"60\"" + range},
      {with(true), State::invalid, 0, "interval true" + range},
      {with(nullptr), State::invalid, 0, "interval null" + range},
      {with(Value::object()), State::invalid, 0, "interval {}" + range},
      {with(Value::array({60})), State::invalid, 0, "interval [60]" + range},
      {with(1e300), State::invalid, 0, "interval 1e+300" + range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    const IntervalKey got = read_interval(c.record);
    EXPECT_EQ(got.state, c.state);
    if (c.state == State::valid) {
      EXPECT_EQ(got.ms, c.ms);
    }
    if (c.state == State::invalid) {
      EXPECT_EQ(interval_problem(got), c.problem);
    }
  }
}

TEST(ReadRetryDelay, TheEndpointsOverTheProfilesWithinItsBounds) {
  using State = RetryDelayKey::State;
  struct Case {
    Value profile;
    Value endpoint;
    State state;
    double seconds;
    bool from_endpoint;
    std::optional<std::string> problem;
  };
  auto with = [](Value v) { return Value{{"retry_delay", std::move(v)}}; };
  const Value none = Value::object();
  const std::string range = " is not a number of seconds from 0 to 60";
  const std::string above = " is above the bound of 60: the daemon waits 60 seconds";
  const std::vector<Case> cases = {
      {none, none, State::absent, 0, false, {}},
      {Value(), Value::array({1}), State::absent, 0, false, {}},
      {with(5), none, State::valid, 5, false, {}},
      {none, with(2.5), State::valid, 2.5, true, {}},
      {with(5), with(0), State::valid, 0, true, {}},  // the endpoint's, even when 0
      {none, with(60), State::valid, 60, true, {}},
      {none, with(60.5), State::valid, 60, true, "retry_delay 60.5" + above},
      {with(1e300), none, State::valid, 60, false, "retry_delay 1e+300" + above},
      {none, with(-1), State::invalid, 0, true, "retry_delay -1" + range},
      {none, with("5"), State::invalid, 0, true, "retry_delay \"5\"" + range},
      {none, with(true), State::invalid, 0, true, "retry_delay true" + range},
      {none, with(nullptr), State::invalid, 0, true, "retry_delay null" + range},
      {with(5), with("x"), State::invalid, 0, true, "retry_delay \"x\"" + range},  // no fall back
      {with(Value::array({1})), none, State::invalid, 0, false, "retry_delay [1]" + range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.dump() + " " + c.endpoint.dump());
    const RetryDelayKey got = read_retry_delay(c.profile, c.endpoint);
    EXPECT_EQ(got.state, c.state);
    EXPECT_DOUBLE_EQ(got.delay.count(), c.seconds);
    if (c.state != State::absent) EXPECT_EQ(got.from_endpoint, c.from_endpoint);
    EXPECT_EQ(retry_delay_problem(got), c.problem);
  }
}

TEST(WorstCaseCheck, AttemptsTimesTheTimeLimitsOfOneAttempt) {
  const HttpCheck http;
  const TcpCheck tcp;
  auto profile = [](Value retries, Value timeouts) {
    Value p = {{"profile_name", "p"}, {"_type", "t"}, {"timeouts", std::move(timeouts)}};
    if (!retries.is_discarded()) p["retries"] = std::move(retries);
    return p;
  };
  const Value none = Value(Value::value_t::discarded);
  struct Case {
    const char* name;
    const CheckHandler* handler;
    Value profile;
    Value endpoint;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"http, one attempt", &http, profile(0, {{"response", 30}}), Value::object(), 30},
      {"http, six retries", &http, profile(6, {{"response", 30}}), Value::object(), 210},
      {"the endpoint's own time limit",
       &http,
       profile(2, {{"response", 30}}),
       {{"timeouts", {{"response", 5}}}},
       15},
      {"a time limit above its bound counts as the bound", &http, profile(1, {{"response", 86400}}),
       Value::object(), 7200},
      {"retries above their bound", &http, profile(1e9, {{"response", 1}}), Value::object(), 101},
      {"fractional retries: as dispatch counts attempts", &http, profile(1.5, {{"response", 10}}),
       Value::object(), 20},
      {"retries below 0: no attempt", &http, profile(-1, {{"response", 10}}), Value::object(), 0},
      {"tcp: connect and banner", &tcp, profile(2, {{"connect", 10}, {"banner", 5}}),
       Value::object(), 45},
      {"tcp: a limit that is no number is left out", &tcp,
       profile(0, {{"connect", "10"}, {"banner", 5}}), Value::object(), 5},
      {"no retries: every check fails at once", &http, profile(none, {{"response", 30}}),
       Value::object(), std::nullopt},
      {"retries that are no number", &http, profile("6", {{"response", 30}}), Value::object(),
       std::nullopt},
      {"a retry delay between each two attempts",
       &http,
       profile(2, {{"response", 10}}),
       {{"retry_delay", 5}},
       40},
      {"a retry delay without retries waits for nothing",
       &http,
       profile(0, {{"response", 10}}),
       {{"retry_delay", 5}},
       10},
      {"a retry delay above its bound counts as the bound",
       &http,
       profile(2, {{"response", 10}}),
       {{"retry_delay", 600}},
       150},
      {"an invalid retry delay counts as none",
       &http,
       profile(2, {{"response", 10}}),
       {{"retry_delay", -1}},
       30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = worst_case_check(*c.handler, c.profile, c.endpoint);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(got->count(), *c.seconds);
    }
  }
  // Limits that are not time limits (the bound of redirects) are no part of it.
  test::ScriptedHandler counted("t:1", {0});
  const RequestLimit limits[] = {{"timeouts", "response", TIME_LIMIT_BOUND},
                                 {"redirect_handling", "max_redirects", 100}};
  counted.set_limits(limits);
  Value p = profile(0, {{"response", 2}});
  p["redirect_handling"] = {{"max_redirects", 50}};
  EXPECT_DOUBLE_EQ(worst_case_check(counted, p, Value::object())->count(), 2);
}

}  // namespace
}  // namespace zelkor
