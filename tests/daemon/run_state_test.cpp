#include "daemon/run_state.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "daemon/health.h"
#include "support/fake_clock.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

using test::ScriptedHandler;

// Left out, the log is INFO to standard error in the daemon's format, the clock the system's and
// the wait of a take the daemon's; nothing is exiting yet and no admin server part is set.
TEST(RunState, Defaults) {
  RunState state;
  ASSERT_TRUE(state.logger);
  EXPECT_EQ(state.logger->name(), LOGGER_NAME);
  testing::internal::CaptureStderr();
  state.logger->info("a line at INFO");
  state.logger->debug("a line at DEBUG");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zelkord - a line at INFO\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("a line at DEBUG"), std::string::npos) << err;
  EXPECT_EQ(state.clock, system_clock());
  EXPECT_EQ(state.queue_wait, QUEUE_WAIT_DEFAULT);
  EXPECT_FALSE(state.exiting());
  EXPECT_FALSE(state.health);
  EXPECT_FALSE(state.status_view);
  EXPECT_TRUE(state.checks.check_types().empty());
  EXPECT_TRUE(state.checks.profile_names().empty());
}

// What every consumer thread is handed: the state's own exit flag (so a flag set after the hand
// out still reaches it), its wait, clock and log, and the health once main has set it.
TEST(RunState, BasicsAreTheStatesOwnParts) {
  auto log = test::capture_logger();
  auto clock = std::make_shared<test::FakeClock>();
  RunState state({.logger = log.logger, .clock = clock, .queue_wait = 20ms});
  EXPECT_EQ(state.logger, log.logger);
  EXPECT_EQ(state.clock, clock);

  const ThreadBasics before = state.basics();
  EXPECT_EQ(before.exit, &state.exit);
  EXPECT_EQ(before.queue_wait, 20ms);
  EXPECT_EQ(before.clock, clock);
  EXPECT_EQ(before.logger, log.logger);
  EXPECT_EQ(before.health, nullptr);
  EXPECT_FALSE(before.exiting());

  state.health = std::make_shared<Health>(HealthOptions{.clock = clock});
  EXPECT_EQ(state.basics().health, state.health.get());

  state.set_exit();
  EXPECT_TRUE(state.exiting());
  EXPECT_TRUE(state.exit.is_set());
  EXPECT_TRUE(before.exiting());
}

TEST(RunStateChecks, HandlerRegistrationMessages) {
  RunState state;
  auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0});
  state.checks.add_check_handler(h);
  EXPECT_EQ(state.checks.check_types(), std::vector<std::string>{"t:1"});
  struct Case {
    std::shared_ptr<const CheckHandler> handler;
    std::string message;
  } cases[] = {
      {nullptr, "Improper handler provided"},
      {std::make_shared<ScriptedHandler>("", std::vector<int>{}), "Improper handler provided"},
      {std::make_shared<ScriptedHandler>("t:1", std::vector<int>{}), "Duplicate handler provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      state.checks.add_check_handler(c.handler);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(state.checks.find_handler("t:1"), h);
  EXPECT_EQ(state.checks.check_types(), std::vector<std::string>{"t:1"});
}

// The strict registration raises what the lenient one (register_profile) warns about.
TEST(RunStateChecks, StrictProfileRegistration) {
  RunState state;
  state.checks.add_check_handler(std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0}));
  const std::string improper = "Improper profile provided";
  struct Case {
    Value profile;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Value(), improper},
      {Value::object(), improper},
      {Value::array({1}), improper},
      {{{"profile_name", "p"}}, improper},
      {{{"profile_name", ""}, {"_type", "t:1"}}, improper},
      {{{"profile_name", "p"}, {"_type", 1}}, improper},
      {{{"profile_name", "p"}, {"_type", "other:1"}, {"retries", 0}},
       "No handler exists for profile provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.dump());
    try {
      state.checks.add_check_profile(c.profile);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(state.checks.profile_names().empty());

  state.checks.add_check_profile({{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 1}});
  try {
    state.checks.add_check_profile({{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 2}});
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "The profile provided already exists");
  }
  EXPECT_EQ((*state.checks.find_profile("p"))["retries"], 1);
}

}  // namespace
}  // namespace zelkor
