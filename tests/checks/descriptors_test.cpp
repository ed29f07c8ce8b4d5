// The dispatch while this process is out of file descriptors: every built-in check type's
// attempt, and a failure a type cannot trace to the shortage, give OutOfDescriptors rather than
// a result of the target; with descriptors to spare the same records give their own results.

#include "checks/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <variant>
#include <vector>

#include "checks/check_registry.h"
#include "checks/check_types.h"
#include "common/handles.h"
#include "support/fake_handler.h"
#include "support/process.h"

namespace zelkor {
namespace {

// Takes every descriptor this process may still open (its soft limit lowered first, so that
// takes only a few hundred) and gives them back, with the limit, at its end.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Lowers and never raises: a soft limit of 1024 becomes 256, one of 100 stays 100. The hard
    // limit is left alone, so the destructor may put the soft one back without privileges.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      // The first open that fails ends the loop; from then on the process has no free descriptor
      // until held_ is cleared.
      if (!fd) break;
      held_.push_back(std::move(fd));
    }
  }
  ~DescriptorsUsedUp() {
    // Closes the descriptors here, before the limit goes back up; left to the member's own
    // destructor, they would close after it.
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<UniqueFd> held_;
};

// One check type's profile with an endpoint record that names that profile in check_profile.
struct Case {
  std::string name;
  Value profile;
  Value endpoint;
};

// Builds one case per built-in type, all aimed at the loopback address. The type string doubles as
// the profile name, which is how each endpoint finds its profile. With retries at 0 a dispatch
// makes a single attempt.
std::vector<Case> every_type(int closed_port) {
  const std::string port = std::to_string(closed_port);
  auto profile = [](const std::string& type, Value extra = Value::object()) {
    Value p = {{"profile_name", type}, {"_type", type}, {"alert_hostname", "h"}, {"retries", 0}};
    // Merges the type's own settings into the common ones; a key present in both would take the
    // value from extra.
    p.merge_patch(extra);
    return p;
  };
  auto endpoint = [](const std::string& type, const std::string& url) {
    return Value{{"endpoint", url}, {"check_profile", type}};
  };
  return {
      {"tcp", profile("zelkor:tcp:1", {{"timeouts", {{"connect", 2}}}}),
       endpoint("zelkor:tcp:1", "tcp://127.0.0.1:" + port)},
      {"http",
       profile("zelkor:http:1",
               {{"timeouts", {{"response", 2}}},
                {"return_codes", {{"successful", {200}}}},
                {"redirect_handling",
                 {{"follow", false},
                  {"leave_domain", false},
                  {"leave_fqdn", false},
                  {"max_redirects", 0}}},
                {"content_checks", {{"negative", Value::array()}, {"positive", Value::array()}}}}),
       endpoint("zelkor:http:1", "http://127.0.0.1:" + port + "/")},
      {"tls", profile("zelkor:tls:1", {{"timeouts", {{"connect", 2}, {"response", 2}}}}),
       endpoint("zelkor:tls:1", "tls://127.0.0.1:" + port)},
      {"dns", profile("zelkor:dns:1", {{"timeouts", {{"response", 1}}}}),
       endpoint("zelkor:dns:1", "dns://127.0.0.1:" + port + "/host.example.test")},
      {"icmp", profile("zelkor:icmp:1", {{"timeouts", {{"response", 1}}}, {"count", 1}}),
       endpoint("zelkor:icmp:1", "icmp://127.0.0.1")},
  };
}

