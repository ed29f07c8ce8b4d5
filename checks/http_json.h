#pragma once
// The HTTP check's JSON conditions: `json_checks` read once into conditions (an RFC 6901 pointer
// and one of equals, matches, exists), and their evaluation over the final body's text. The body
// is read as a stream of parser events that keeps only the values the pointers lead to, so
// neither a large body (no whole tree is built) nor a deep one (nesting is bounded, and the parser
// does not recurse) can exhaust a worker's memory or stack; the reading and the pattern searches
// are charged to the check's search budget. Pure; safe from any thread (a budget belongs to one).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/regex.h"
#include "common/value.h"

namespace zelkor::http {

// A body whose arrays and objects nest deeper than this fails its conditions, as a stored record
// that nests deeper is refused.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

struct JsonCondition {
  enum class Kind { equals, matches, exists };
  std::string pointer;              // as written
  std::vector<std::string> tokens;  // its reference tokens, "~1" and "~0" undone
  Kind kind = Kind::exists;
  const Value* expected = nullptr;  // equals: the value, in the check request
  std::optional<Regex> pattern;     // matches
  std::string pattern_text;
  bool exists = true;  // exists: whether the value must be there
};

struct JsonChecks {
  // json_checks is in the request: the probe record carries json_check_results.
  bool present = false;
  std::vector<JsonCondition> conditions;
};

// The conditions of `list` (the value of json_checks); each problem, in operators' words, is
// appended to `problems` in list order, and an entry with a problem is left out.
JsonChecks read_json_checks(const Value& list, std::vector<std::string>& problems);

// The reference tokens of an RFC 6901 pointer ("" is the whole document); nothing when the text
// is not one (it does not start with "/", or a "~" is not followed by 0 or 1).
std::optional<std::vector<std::string>> json_pointer_tokens(std::string_view pointer);

struct JsonOutcome {
  // One marker per condition, true where it held; nothing when the body could not be read as
  // JSON (then no condition ran).
  std::optional<std::vector<bool>> held;
  // The check's text of status 2: the first condition that failed, or why none could run;
  // nothing when every condition held.
  std::optional<std::string> failure;
};

// The conditions over `text`. RegexError when the budget runs out while the body is read ("time
// limit reached") or when a pattern's search fails (its limits or the budget).
JsonOutcome run_json_checks(const JsonChecks& checks, std::string_view text, SearchBudget& budget);

// Equality of JSON values: members of objects in any order, numbers by their value.
bool json_equal(const Value& a, const Value& b);

}  // namespace zelkor::http
