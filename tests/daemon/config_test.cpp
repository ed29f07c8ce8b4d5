#include "daemon/config.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/fake_handler.h"
#include "support/log_capture.h"

namespace zelkor {
namespace {

using test::ScriptedHandler;

struct Fixture {
  test::CapturedLogger log = test::capture_logger();
  Config config{{.logger = log.logger}};
};

Value profile(const std::string& name, const std::string& type, Value retries = 0) {
  return {{"profile_name", name}, {"_type", type}, {"retries", retries}};
}

TEST(ConfigHandlers, RegistrationMessages) {
  Fixture f;
  auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0});
  f.config.add_check_handler(h);
  EXPECT_EQ(f.config.handler_map.size(), 1u);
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
      f.config.add_check_handler(c.handler);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(f.config.handler_map.at("t:1"), h);
  EXPECT_EQ(f.config.work_threads, 2);
}

TEST(ConfigProfiles, StrictAndLenientRegistration) {
  Fixture f;
  f.config.add_check_handler(std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0}));
  struct Case {
    Value profile;
    std::string strict_message;  // empty: accepted
    std::string lenient_warning;
  };
  const std::vector<Case> cases = {
      {Value(), "Improper profile provided", "WARNING Missing or invalid check profile object, skipping"},
      {Value::object(), "Improper profile provided", "WARNING Missing or invalid check profile object, skipping"},
      {Value::array({1}), "Improper profile provided", "WARNING Missing or invalid check profile object, skipping"},
      {{{"profile_name", "p"}}, "Improper profile provided", "WARNING Missing or invalid check profile object, skipping"},
      {{{"profile_name", ""}, {"_type", "t:1"}}, "Improper profile provided", "WARNING Missing or invalid check profile object, skipping"},
      {{{"profile_name", "p"}, {"_type", 1}}, "Improper profile provided", "WARNING Missing or invalid check profile object, skipping"},
      {profile("p", "other:1"), "No handler exists for profile provided", "WARNING Check profile references invalid handler, skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.dump());
    try {
      f.config.add_check_profile(c.profile);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.strict_message);
    }
    f.log.sink->clear();
    f.config.add_or_update_check_profile(c.profile);
    EXPECT_EQ(f.log.sink->messages(), std::vector<std::string>{c.lenient_warning});
  }
  EXPECT_TRUE(f.config.profile_map.empty());

  f.config.add_check_profile(profile("p", "t:1", 1));
  try {
    f.config.add_check_profile(profile("p", "t:1", 2));
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "The profile provided already exists");
  }
  // The lenient form replaces; the profile a worker already holds stays whole.
  auto held = f.config.find_profile("p");
  f.config.add_or_update_check_profile(profile("p", "t:1", 5));
  EXPECT_EQ((*f.config.find_profile("p"))["retries"], 5);
  EXPECT_EQ((*held)["retries"], 1);
}

TEST(ConfigHandleCheck, RetriesAttemptsAndDebugLines) {
  struct Case {
    std::string name;
    Value retries;
    std::vector<int> rcs;
    std::size_t attempts;
    std::optional<int> final_rc;
    std::vector<std::string> lines;
  };
  const std::string ep = "http://a.example/";
  const std::vector<Case> cases = {
      {"one failed attempt", 0, {2}, 1, 2, {"DEBUG Retry check 1 on " + ep}},
      {"always failing", 2, {2}, 3, 2,
       {"DEBUG Retry check 1 on " + ep, "DEBUG Retry check 2 on " + ep, "DEBUG Retry check 3 on " + ep}},
      {"first succeeds", 6, {0}, 1, 0, {}},
      {"warning then ok", 6, {1, 0}, 2, 0, {"DEBUG Retry check 1 on " + ep}},
      {"negative retries", -1, {0}, 0, std::nullopt, {}},
      {"fractional retries", 1.5, {2}, 2, 2,
       {"DEBUG Retry check 1 on " + ep, "DEBUG Retry check 2 on " + ep}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto h = std::make_shared<ScriptedHandler>("t:1", c.rcs);
    f.config.add_check_handler(h);
    f.config.add_or_update_check_profile(profile("p", "t:1", c.retries));
    // The record's own retries and _type change nothing.
    Value request = {{"endpoint", ep}, {"check_profile", "p"}, {"retries", 5}, {"_type", "x:1"}};
    auto result = f.config.handle_check(request);
    EXPECT_EQ(h->calls(), c.attempts);
    if (c.final_rc) {
      ASSERT_TRUE(result);
      EXPECT_EQ((*result)["rc"], *c.final_rc);
      EXPECT_EQ((*result)["res"]["attempt"], c.attempts);
    } else {
      EXPECT_FALSE(result);
    }
    EXPECT_EQ(f.log.sink->messages(), c.lines);
  }
}

TEST(ConfigHandleCheck, SkippedRequestsAndErrors) {
  Fixture f;
  auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0});
  f.config.add_check_handler(h);
  f.config.add_or_update_check_profile(profile("p", "t:1"));
  f.config.add_or_update_check_profile({{"profile_name", "noretries"}, {"_type", "t:1"}});
  f.log.sink->clear();
  struct Case {
    Value request;
    std::string warning;
  } cases[] = {
      {Value(), "WARNING Missing or invalid check request object, skipping"},
      {Value::object(), "WARNING Missing or invalid check request object, skipping"},
      {{{"endpoint", "x"}}, "WARNING Missing or invalid check request object, skipping"},
      {{{"endpoint", "x"}, {"check_profile", "nope"}}, "WARNING Check request references invalid profile, skipping"},
      {{{"endpoint", "x"}, {"check_profile", 3}}, "WARNING Check request references invalid profile, skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    f.log.sink->clear();
    EXPECT_FALSE(f.config.handle_check(c.request));
    EXPECT_EQ(f.log.sink->messages(), std::vector<std::string>{c.warning});
  }
  EXPECT_EQ(h->calls(), 0u);
  // A profile without retries reaches the caller as an error.
  EXPECT_THROW(f.config.handle_check({{"endpoint", "x"}, {"check_profile", "noretries"}}), MissingEntry);
}

}  // namespace
}  // namespace zelkor