TEST(DescriptorShortage, EveryTypesAttemptGivesNoResultOfTheTarget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks open descriptors, and fail when none is left";
#endif
  CheckRegistry checks;
  checks.add_check_handlers(builtin_check_types());
  const test::ClosedPort closed;
  const auto cases = every_type(closed.port());
  // Profiles are registered while descriptors are still free, so the shortage falls on the
  // dispatch alone.
  for (const auto& k : cases) checks.add_check_profile(k.profile);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // Lives only to the end of this block, so the second dispatch below has descriptors again.
      DescriptorsUsedUp used_up;
      const Dispatched out = checks.dispatch(k.endpoint, {});
      ASSERT_TRUE(std::holds_alternative<OutOfDescriptors>(out)) << out.index();
      // This is the system's text for EMFILE, the limit of the process; ENFILE, the limit of the
      // whole system, reads differently.
      EXPECT_EQ(std::get<OutOfDescriptors>(out).reason, "Too many open files");
    }
    // With descriptors to spare, the closed port (or an unanswered query) is the target's.
    if (k.name == "tcp" || k.name == "http" || k.name == "tls") {
      const Dispatched out = checks.dispatch(k.endpoint, {});
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const CheckResult>>(out)) << out.index();
      EXPECT_EQ(std::get<std::shared_ptr<const CheckResult>>(out)->rc, 2);
    }
  }
}

// The profile allows 3 retries, so the number of calls shows whether the dispatch went on: an
// ordinary failure takes 1 + 3 = 4 attempts, a shortage ends it after the first.
TEST(DescriptorShortage, AFailureWhileNoDescriptorCanBeOpenedIsNotTheTargets) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks open descriptors, and fail when none is left";
#endif
  CheckRegistry checks;
  auto handler = std::make_shared<test::ScriptedHandler>("t:1", std::vector<int>{2});
  checks.add_check_handler(handler);
  checks.add_check_profile({{"profile_name", "p"}, {"_type", "t:1"}, {"retries", 3}});
  const Value record = {{"endpoint", "x"}, {"check_profile", "p"}};
  // used_up takes all descriptors for the dispatch, before runs inside each attempt, and no_result
  // expects OutOfDescriptors instead of a check result.
  struct Row {
    std::string name;
    std::vector<int> script;
    bool used_up;
    std::function<void()> before;
    bool no_result;
    std::size_t attempts;
  };
  // A success stands even when nothing can be opened, but a shortage that was raised or noted
  // during the attempt outweighs the scripted 0.
  const std::vector<Row> rows = {
      {"a failure while none can be opened", {2}, true, nullptr, true, 1},
      {"a success while none can be opened", {0}, true, nullptr, false, 1},
      {"a type that raises the shortage",
       {0},
       false,
       [] { throw DescriptorShortage(EMFILE); },
       true,
       1},
      {"a type whose library noted it",
       {0},
       false,
       [] { note_descriptor_shortage(ENFILE); },
       true,
       1},
      {"a failure with descriptors to spare", {2}, false, nullptr, false, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    handler->set_script(r.script);
    // The hook holds r by reference, so it may be called only within this pass of the loop. Rows
    // with nullptr have an empty function, hence the test before the call.
    handler->before_each([&](const Value&) {
      if (r.before) r.before();
    });
    std::optional<DescriptorsUsedUp> used_up;
    if (r.used_up) used_up.emplace();
    const Dispatched out = checks.dispatch(record, {});
    // Gives the descriptors back before the expectations run, so that the shortage covers nothing
    // but the dispatch.
    used_up.reset();
    EXPECT_EQ(std::holds_alternative<OutOfDescriptors>(out), r.no_result) << out.index();
    EXPECT_EQ(handler->calls(), r.attempts);
  }
  // A shortage noted and not taken does not reach the next dispatch.
  note_descriptor_shortage(EMFILE);
  // Drops the last row's hook, whose reference to r ended with the loop.
  handler->before_each(nullptr);
  handler->set_script({0});
  // Had the note above survived, this success would turn into OutOfDescriptors, as in the row
  // whose library noted the shortage.
  EXPECT_TRUE(
      std::holds_alternative<std::shared_ptr<const CheckResult>>(checks.dispatch(record, {})));
}

}  // namespace
}  // namespace zelkor
