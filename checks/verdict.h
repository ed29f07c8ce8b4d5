#pragma once
// What the check types share in judging a record: the refusal of records they cannot use, the
// thresholds and the threshold-then-pattern precedence of the verdict, and the pattern lists,
// read once into compiled patterns (through the thread's pattern cache) and searched with one
// marker per pattern. The texts that differ between the types are each type's own, given here
// as rules. Safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check_result.h"
#include "checks/regex.h"
#include "checks/request_fields.h"
#include "common/value.h"

namespace zelkor {

// Why a check refuses an endpoint record and its profile before it reads the check request.
enum class Refusal {
  none,
  records,   // the endpoint record or the profile is no object, or an empty one
  type,      // the profile's _type is not the check's
  endpoint,  // the endpoint record's own `endpoint` fails the check's rule
};

// Only the profile's own _type and the endpoint record's own `endpoint` are judged, never the
// overlay's; `endpoint_ok` is the check's rule for that value.
Refusal refusal(const Value& request, const Value& profile, std::string_view type,
                bool (*endpoint_ok)(const Value&));

// The operator's words for a refusal other than none: why, and `raised`, what the check raises.
std::string refusal_text(Refusal refusal, std::string_view type, std::string_view raised);

// --- the verdict after a probe that reached the service ---

struct Thresholds {
  double warning = 0.0;
  double critical = 0.0;
};

// How a check type words and reads one pair of thresholds.
struct ThresholdRules {
  const char* warning_error;   // InvalidArgument when `warning` is not a number
  const char* critical_error;  // ... `critical`
  const char* unit;            // "a number of <unit>" in the notes
};

// `warning` and `critical` under alert_thresholds/<name> of the check request, looked up in that
// order: MissingEntry for a key that is absent, InvalidArgument with the rules' text for one
// that is not a number. Each problem is noted unless `noted` is false.
Field<Thresholds> read_thresholds(RequestReader& reader, const char* name,
                                  const ThresholdRules& rules, bool noted = true);

struct Verdict {
  int rc = 0;
  std::string text;
};

// How a check words its verdict where the texts differ.
struct VerdictTexts {
  const char* normal;
  // A time above the warning or the critical threshold, given the time and that threshold.
  std::string (*warning)(double elapsed, double threshold);
  std::string (*critical)(double elapsed, double threshold);
};

// The texts both checks give for failed patterns.
inline constexpr const char* TEXT_POSITIVE_FAILED = "One or more positive content checks failed";
inline constexpr const char* TEXT_NEGATIVE_FAILED = "One or more negative content checks failed";

// Later rules overwrite earlier ones: a time above `warning` is 1, above `critical` 2 (strictly
// above); then a failed positive pattern is 1, a failed negative one 1 with its own text. So a
// failed pattern turns even a critical time into 1. `markers` is null when no pattern checks ran.
Verdict rate(double elapsed, const Thresholds& thresholds, const PatternMarkers* markers,
             const VerdictTexts& texts);

// --- pattern lists ---

// One pattern of a list as read: its text (null when it is not text) and its compiled form, or
// PCRE2's message when it does not compile.
struct PatternEntry {
  const std::string* text = nullptr;
  std::optional<Regex> compiled;
  std::string compile_error;
};

// One side of the pattern lists: the value under `positive` or `negative` (null when absent)
// and, when it is an array, its patterns in order.
struct PatternSide {
  const Value* value = nullptr;
  std::vector<PatternEntry> entries;

  bool present() const { return value != nullptr; }
  bool is_array() const { return value != nullptr && value->is_array(); }
};

struct PatternLists {
  PatternSide positive;
  PatternSide negative;
};

// The sides of `lists` (both absent when it is no object), compiled in `mode`. The values stay
// in `lists`, which must outlive the result.
PatternLists read_pattern_lists(const Value& lists, Regex::Mode mode);

// Notes what is wrong with one side as operators see it: "<where> must be an array of patterns",
// "<where>[i] must be text", "<where>[i] "p" does not compile: ...".
void note_patterns(RequestReader& reader, const PatternSide& side, std::string_view where);

// How a check reads, marks and words its pattern lists.
struct PatternRules {
  // InvalidArgument texts: a side that is not an array, a pattern that is not text.
  std::string (*not_array)(std::string_view side);
  const char* not_text;
  // Raises the check's error for the pattern at `index` of `side` that did not compile
  // (searched false) or whose search could not finish (searched true); should it return, the
  // error is raised as it is.
  void (*failed)(const RegexError& error, bool searched, std::string_view side, std::size_t index);
};

// The markers of both sides, one per pattern in order, true when the expectation holds (found
// for positive, absent for negative); a side that is absent stays empty. Every search is charged
// to `budget`.
PatternMarkers run_pattern_lists(const PatternLists& lists, std::string_view content,
                                 SearchBudget& budget, const PatternRules& rules);

}  // namespace zelkor
