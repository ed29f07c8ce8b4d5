/*
 * Drives Config directly, with no worker threads, through handler registration, profile
 * registration and handle_check. A test registers a handler first, then a profile whose _type
 * names that handler, then passes a request whose check_profile names the profile; the order
 * matters because a profile with an unknown _type is refused. Scripted handlers supply fixed
 * return codes and count their calls, so attempt counts can be compared exactly, while one test
 * runs the real HTTP check against a local target. The captured log is the second output under
 * test: many cases compare its lines word for word, which makes the wording and number of messages
 * part of the contract.
 */
#include "daemon/config.h"

#include <gtest/gtest.h>

#include "checks/check_http.h"
#include "common/errors.h"
#include "support/fake_handler.h"
#include "support/http_records.h"
#include "support/http_targets.h"
#include "support/log_capture.h"

namespace zelkor {
namespace {

using test::ScriptedHandler;

struct Fixture {
  // Must stay declared above config: members are initialised in declaration order, and config's
  // initialiser reads log.logger.
  test::CapturedLogger log = test::capture_logger();
  Config config{{.logger = log.logger}};
};

// Builds the smallest profile handle_check can run. retries is a Value rather than an int so that
// cases can pass -1, 1.5 or 1e18; the default of 0 means a single attempt.
Value profile(const std::string& name, const std::string& type, Value retries = 0) {
  return {{"profile_name", name}, {"_type", type}, {"retries", retries}};
}

TEST(ConfigHandlers, RegistrationMessages) {
  Fixture f;
  auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0});
  f.config.add_check_handler(h);
  EXPECT_EQ(f.config.handler_map.size(), 1u);
  // Three refusals that must throw: a null pointer, a handler with an empty type string, and a
  // second handler for the type registered just above. The first two share one message.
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
      // Reached only when nothing was thrown, so a handler that is wrongly accepted fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The refused duplicate must leave the first registration in place, so the pointer itself is
  // compared and not just the key.
  EXPECT_EQ(f.config.handler_map.at("t:1"), h);
  // The fixture sets nothing but the logger, so this pins the default number of worker threads.
  EXPECT_EQ(f.config.work_threads, 2);
}

// Feeds the same bad profiles to both registration forms: add_check_profile throws, while
// add_or_update_check_profile logs one warning and carries on. The two differ again on a name that
// already exists, where the first throws and the second replaces.
TEST(ConfigProfiles, StrictAndLenientRegistration) {
  Fixture f;
  f.config.add_check_handler(std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0}));
  struct Case {
    Value profile;
    std::string strict_message;  // empty: accepted
    std::string lenient_warning;
  };
  // The first six profiles are malformed: null, empty, not an object, no _type, an empty name, a
  // _type that is not text. The last is well formed but names a type with no handler, which has
  // its own message in both forms.
  const std::vector<Case> cases = {
      {Value(), "Improper profile provided",
       "WARNING Missing or invalid check profile object, skipping"},
      {Value::object(), "Improper profile provided",
       "WARNING Missing or invalid check profile object, skipping"},
      {Value::array({1}), "Improper profile provided",
       "WARNING Missing or invalid check profile object, skipping"},
      {{{"profile_name", "p"}},
       "Improper profile provided",
       "WARNING Missing or invalid check profile object, skipping"},
      {{{"profile_name", ""}, {"_type", "t:1"}},
       "Improper profile provided",
       "WARNING Missing or invalid check profile object, skipping"},
      {{{"profile_name", "p"}, {"_type", 1}},
       "Improper profile provided",
       "WARNING Missing or invalid check profile object, skipping"},
      {profile("p", "other:1"), "No handler exists for profile provided",
       "WARNING Check profile references invalid handler, skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.dump());
    try {
      f.config.add_check_profile(c.profile);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.strict_message);
    }
    // Drops earlier lines so that the comparison below sees only what the lenient call logged; a
    // second warning would fail it too.
    f.log.sink->clear();
    f.config.add_or_update_check_profile(c.profile);
    EXPECT_EQ(f.log.sink->messages(), std::vector<std::string>{c.lenient_warning});
  }
  // Neither form may store a profile it refused, so after seven cases through both the map is
  // still empty.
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
  // Replacement has to install a new object rather than edit the stored one. held was taken while
  // retries was 1 and must still read 1 after the lookup by name gives 5.
  f.config.add_or_update_check_profile(profile("p", "t:1", 5));
  EXPECT_EQ((*f.config.find_profile("p"))["retries"], 5);
  EXPECT_EQ((*held)["retries"], 1);
}

