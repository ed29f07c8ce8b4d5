#include "checks/check_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "checks/check_http.h"
#include "checks/check_types.h"
#include "support/fake_handler.h"
#include "support/http_records.h"
#include "support/http_targets.h"
#include "support/log_capture.h"

namespace zelkor {
namespace {

using test::ScriptedHandler;

// Each end of a dispatch is told apart, so that a caller can say why there is no result: the
// record's skip (with the daemon's text), retries below 0, and a chain the stop cut short.
TEST(CheckRegistryDispatch, EveryEndIsToldApart) {
  test::HttpTarget target;
  target.script("/loop", {.status = 301, .headers = {{"Location", "/loop"}}, .body = "again"});
  target.script("/ok", {.body = "fine"});

  CheckRegistry checks;
  bool stop = false;
  // One token for the dispatch and the chain: the stop comes once the loop was requested twice.
  const StopToken stop_token([&] {
    if (target.count("/loop") >= 2) stop = true;
    return stop;
  });
  checks.add_check_handler(std::make_shared<HttpCheck>());
  checks.add_check_handler(std::make_shared<ScriptedHandler>("t:1", std::vector<int>{2}));
  checks.add_or_update_check_profile(test::http_profile(R"({"retries": 3})"));
  checks.add_or_update_check_profile(
      {{"profile_name", "never"}, {"_type", "t:1"}, {"retries", -1}});
  checks.add_or_update_check_profile({{"profile_name", "once"}, {"_type", "t:1"}, {"retries", 0}});

  using Result = std::shared_ptr<const CheckResult>;
  struct Case {
    const char* name;
    Value request;
    Dispatched want;  // for a result: its rc
  };
  const Case cases[] = {
      {"not an object", Value("x"),
       CheckSkip{SkipReason::bad_request, "Missing or invalid check request object, skipping"}},
      {"no profile",
       {{"endpoint", "x"}, {"check_profile", "gone"}},
       CheckSkip{SkipReason::unknown_profile,
                 "Check request references invalid profile, skipping"}},
      {"retries below 0",
       {{"endpoint", "x"}, {"check_profile", "never"}},
       NoResult::retries_below_zero},
      {"a failed attempt",
       {{"endpoint", "x"}, {"check_profile", "once"}},
       std::make_shared<const CheckResult>(CheckResult{.rc = 2})},
      {"a chain that ended", test::http_endpoint_record(target.url("/ok")),
       std::make_shared<const CheckResult>(CheckResult{.rc = 0})},
      {"a chain the stop cut short", test::http_endpoint_record(target.url("/loop")),
       NoResult::cut_short_by_stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = test::capture_logger();
    stop = false;
    const Dispatched got =
        checks.dispatch(c.request, {.stop = stop_token, .log = log.logger.get()});
    ASSERT_EQ(got.index(), c.want.index());
    if (const auto* skip = std::get_if<CheckSkip>(&c.want)) {
      EXPECT_EQ(std::get<CheckSkip>(got).reason, skip->reason);
      EXPECT_STREQ(std::get<CheckSkip>(got).text, skip->text);
    } else if (const auto* none = std::get_if<NoResult>(&c.want)) {
      EXPECT_EQ(std::get<NoResult>(got), *none);
    } else {
      EXPECT_EQ(std::get<Result>(got)->rc, std::get<Result>(c.want)->rc);
    }
    // The dispatch logs no skip itself: that is its caller's line.
    for (const auto& m : log.sink->messages()) EXPECT_FALSE(m.starts_with("WARNING")) << m;
  }
}

// Without a stop question and a log, a dispatch runs every attempt and writes nothing.
TEST(CheckRegistryDispatch, HooksMayBeLeftOut) {
  CheckRegistry checks;
  auto h = std::make_shared<ScriptedHandler>("t:1", std::vector<int>{2});
  checks.add_check_handler(h);
  checks.add_or_update_check_profile({{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 150}});
  auto got = checks.dispatch({{"endpoint", "x"}, {"check_profile", "p"}}, {});
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const CheckResult>>(got));
  EXPECT_EQ(h->calls(), 101u);
}

// A type that reads the keys it is given.
class KeyedHandler final : public CheckHandler {
 public:
  KeyedHandler(std::string type, std::vector<const char*> keys)
      : type_(std::move(type)), keys_(std::move(keys)) {}
  const std::string& _type() const override { return type_; }
  CheckOutcome perform_single_check(const Value&, const Value&,
                                    const StopToken& = {}) const override {
    return CutShort{};
  }
  std::span<const char* const> known_keys() const override { return keys_; }

 private:
  std::string type_;
  std::vector<const char*> keys_;
};

// The keys something reads: those every check has, then each type's in the order of the type
// names, each once, whatever order the types were added in.
TEST(CheckRegistryKeys, UnionOfCommonAndEveryTypesKeys) {
  CheckRegistry checks;
  std::vector<std::string> want(std::begin(COMMON_KEYS), std::end(COMMON_KEYS));
  EXPECT_EQ(checks.known_keys(), want);

  checks.add_check_handler(std::make_shared<KeyedHandler>(
      "t:b:1", std::vector<const char*>{"endpoint", "shared", "only_b"}));
  checks.add_check_handler(std::make_shared<KeyedHandler>(
      "t:a:1", std::vector<const char*>{"only_a", "shared", "retries"}));
  for (const char* k : {"only_a", "shared", "endpoint", "only_b"}) want.emplace_back(k);
  EXPECT_EQ(checks.known_keys(), want);
}

TEST(CheckRegistryKeys, EveryBuiltInTypesKeysAreKnown) {
  CheckRegistry checks;
  const auto types = builtin_check_types();
  checks.add_check_handlers(types);
  const std::vector<std::string> known = checks.known_keys();
  for (const auto& type : types) {
    for (const char* key : type->known_keys()) {
      SCOPED_TRACE(type->_type() + " " + key);
      EXPECT_EQ(std::count(known.begin(), known.end(), key), 1);
    }
  }
  for (const char* key : COMMON_KEYS) EXPECT_EQ(std::count(known.begin(), known.end(), key), 1);
}

}  // namespace
}  // namespace zelkor
