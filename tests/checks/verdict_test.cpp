#include "checks/verdict.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/pattern_cache.h"
#include "common/errors.h"

namespace zelkor {
namespace {

const VerdictTexts TEXTS = {
    .normal = "normal",
    .warning = [](double e, double t) { return fmt::format("warning {} > {}", e, t); },
    .critical = [](double e, double t) { return fmt::format("critical {} > {}", e, t); },
};

// Thresholds are strict, critical overwrites warning, and a failed pattern overwrites both (the
// negative side's text last).
TEST(Rate, ThresholdsThenPatterns) {
  const Thresholds limits{.warning = 5, .critical = 10};
  const PatternMarkers held{{true}, {true}};
  const PatternMarkers positive_failed{{true, false}, {true}};
  const PatternMarkers negative_failed{{true}, {false}};
  const PatternMarkers both_failed{{false}, {false}};
  const PatternMarkers none{};
  struct Case {
    double elapsed;
    const PatternMarkers* markers;
    int rc;
    std::string text;
  };
  const Case cases[] = {
      {1, nullptr, 0, "normal"},
      {5, nullptr, 0, "normal"},
      {5.5, nullptr, 1, "warning 5.5 > 5"},
      {10, nullptr, 1, "warning 10 > 5"},
      {11, nullptr, 2, "critical 11 > 10"},
      {11, &held, 2, "critical 11 > 10"},
      {11, &none, 2, "critical 11 > 10"},
      {1, &positive_failed, 1, TEXT_POSITIVE_FAILED},
      {11, &positive_failed, 1, TEXT_POSITIVE_FAILED},
      {1, &negative_failed, 1, TEXT_NEGATIVE_FAILED},
      {11, &both_failed, 1, TEXT_NEGATIVE_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.elapsed, c.text));
    const Verdict v = rate(c.elapsed, limits, c.markers, TEXTS);
    EXPECT_EQ(v.rc, c.rc);
    EXPECT_EQ(v.text, c.text);
  }
}

const ThresholdRules RULES = {.warning_error = "warning is no number",
                              .critical_error = "critical is no number",
                              .unit = "seconds"};

// The fault is the first that the verdict's lookups meet (warning before critical, each missing
// before wrong); the notes name every problem.
TEST(ReadThresholds, FaultInLookupOrderAndEveryProblemNoted) {
  using Kind = RequestFault::Kind;
  const std::string at = "alert_thresholds/rt/";
  struct Case {
    const char* request;
    std::optional<Kind> kind;  // nothing: read
    std::string fault;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {R"({"alert_thresholds": {"rt": {"warning": 1, "critical": 2.5}}})", {}, "", {}},
      {R"({})", Kind::missing, "'alert_thresholds'", {"alert_thresholds is missing"}},
      {R"({"alert_thresholds": {"rt": 3}})",
       Kind::missing,
       "'warning'",
       {"alert_thresholds/rt must be an object"}},
      {R"({"alert_thresholds": {"rt": {"critical": "x"}}})",
       Kind::missing,
       "'warning'",
       {at + "warning is missing", at + "critical must be a number of seconds"}},
      {R"({"alert_thresholds": {"rt": {"warning": "x"}}})",
       Kind::invalid,
       "warning is no number",
       {at + "warning must be a number of seconds", at + "critical is missing"}},
      {R"({"alert_thresholds": {"rt": {"warning": 1}}})",
       Kind::missing,
       "'critical'",
       {at + "critical is missing"}},
      {R"({"alert_thresholds": {"rt": {"warning": 1, "critical": null}}})",
       Kind::invalid,
       "critical is no number",
       {at + "critical must be a number of seconds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Value request = Value::parse(c.request);
    for (bool noted : {true, false}) {
      RequestReader reader(request);
      const Field<Thresholds> got = read_thresholds(reader, "rt", RULES, noted);
      EXPECT_EQ(reader.take(), noted ? c.notes : std::vector<std::string>{}) << noted;
      if (!c.kind) {
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.get().warning, 1);
        EXPECT_EQ(got.get().critical, 2.5);
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.fault()->kind, *c.kind);
      EXPECT_EQ(got.fault()->text, c.fault);
    }
  }
}

std::string compile_message(const char* pattern) {
  try {
    Regex::compile(pattern, Regex::Mode::text);
  } catch (const RegexError& e) {
    return e.what();
  }
  return "compiled";
}

// The check's own error for a failed pattern, naming where it is.
const PatternRules RAISING = {
    .not_array = [](std::string_view side) { return fmt::format("{} is no array", side); },
    .not_text = "a pattern is no text",
    .failed = [](const RegexError& e, bool searched, std::string_view side,
                 std::size_t index) -> void {
      throw InvalidArgument(
          fmt::format("{} {} {}: {}", searched ? "searched" : "compiled", side, index, e.what()));
    },
};

// Reading the lists raises nothing: each fault is raised when the run reaches its side or
// pattern, so an earlier one wins.
TEST(RunPatternLists, MarkersAndTheFirstFaultReached) {
  struct Case {
    const char* lists;
    std::vector<bool> positive, negative;
    std::string error;  // empty: the markers
  };
  const std::string paren = compile_message("(");
  const std::vector<Case> cases = {
      {R"({"positive": ["hello", "nope"], "negative": ["nope", "wor.d"]})",
       {true, false},
       {true, false}},
      {R"({})", {}, {}},
      {R"(5)", {}, {}},
      {R"({"negative": ["x"]})", {}, {true}},
      {R"({"positive": "hello"})", {}, {}, "positive is no array"},
      {R"({"positive": ["hello"], "negative": {"a": 1}})", {}, {}, "negative is no array"},
      {R"({"positive": "x", "negative": ["("]})", {}, {}, "positive is no array"},
      {R"({"positive": ["hello", 5, "("]})", {}, {}, "a pattern is no text"},
      {R"({"positive": ["("], "negative": [5]})", {}, {}, "compiled positive 0: " + paren},
      {R"({"positive": ["hello"], "negative": ["x", "("]})",
       {},
       {},
       "compiled negative 1: " + paren},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lists);
    const Value lists = Value::parse(c.lists);
    const PatternLists read = read_pattern_lists(lists, Regex::Mode::text);
    SearchBudget budget;
    if (c.error.empty()) {
      const PatternMarkers m = run_pattern_lists(read, "hello world", budget, RAISING);
      EXPECT_EQ(m.positive, c.positive);
      EXPECT_EQ(m.negative, c.negative);
      continue;
    }
    try {
      run_pattern_lists(read, "hello world", budget, RAISING);
      ADD_FAILURE() << "nothing raised";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// A search that cannot finish is reported as searched; should the check's rule return, the error
// itself is raised: the search's, or InvalidPatternError with PCRE2's message.
TEST(RunPatternLists, FailedSearchesAndRulesThatReturn) {
  const Value searched = Value::parse(R"({"positive": ["hello"]})");
  SearchBudget empty(0);
  try {
    run_pattern_lists(read_pattern_lists(searched, Regex::Mode::text), "hello", empty, RAISING);
    ADD_FAILURE() << "nothing raised";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "searched positive 0: byte limit reached");
  }

  PatternRules returning = RAISING;
  returning.failed = [](const RegexError&, bool, std::string_view, std::size_t) {};
  SearchBudget none_left(0);
  EXPECT_THROW(run_pattern_lists(read_pattern_lists(searched, Regex::Mode::text), "hello",
                                 none_left, returning),
               RegexError);
  const Value bad = Value::parse(R"({"negative": ["("]})");
  SearchBudget budget;
  try {
    run_pattern_lists(read_pattern_lists(bad, Regex::Mode::text), "hello", budget, returning);
    ADD_FAILURE() << "nothing raised";
  } catch (const InvalidPatternError& e) {
    EXPECT_EQ(e.what(), compile_message("("));
  }
}

}  // namespace
}  // namespace zelkor