// Attempts run until one returns 0 or retries + 1 have been made. With retries 2 and a constant rc
// of 2 there are three attempts; with rcs 1 then 0 the second ends the check early. Each failed
// attempt logs a debug line, the last one included, and a success logs none.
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
  // Edge cases of the count: retries -1 allows no attempt, so there is no result at all, and 1.5
  // allows two, as if attempts were numbered from 0 and ran while the number is not above retries.
  const std::vector<Case> cases = {
      {"one failed attempt", 0, {2}, 1, 2, {"DEBUG Retry check 1 on " + ep}},
      {"always failing",
       2,
       {2},
       3,
       2,
       {"DEBUG Retry check 1 on " + ep, "DEBUG Retry check 2 on " + ep,
        "DEBUG Retry check 3 on " + ep}},
      {"first succeeds", 6, {0}, 1, 0, {}},
      {"warning then ok", 6, {1, 0}, 2, 0, {"DEBUG Retry check 1 on " + ep}},
      {"negative retries", -1, {0}, 0, std::nullopt, {}},
      {"fractional retries",
       1.5,
       {2},
       2,
       2,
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
      // Ties the returned result to the last attempt; returning an earlier one would give a lower
      // number here.
      EXPECT_EQ((*result)["res"]["attempt"], c.attempts);
    } else {
      EXPECT_FALSE(result);
    }
    // The log is not cleared after registration, so this also requires that registering a valid
    // handler and profile logs nothing.
    EXPECT_EQ(f.log.sink->messages(), c.lines);
  }
}

