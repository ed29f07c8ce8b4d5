#include "checks/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/pcre2_handles.h"
#include "support/fake_clock.h"
#include "support/pattern_bait.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The message of the RegexError a search raises; "" when it raises none.
std::string search_error(const Regex& re, std::string_view subject, SearchBudget& budget) {
  try {
    re.search(subject, budget);
  } catch (const RegexError& e) {
    return e.what();
  }
  return "";
}

// The pattern searched as written, straight through PCRE2: what a search must still find.
bool plain_search(const std::string& pattern, std::string_view subject, Regex::Mode mode) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  const std::uint32_t options = mode == Regex::Mode::text ? PCRE2_UTF | PCRE2_MATCH_INVALID_UTF : 0;
  Pcre2CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options, &err, &offset, nullptr));
  if (!code) ADD_FAILURE() << "does not compile: " << pattern;
  Pcre2MatchDataPtr md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                     md.get(), nullptr) >= 0;
}

TEST(RegexBudget, DeadlineEndsSearchesThatBacktrackAtEveryPosition) {
  // Unbounded, each of these takes tens of seconds over the bait.
  const std::string bait = test::backtracking_bait(16 * 1024);
  const std::string hostile = test::BACKTRACKING_PATTERN;
  struct Case {
    const char* name;
    std::string pattern;
    Regex::Mode mode;
  };
  const Case cases[] = {
      {"text", hostile, Regex::Mode::text},
      {"bytes", hostile, Regex::Mode::bytes},
      {"behind start-of-pattern options", "(*UTF)(*LIMIT_DEPTH=100000)(*CR)" + hostile,
       Regex::Mode::bytes},
      {"interpreter", "(*NO_JIT)" + hostile, Regex::Mode::text},
      {"second alternative", "nowhere|" + hostile, Regex::Mode::text},
      {"with a callout of its own", "(?C1)" + hostile, Regex::Mode::text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Regex re = Regex::compile(c.pattern, c.mode);
    const auto t0 = Clock::now();
    SearchBudget budget(t0 + 200ms, *system_clock());  // raised to the least time a budget gives
    EXPECT_EQ(search_error(re, bait, budget), "time limit reached");
    const double took = seconds_since(t0);
    EXPECT_GE(took, SearchBudget::MIN_SECONDS * 0.9);
    EXPECT_LT(took, 10.0);
  }
}

TEST(RegexBudget, ALimitUsedUpStillLetsAnOrdinarySearchRun) {
  // A start position at every "h": the clock is read a million times after the deadline.
  const Regex re = Regex::compile("healthy", Regex::Mode::text);
  const std::string page = std::string(1u << 20, 'h') + "healthy";
  SearchBudget spent(Clock::now() - 10s, *system_clock());
  EXPECT_TRUE(re.search(page, spent));
  EXPECT_FALSE(re.search(std::string(1u << 20, 'h'), spent));
}

// The caller's clock tells how much time is left, whatever its readings are: two seconds by a
// fake clock that stands near its epoch are two seconds of search.
TEST(RegexBudget, TheTimeLeftIsReadOnTheCallersClock) {
  test::FakeClock fake;
  const Regex re = Regex::compile(test::BACKTRACKING_PATTERN, Regex::Mode::text);
  const auto t0 = Clock::now();
  SearchBudget budget(fake.steady() + 2s, fake);
  EXPECT_EQ(search_error(re, test::backtracking_bait(16 * 1024), budget), "time limit reached");
  const double took = seconds_since(t0);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 20.0);
}

TEST(RegexBudget, BytesAreChargedAcrossTheSearchesOfABudget) {
  const Regex re = Regex::compile("b", Regex::Mode::bytes);
  SearchBudget budget(Clock::now() + 60s, *system_clock(), 10);
  EXPECT_TRUE(re.search("aaaab", budget));
  EXPECT_FALSE(re.search("aaaaa", budget));  // exactly the bytes left
  EXPECT_EQ(budget.bytes_left(), 0u);
  EXPECT_EQ(search_error(re, "b", budget), "byte limit reached");
  EXPECT_FALSE(re.search("", budget));  // nothing to charge, so still searched
}

