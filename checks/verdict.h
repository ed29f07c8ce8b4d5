#pragma once
// What the HTTP and TCP checks share in judging a record: the refusal of records they cannot
// use, the thresholds and the threshold-then-pattern precedence of the verdict, and the pattern
// lists with one marker per pattern, compiled through the thread's pattern cache. The texts that
// differ between the checks are each check's own, given here as rules. Safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "checks/regex.h"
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

// `warning` and `critical` under alert_thresholds/<name> of the check request, looked up in that
// order (MissingEntry for a key that is absent); InvalidArgument with the check's text for one
// that is not a number.
Thresholds read_thresholds(const Value& req, std::string_view name, const char* warning_error,
                           const char* critical_error);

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
// failed pattern turns even a critical time into 1. `markers` is null when no pattern checks
// ran, else an object whose `positive` and `negative` arrays may hold `fail`.
Verdict rate(double elapsed, const Thresholds& thresholds, const Value& markers, const Value& fail,
             const VerdictTexts& texts);

// --- pattern lists ---

// How a check reads, marks and words its pattern lists.
struct PatternRules {
  Regex::Mode mode;
  bool byte_markers;  // markers as one-byte byte strings, not text
  // InvalidArgument texts: a side that is not an array, a pattern that is not text.
  std::string (*not_array)(std::string_view side);
  const char* not_text;
  // Raises the check's error for the pattern at `index` of `side` that did not compile
  // (searched false) or whose search could not finish (searched true); should it return, the
  // error is raised as it is.
  void (*failed)(const RegexError& error, bool searched, std::string_view side, std::size_t index);
};

// The markers of the patterns under `positive` and `negative` of `lists`, both sides always in
// the result, a side `lists` lacks (or all, when it is no object) left empty: one marker per
// pattern in order, "P" when the expectation holds (found for positive, absent for negative),
// else "F". Every search is charged to `budget`.
Value run_pattern_lists(const Value& lists, std::string_view content, SearchBudget& budget,
                        const PatternRules& rules);

}  // namespace zelkor
