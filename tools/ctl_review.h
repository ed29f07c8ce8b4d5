#pragma once
// The review of check-store records that `validate` prints and `apply` runs before it writes
// anything: what the daemon would meet in each profile and endpoint record (records it cannot
// decode or use, profiles it skips, profile names used twice, endpoints it cannot dispatch, what
// their check types refuse, limits above their bounds, intervals that are none) and the warnings
// beside the problems (keys nothing reads, what a check type warns of, checks whose worst case is
// longer than their interval). Records come from the store or from files;
// nothing is probed. Pure but for the check types' own parses; one thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace zelkor::ctl {

// One record as the review meets it: its name ("profile:web", "endpoint:web") and the value the
// daemon would decode, or why there is none.
struct ReviewRecord {
  std::string name;
  std::optional<Value> value;  // nothing: an empty or vanished value, or `error`
  std::string error;           // why the value cannot be decoded, when it cannot
};

// What the review found, one line per problem or warning, naming the record.
struct Findings {
  struct Line {
    std::string record;
    std::string text;
    bool warning = false;
    bool unknown_key = false;  // a warning of a key that nothing reads
  };
  std::vector<Line> lines;
  std::size_t problems = 0;
  std::size_t warnings = 0;

  void add(const std::string& record, std::string text);
  void warn(const std::string& record, std::string text, bool unknown_key = false);
};

struct Review {
  Findings found;
  std::size_t profiles = 0;
  std::size_t endpoints = 0;
  std::size_t disabled = 0;  // endpoints not reviewed: the daemon does not check them
};

// The profiles in the store's order, as the daemon registers them (so that the profile that wins
// a shared name is the daemon's too), their lines sorted by record name; then every enabled
// endpoint record by name, against those profiles.
Review review_records(const std::vector<ReviewRecord>& profiles,
                      const std::vector<ReviewRecord>& endpoints);

// "2 profiles, 10 endpoints (1 disabled, not checked): 1 problem, 2 warnings", as validate ends.
std::string review_summary(const Review& review);

}  // namespace zelkor::ctl