TEST(RegexSearch, PatternsKeepTheirMeaningUnderTheBudget) {
  struct Case {
    std::string pattern;
    std::string subject;
    Regex::Mode mode;
  };
  const auto text = Regex::Mode::text;
  const auto bytes = Regex::Mode::bytes;
  const Case cases[] = {
      {"", "anything", text},
      {"(*NOTEMPTY)", "anything", text},
      {"(*NOTEMPTY)(*NOTEMPTY_ATSTART)x?", "abc", text},
      {"(*CR)(?m)^b", "a\rb", bytes},
      {"(?m)^b", "a\rb", bytes},
      {"(*UCP)^\\w$", "\xc3\xa9", text},
      {"^\\w$", "\xc3\xa9", text},
      {"(*UTF)^.$", "\xc3\xa9", bytes},
      {"^.$", "\xc3\xa9", bytes},
      {"(*LIMIT_MATCH=1000000)(*NO_START_OPT)ab", "xxab", text},
      {"^foo", "a foo", text},
      {"\\Afoo|^bar", "foo", text},
      {"\\Gfoo", "xfoo", text},
      {"(?s).*foo", "a\nb foo", text},
      {".*foo", "a\nfoo", text},
      {"(*COMMIT)ab", "xxab", text},
      {"a+(*COMMIT)b", "aaac ab", text},
      {"aaa(*SKIP)(*FAIL)|ab", "aaab", text},
      {"(*FAIL)|ok", "ok", text},
      {"(?<=x)y", "xy", text},
      {"x\\Ky", "xy", text},
      {"(?x) h e a l t h y  # comment", "healthy", text},
      {"\\Qa.b", "a.b", text},
      {"(?i)SERVICE", "service", text},
      {"(a)\\1", "aa", text},
      {"(?<w>o)\\k<w>", "foo", text},
      {"caf\xc3\xa9", "caf\xc3\xa9", bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " in " + c.subject);
    EXPECT_EQ(Regex::compile(c.pattern, c.mode).search(c.subject),
              plain_search(c.pattern, c.subject, c.mode));
  }

  // Errors name their offsets in the pattern as written.
  struct Bad {
    std::string pattern;
    std::string message;
  };
  const Bad bad[] = {
      {"(unclosed", "missing closing parenthesis at offset 9"},
      {"?x", "quantifier does not follow a repeatable item at offset 0"},
      {"(*UTF)(", "missing closing parenthesis at offset 7"},
      {"a(*UTF)", "(*VERB) not recognized or malformed at offset 6"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.pattern);
    try {
      Regex::compile(b.pattern, Regex::Mode::text);
      ADD_FAILURE() << "compiled";
    } catch (const RegexError& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }
}

TEST(RegexSearch, LongRunsFitTheJitStack) {
  // Without a stack of its own, JIT code ran out of room between 800 and 1,200 characters.
  const Regex re = Regex::compile("(a|b)*!", Regex::Mode::text);
  for (std::size_t n : {800u, 1'200u, 10'000u, 150'000u}) {
    SCOPED_TRACE(n);
    SearchBudget budget(Clock::now() + 60s, *system_clock());
    EXPECT_TRUE(re.search(test::alternating_run(n), budget));
    // Every thread has a stack of its own.
    auto other =
        std::async(std::launch::async, [&] { return re.search(test::alternating_run(n)); });
    EXPECT_TRUE(other.get());
  }
  // Beyond the JIT stack the interpreter tries once more, and stops at its depth limit.
  SearchBudget budget(Clock::now() + 60s, *system_clock());
  const std::string run = test::alternating_run(1'000'000);
  EXPECT_EQ(search_error(re, run, budget), "matching depth limit exceeded");
  EXPECT_EQ(budget.bytes_left(), SearchBudget::MAX_BYTES - run.size());  // charged once
}

}  // namespace
}  // namespace zelkor