// Limits above their bounds are checked as the bound: retries from the profile, the handler's
// limits from the check request (profile or endpoint record), with one warning each.
TEST(ConfigHandleCheck, LimitsAboveTheirBoundsAreCheckedAsTheBound) {
  // The limits this handler declares, as object, key and bound. The bound on retries is not listed
  // because Config applies it itself, whatever the handler declares.
  const RequestLimit limits[] = {{"timeouts", "response", TIME_LIMIT_BOUND},
                                 {"timeouts", "connect", TIME_LIMIT_BOUND},
                                 {"redirect_handling", "max_redirects", MAX_REDIRECTS_BOUND}};
  const std::string w = "WARNING Check profile p: ";
  struct Case {
    std::string name;
    Value retries;
    Value profile_extra;   // merged into the profile
    Value endpoint_extra;  // merged into the endpoint record
    std::size_t attempts;
    Value want_req;  // merged into overlay(profile, request): the request the handler gets
    std::vector<std::string> warnings;
  };
  // Within both time bounds, so cases using it expect no warning about time limits.
  const Value timeouts = {{"timeouts", {{"response", 30}, {"connect", 5}}}};
  // A bound is exceeded only by a value strictly above it: 100 and 3600 pass silently, while 100.5
  // and 3600.5 are cut and reported. Retries of 1e18 become 100, hence 101 attempts. An endpoint's
  // timeouts of 1e300 for response replace the profile's whole object, so the handler sees
  // response 3600 and no connect key.
  const std::vector<Case> cases = {
      {"at the bounds",
       100,
       {{"timeouts", {{"response", 3600}}}},
       {{"redirect_handling", {{"max_redirects", 100}}}},
       101,
       Value::object(),
       {}},
      {"retries 1e18",
       1e18,
       timeouts,
       Value::object(),
       101,
       Value::object(),
       {w + "retries 1e+18 is above the bound of 100; 100 is used"}},
      {"retries 101",
       101,
       timeouts,
       Value::object(),
       101,
       Value::object(),
       {w + "retries 101 is above the bound of 100; 100 is used"}},
      {"fractional retries above",
       100.5,
       timeouts,
       Value::object(),
       101,
       Value::object(),
       {w + "retries 100.5 is above the bound of 100; 100 is used"}},
      {"the profile's time limits",
       0,
       {{"timeouts", {{"response", 86400}, {"connect", 3600.5}}}},
       Value::object(),
       1,
       {{"timeouts", {{"response", 3600}, {"connect", 3600}}}},
       {w + "timeouts/response 86400 is above the bound of 3600; 3600 is used",
        w + "timeouts/connect 3600.5 is above the bound of 3600; 3600 is used"}},
      // The override replaces the profile's whole object; only the bounded key changes in it.
      {"an endpoint's own redirect bound",
       0,
       {{"redirect_handling", {{"max_redirects", 3}}}},
       {{"redirect_handling", {{"max_redirects", 1e9}, {"follow", false}}}},
       1,
       {{"redirect_handling", {{"max_redirects", 100}, {"follow", false}}}},
       {w + "an endpoint record's redirect_handling/max_redirects 1000000000.0 is above the "
            "bound of 100; 100 is used"}},
      {"an endpoint's own time limit under a profile within bounds",
       0,
       timeouts,
       {{"timeouts", {{"response", 1e300}}}},
       1,
       {{"timeouts", {{"response", 3600}}}},
       {w + "an endpoint record's timeouts/response 1e+300 is above the bound of 3600; 3600 is "
            "used"}},
      // Values that are not numbers are the handler's to refuse, as before.
      {"text and objects are left alone",
       0,
       {{"timeouts", {{"response", "86400"}, {"connect", {{"x", 1e9}}}}}},
       {{"redirect_handling", "lots"}},
       1,
       Value::object(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A constant failure makes each check use up its attempts, so the call count shows the bound
    // on retries that was really applied.
    auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{2});
    h->set_limits(limits);
    f.config.add_check_handler(h);
    Value prof = profile("p", "t:1", c.retries);
    prof.update(c.profile_extra);
    // A marker key behind the profile's own objects. If bounding removed an object and added it
    // again at the end, it would land after this key and the dump comparison below would fail.
    prof["after"] = "kept in place";
    f.config.add_or_update_check_profile(prof);
    Value request = {{"endpoint", "http://a.example/"}, {"check_profile", "p"}};
    request.update(c.endpoint_extra);
    auto result = f.config.handle_check(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(h->calls(), c.attempts);
    Value want = overlay(prof, request);
    // Puts in only the bounded objects. The retries cases have nothing to put in, so the request
    // the handler gets still carries the original retries, such as 1e18; the bound applies to the
    // loop alone.
    want.update(c.want_req);
    EXPECT_EQ((*result)["req"], want);
    // The keys keep the overlay's order: the bounded objects stay where the profile has them.
    EXPECT_EQ((*result)["req"].dump(), want.dump());
    // Failed attempts also log debug lines, up to 101 in a case, so the warnings are picked out by
    // prefix before comparing.
    std::vector<std::string> warnings;
    for (const auto& m : f.log.sink->messages()) {
      if (m.rfind("WARNING", 0) == 0) warnings.push_back(m);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(ConfigHandleCheck, ALimitWarningComesOncePerProfileAndKeyPerCycle) {
  Fixture f;
  // Succeeds at once, so retries of 1e6 cost one attempt per check while still being above the
  // bound and causing the warning.
  auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0});
  const RequestLimit limits[] = {{"timeouts", "response", TIME_LIMIT_BOUND}};
  h->set_limits(limits);
  f.config.add_check_handler(h);
  // Two profiles with identical excess values, so a record of past warnings keyed without the
  // profile's name would wrongly silence the second.
  for (const char* name : {"p", "q"}) {
    Value prof = profile(name, "t:1", 1e6);
    prof["timeouts"] = {{"response", 7200}};
    f.config.add_or_update_check_profile(prof);
  }
  auto count = [&](const std::string& text) { return f.log.sink->count("WARNING " + text); };
  const std::string p_retries =
      "Check profile p: retries 1000000.0 is above the bound of 100; 100 is used";
  const std::string p_time =
      "Check profile p: timeouts/response 7200 is above the bound of 3600; 3600 is used";
  const std::string p_own =
      "Check profile p: an endpoint record's timeouts/response 9000 is above the bound of 3600; "
      "3600 is used";
  const std::string q_retries =
      "Check profile q: retries 1000000.0 is above the bound of 100; 100 is used";
  const Value a = {{"endpoint", "http://a.example/"}, {"check_profile", "p"}};
  const Value b = {{"endpoint", "http://b.example/"}, {"check_profile", "p"}};
  // Exceeds the same key as the profile does, but from the endpoint record. That warning is
  // counted apart from the profile's, so both are expected once.
  const Value own = {{"endpoint", "http://c.example/"},
                     {"check_profile", "p"},
                     {"timeouts", {{"response", 9000}}}};
  const Value other = {{"endpoint", "http://d.example/"}, {"check_profile", "q"}};
  // Twelve checks in one cycle. Endpoints a and b share profile p, so neither the second endpoint
  // nor the later rounds may repeat a warning.
  for (int i = 0; i < 3; ++i) {
    f.config.handle_check(a);
    f.config.handle_check(b);
    f.config.handle_check(own);
    f.config.handle_check(other);
  }
  EXPECT_EQ(count(p_retries), 1u);
  EXPECT_EQ(count(p_time), 1u);
  EXPECT_EQ(count(p_own), 1u);
  EXPECT_EQ(count(q_retries), 1u);
  // Starting a new cycle forgets what was already reported. Only endpoint a is checked afterwards,
  // so p's two counts rise to 2 while q's stays at 1.
  f.config.new_warning_cycle();
  f.config.handle_check(a);
  EXPECT_EQ(count(p_retries), 2u);
  EXPECT_EQ(count(p_time), 2u);
  EXPECT_EQ(count(q_retries), 1u);
}

// Once the exit flag is set no further attempt starts; the last attempt's result is returned,
// so the worker handles it as any other.
TEST(ConfigHandleCheck, TheExitFlagEndsTheRetriesAfterTheAttemptInProgress) {
  struct Case {
    const char* name;
    Value retries;
    std::size_t exit_during;  // the attempt during which the flag is set; 0: never
    std::size_t attempts;
  };
  // With retries 4 a full run is five attempts, so setting the flag during the fifth changes
  // nothing. With 1e18, stopping after two shows that the flag ends the loop well before the
  // bound.
  const Case cases[] = {
      {"never set", 4, 0, 5},
      {"set during the first attempt", 4, 1, 1},
      {"set during the third attempt", 4, 3, 3},
      {"set during the last attempt", 4, 5, 5},
      {"huge retries", 1e18, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{2});
    // The counter lives inside the callback and is raised before comparing, so the first attempt
    // is number 1 and an exit_during of 0 matches none.
    h->before_each([&, n = std::size_t{0}](const Value&) mutable {
      if (++n == c.exit_during) f.config.set_exit();
    });
    f.config.add_check_handler(h);
    f.config.add_or_update_check_profile(profile("p", "t:1", c.retries));
    auto result =
        f.config.handle_check({{"endpoint", "http://a.example/"}, {"check_profile", "p"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(h->calls(), c.attempts);
    EXPECT_EQ((*result)["res"]["attempt"], c.attempts);
    EXPECT_EQ((*result)["rc"], 2);
    // The attempt that was running when the flag was set still logs its failure line, exactly
    // once.
    EXPECT_EQ(f.log.sink->count("DEBUG Retry check " + std::to_string(c.attempts) +
                                " on http://a.example/"),
              1u);
  }
}

// A redirect chain cut short by the stop has no verdict on the target: no result reaches the
// worker, so nothing is stored, alerted or measured for it. A chain that ended on its own before
// the flag was set is handled as any other.
TEST(ConfigHandleCheck, AChainCutShortByTheStopGivesNoResult) {
  // Shared by both cases, which is why its request counts are cleared at the start of each. /loop
  // redirects to itself, so such a chain has no natural end.
  test::HttpTarget target;
  target.script("/loop", {.status = 301, .headers = {{"Location", "/loop"}}, .body = "again"});
  target.script("/ok", {.body = "fine"});
  struct Case {
    const char* name;
    const char* path;
    bool result;
  };
  const Case cases[] = {
      {"stop during a redirect loop", "/loop", false},
      {"stop after a chain that ended", "/ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    target.clear_requests();
    // The flag is set once the target has answered two requests of the chain (or the only one).
    f.config.add_check_handler(std::make_shared<HttpCheck>(HttpCheckOptions{.stop_requested = [&] {
      // The callback both sets the flag and reports it. Tying the stop to the number of requests
      // seen, instead of to a timer, makes the point of interruption the same on each run.
      if (target.count("/loop") >= 2 || target.count("/ok") >= 1) f.config.set_exit();
      return f.config.exiting();
    }}));
    // Retries are allowed on purpose: a chain cut short must not be started again by the retry
    // loop.
    f.config.add_or_update_check_profile(test::http_profile(R"({"retries": 3})"));
    f.log.sink->clear();
    auto result = f.config.handle_check(test::http_endpoint_record(target.url(c.path)));
    EXPECT_EQ(result != nullptr, c.result);
    // Two requests are the most the loop may receive; a third would mean that another hop or
    // another attempt began after the stop.
    EXPECT_LE(target.count("/loop"), 2u);
    for (const auto& m : f.log.sink->messages()) EXPECT_FALSE(m.starts_with("WARNING")) << m;
  }
}

// Bad requests are skipped with one warning and an empty result. A request without check_profile
// counts as malformed, while one whose check_profile is unknown or not text counts as an invalid
// reference.
TEST(ConfigHandleCheck, SkippedRequestsAndErrors) {
  Fixture f;
  auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{0});
  f.config.add_check_handler(h);
  f.config.add_or_update_check_profile(profile("p", "t:1"));
  // Registration accepts a profile without retries; the gap shows only when a check needs the
  // value, as the last expectation of this test relies on.
  f.config.add_or_update_check_profile({{"profile_name", "noretries"}, {"_type", "t:1"}});
  f.log.sink->clear();
  struct Case {
    Value request;
    std::string warning;
  } cases[] = {
      {Value(), "WARNING Missing or invalid check request object, skipping"},
      {Value::object(), "WARNING Missing or invalid check request object, skipping"},
      {{{"endpoint", "x"}}, "WARNING Missing or invalid check request object, skipping"},
      {{{"endpoint", "x"}, {"check_profile", "nope"}},
       "WARNING Check request references invalid profile, skipping"},
      {{{"endpoint", "x"}, {"check_profile", 3}},
       "WARNING Check request references invalid profile, skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    f.log.sink->clear();
    EXPECT_FALSE(f.config.handle_check(c.request));
    EXPECT_EQ(f.log.sink->messages(), std::vector<std::string>{c.warning});
  }
  // None of the skipped requests may reach the handler, although a valid handler and profile are
  // registered.
  EXPECT_EQ(h->calls(), 0u);
  // A profile without retries reaches the caller as an error.
  EXPECT_THROW(f.config.handle_check({{"endpoint", "x"}, {"check_profile", "noretries"}}),
               MissingEntry);
}

}  // namespace
}  // namespace zelkor
