// The HTTP check's JSON conditions: pointers as RFC 6901 writes them, the conditions read from
// json_checks with the problems operators are shown, and their verdicts over bodies, hostile
// ones included (nesting far past the bound, duplicate names, a deadline that has passed).

#include "checks/http_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/value.h"

namespace zelkor {
namespace {

using http::JsonChecks;
using http::JsonOutcome;

// Follows the JSON conditions from their text to their verdicts. A pointer is split into tokens,
// read_json_checks turns the configured list into usable conditions and a list of problems, and
// run_json_checks applies the conditions to a body within a time budget. The outcome carries a
// marker for each condition and one failure text; a body that cannot be read gives the text
// without markers, and a passed deadline throws instead. The larger tests are tables whose rows
// run under a trace label, so a failure names its row.
TEST(HttpJsonTest, PointerTokens) {
  struct Case {
    const char* pointer;
    // nullopt means the text is no pointer. An empty list is a valid pointer to the whole
    // document, which differs from "/", whose single token is the empty name.
    std::optional<std::vector<std::string>> tokens;
  };
  // In "/~01" the "~0" becomes "~" and the "1" after it stays, giving "~1". Decoding "~0" over the
  // whole text first and "~1" afterwards would wrongly end at "/". Empty tokens count too: "//x/"
  // has three.
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {"/", std::vector<std::string>{""}},
      {"/a/0/b", std::vector<std::string>{"a", "0", "b"}},
      {"/a~1b/m~0n", std::vector<std::string>{"a/b", "m~n"}},
      {"/~01", std::vector<std::string>{"~1"}},
      {"//x/", std::vector<std::string>{"", "x", ""}},
      {"/caf\xC3\xA9", std::vector<std::string>{"caf\xC3\xA9"}},
      {"a/b", std::nullopt},
      {"/a~2", std::nullopt},
      {"/a~", std::nullopt},
      {"#/a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(http::json_pointer_tokens(c.pointer), c.tokens);
  }
}

TEST(HttpJsonTest, ProblemsOfTheConditions) {
  struct Case {
    const char* label;
    const char* list;
    // Entries with a problem are left out while sound ones beside them stay: where the second
    // entry is plain text, one of the two remains usable.
    std::size_t usable;
    // Compared as a whole, so the order and the exact wording count. One entry can give several:
    // {"pointer": 1} is reported for its pointer and for having none of the three tests.
    std::vector<std::string> problems;
  };
  // In the first row "equals": null and "exists": false count as given, so the presence of the key
  // decides, not its value. Positions in the texts start at 0: json_checks[1] is the second entry.
  const Case cases[] = {
      {"each kind",
       R"([{"pointer": "/a", "equals": {"b": [1]}}, {"pointer": "", "exists": false},
                        {"pointer": "/v", "matches": "^2\\."}, {"pointer": "/n", "equals": null}])",
       4,
       {}},
      {"an empty list", "[]", 0, {}},
      {"not a list", R"({"pointer": "/a"})", 0, {"json_checks must be a list of conditions"}},
      {"an entry that is no object",
       R"([{"pointer": "/a", "exists": true}, "/a"])",
       1,
       {"json_checks[1] must be an object with a pointer and one of equals, matches, exists"}},
      {"no pointer", R"([{"exists": true}])", 0, {"json_checks[0]/pointer is missing"}},
      {"a pointer that is not text",
       R"([{"pointer": 3, "exists": true}])",
       0,
       {"json_checks[0]/pointer must be a JSON pointer (text)"}},
      {"pointer syntax",
       R"([{"pointer": "status", "exists": true},
                             {"pointer": "/a~2", "equals": 1}])",
       0,
       {"json_checks[0]/pointer \"status\" is not a JSON pointer (it is empty or starts with "
        "\"/\", and each \"~\" is followed by 0 or 1)",
        "json_checks[1]/pointer \"/a~2\" is not a JSON pointer (it is empty or starts with "
        "\"/\", and each \"~\" is followed by 0 or 1)"}},
      {"none of the three",
       R"([{"pointer": "/a"}])",
       0,
       {"json_checks[0] must have exactly one of equals, matches, exists"}},
      {"two of the three",
       R"([{"pointer": "/a", "equals": 1, "exists": true}])",
       0,
       {"json_checks[0] must have exactly one of equals, matches, exists"}},
      {"matches not text",
       R"([{"pointer": "/a", "matches": 5}])",
       0,
       {"json_checks[0]/matches must be a pattern (text)"}},
      {"matches that does not compile",
       R"([{"pointer": "/a", "matches": "("}])",
       0,
       {"json_checks[0]/matches \"(\" does not compile: missing closing parenthesis at offset 1"}},
      {"exists not a boolean",
       R"([{"pointer": "/a", "exists": 1}])",
       0,
       {"json_checks[0]/exists must be true or false"}},
      {"every problem of one entry",
       R"([{"pointer": 1}])",
       0,
       {"json_checks[0]/pointer must be a JSON pointer (text)",
        "json_checks[0] must have exactly one of equals, matches, exists"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Has to outlive checks, whose conditions refer into this value.
    const Value list = Value::parse(c.list);
    std::vector<std::string> problems;
    const JsonChecks checks = http::read_json_checks(list, problems);
    // Holds in every row, even for an empty list and for a value that is no list, so it does not
    // mean that there is a condition to run.
    EXPECT_TRUE(checks.present);
    EXPECT_EQ(checks.conditions.size(), c.usable);
    EXPECT_EQ(problems, c.problems);
  }
}

// Keeps the parsed list and the conditions read from it in one object, so that they live equally
// long. A copy's conditions would still point into the list of the original, so each test builds
// its object in place.
struct Conditions {
  Value list;  // kept: the conditions view into it
  JsonChecks checks;
  explicit Conditions(const char* json) : list(Value::parse(json)) {
    std::vector<std::string> problems;
    checks = http::read_json_checks(list, problems);
    // A mistake in a table row's conditions is reported here, not later as a puzzling verdict.
    EXPECT_TRUE(problems.empty());
  }
  JsonOutcome over(std::string_view body) const {
    // A new budget for each run, so time spent on one body is not charged to another.
    SearchBudget budget;
    return http::run_json_checks(checks, body, budget);
  }
};

// Turns "PFF" into {true, false, false}; a character other than 'P' counts as false.
std::vector<bool> marks(const char* pf) {
  std::vector<bool> out;
  for (const char* c = pf; *c != '\0'; ++c) out.push_back(*c == 'P');
  return out;
}

TEST(HttpJsonTest, VerdictsOverBodies) {
  struct Case {
    const char* label;
    const char* conditions;
    std::string body;
    std::optional<std::string> held;  // "PF..." per condition; nothing: none ran
    // The text of the first condition that failed, or the reason the body could not be read;
    // nothing when all conditions hold.
    std::optional<std::string> failure;
  };
  // "b" stands before "a" in flags on purpose: equals must ignore that order, while matches sees
  // the compact text with the body's own order, {"b":2,"a":1}. "none" is there to tell a null
  // value from a missing one.
  const std::string health =
      R"({"status": "ok", "version": "2.4.1", "items": [{"id": 7}, {"name": "x"}],
          "load": 0.5, "count": 3, "flags": {"b": 2, "a": 1}, "none": null, "a/b": 1, "m~n": 2})";
  // With a repeated name, /a/b is found in the first "a", but the later "a" replaces it, so the
  // markers are "FP". A long value is cut after 200 characters of its JSON text: the opening quote
  // and 199 of the 500 x. The unclosed runs of brackets must report the depth, not a syntax error,
  // which shows that reading stops at the bound and does not go on to the end of the input.
  const std::vector<Case> cases = {
      {"equals text", R"([{"pointer": "/status", "equals": "ok"}])", health, "P", std::nullopt},
      {"equals text, another value", R"([{"pointer": "/status", "equals": "degraded"}])",
       R"({"status": "ok"})", "F", R"(/status is "ok", expected "degraded")"},
      {"the texts of the example", R"([{"pointer": "/status", "equals": "ok"}])",
       R"({"status": "degraded"})", "F", R"(/status is "degraded", expected "ok")"},
      {"equals a number, whatever its form", R"([{"pointer": "/count", "equals": 3.0},
                                                 {"pointer": "/load", "equals": 0.5}])",
       health, "PP", std::nullopt},
      {"equals an object in any member order",
       R"([{"pointer": "/flags", "equals": {"a": 1, "b": 2}}])", health, "P", std::nullopt},
      {"equals null", R"([{"pointer": "/none", "equals": null}])", health, "P", std::nullopt},
      {"equals an array element", R"([{"pointer": "/items/0/id", "equals": 7}])", health, "P",
       std::nullopt},
      {"an element that is not there", R"([{"pointer": "/items/1/id", "equals": 7}])", health, "F",
       "/items/1/id does not exist"},
      {"the text of the example, exists", R"([{"pointer": "/items/0/id", "exists": true}])",
       R"({"items": []})", "F", "/items/0/id does not exist"},
      {"escaped tokens",
       R"([{"pointer": "/a~1b", "equals": 1}, {"pointer": "/m~0n", "equals": 2}])", health, "PP",
       std::nullopt},
      {"an index with a leading zero names nothing",
       R"([{"pointer": "/items/00", "exists": true}])", health, "F", "/items/00 does not exist"},
      {"\"-\" names nothing", R"([{"pointer": "/items/-", "exists": false}])", health, "P",
       std::nullopt},
      {"below a scalar", R"([{"pointer": "/status/x", "exists": true}])", health, "F",
       "/status/x does not exist"},
      {"exists false over a value", R"([{"pointer": "/none", "exists": false}])", health, "F",
       "/none is null, expected it not to exist"},
      {"matches text as itself", R"([{"pointer": "/version", "matches": "^2\\.4\\."}])", health,
       "P", std::nullopt},
      {"matches fails", R"([{"pointer": "/version", "matches": "^3"}])", health, "F",
       R"(/version is "2.4.1", which does not match "^3")"},
      {"matches other values as compact JSON", R"([{"pointer": "/flags", "matches": "^\\{\"b\":2,"},
                                                   {"pointer": "/count", "matches": "^3$"}])",
       health, "PP", std::nullopt},
      {"the whole body", R"([{"pointer": "", "equals": [1, 2]}])", "[1, 2]", "P", std::nullopt},
      {"the whole body, another value", R"([{"pointer": "", "equals": [1]}])", "[1, 2]", "F",
       "The body is [1,2], expected [1]"},
      {"a scalar body", R"([{"pointer": "", "equals": "up"}, {"pointer": "/a", "exists": false}])",
       R"("up")", "PP", std::nullopt},
      {"the first failure is the text; every marker is given",
       R"([{"pointer": "/status", "equals": "ok"}, {"pointer": "/gone", "exists": true},
           {"pointer": "/count", "equals": 4}])",
       health, "PFF", "/gone does not exist"},
      {"of two members of one name the last counts",
       R"([{"pointer": "/a/b", "exists": true}, {"pointer": "/a", "equals": {}}])",
       R"({"a": {"b": 1}, "a": {}})", "FP", "/a/b does not exist"},
      {"nested pointers inside a kept value",
       R"([{"pointer": "/a", "exists": true}, {"pointer": "/a/b/1", "equals": true}])",
       R"({"a": {"b": [false, true]}})", "PP", std::nullopt},
      {"a long value is cut in the text", R"([{"pointer": "/s", "equals": "short"}])",
       "{\"s\": \"" + std::string(500, 'x') + "\"}", "F",
       "/s is \"" + std::string(199, 'x') + "..., expected \"short\""},
      {"not JSON", R"([{"pointer": "/status", "equals": "ok"}])", "Service healthy", std::nullopt,
       "The body is not JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: 'S'"},
      {"an empty body", R"([{"pointer": "", "exists": true}])", "", std::nullopt,
       "The body is not JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"trailing text", R"([{"pointer": "", "exists": true}])", "{} x", std::nullopt,
       "The body is not JSON: parse error at line 1, column 4: syntax error while parsing value - "
       "invalid literal; last read: '{} x'; expected end of input"},
      {"512 levels are read", R"([{"pointer": "/0", "exists": true}])",
       std::string(512, '[') + std::string(512, ']'), "P", std::nullopt},
      {"513 are not", R"([{"pointer": "/0", "exists": true}])",
       std::string(513, '[') + std::string(513, ']'), std::nullopt,
       "The body nests deeper than 512 levels"},
      {"a million brackets", R"([{"pointer": "", "exists": true}])", std::string(1'000'000, '['),
       std::nullopt, "The body nests deeper than 512 levels"},
      {"deep inside a kept value", R"([{"pointer": "/a", "exists": true}])",
       "{\"a\": " + std::string(100'000, '['), std::nullopt,
       "The body nests deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Conditions run(c.conditions);
    const JsonOutcome out = run.over(c.body);
    EXPECT_EQ(out.failure, c.failure);
    // Both must agree on whether markers exist before either is dereferenced; a mismatch ends the
    // test here.
    ASSERT_EQ(out.held.has_value(), c.held.has_value());
    if (c.held) {
      EXPECT_EQ(*out.held, marks(c.held->c_str()));
    }
  }
}

TEST(HttpJsonTest, NoConditionsReadNothing) {
  const Conditions run("[]");
  // This body would give a "not JSON" failure if it were parsed at all.
  const JsonOutcome out = run.over("not JSON at all");
  // Tests that the optional is empty, which is not the same as holding an empty list of markers.
  EXPECT_FALSE(out.held);
  EXPECT_FALSE(out.failure);
}

TEST(HttpJsonTest, TheReadingStopsAtTheBudgetsDeadline) {
  const Conditions run(R"([{"pointer": "/0", "exists": true}])");
  std::string body = "[";
  // About 1.2 MB of small arrays, enough for the reading to have to look at the clock on its way.
  // The closing "0]" gives the last comma an element to precede, so the body is valid JSON and
  // only two levels deep; nothing but the deadline can end the reading early.
  for (int i = 0; i < 200'000; ++i) body += "[1,2],";
  body += "0]";
  // A budget made with a deadline long past still gives its least time; wait that out.
  SearchBudget budget(SystemClock().steady() - std::chrono::hours(1), SystemClock());
  while (!budget.past_deadline()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The exception is RegexError although the only condition is an exists test with no pattern: the
  // budget is the one used for searches, and reading the body reports its end the same way.
  EXPECT_THROW(http::run_json_checks(run.checks, body, budget), RegexError);
}

TEST(HttpJsonTest, EqualityOfValues) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers compare by value whatever their form, but not with booleans or texts. Member order in
  // objects is ignored; element order in arrays is not.
  const Case cases[] = {
      {"1", "1.0", true},
      {"-1", "-1", true},
      {"1", "true", false},
      {"\"1\"", "1", false},
      {R"({"a": 1, "b": [1, {"c": null}]})", R"({"b": [1, {"c": null}], "a": 1})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {"[1, 2]", "[2, 1]", false},
      {"[]", "{}", false},
      {"null", "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(http::json_equal(Value::parse(c.a), Value::parse(c.b)), c.equal);
    // Tried both ways round because a comparison that walks only the first object's members would
    // find {"a": 1} equal to {"a": 1, "b": 2} in one direction and not in the other.
    EXPECT_EQ(http::json_equal(Value::parse(c.b), Value::parse(c.a)), c.equal);
  }
}

}  // namespace
}  // namespace zelkor
