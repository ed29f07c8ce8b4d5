#pragma once
// Test support: a table of endpoint records and profile patches with the exact problems a check
// type's review gives for each (what zelkorctl validate lists). Header-only.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checks/check_handler.h"
#include "common/value.h"

namespace zelkor::test {

struct ProblemRow {
  const char* label;
  std::string record;   // the endpoint record, JSON
  std::string profile;  // a patch to the profile (a null value removes a key)
  std::optional<std::string> refused;
  std::vector<std::string> found;
};

// Each row's record under the profile that `profile` makes of its patch.
template <typename ProfileOf>
void expect_problem_rows(const CheckHandler& check, ProfileOf profile,
                         const std::vector<ProblemRow>& rows) {
  for (const ProblemRow& row : rows) {
    SCOPED_TRACE(row.label);
    const RecordProblems p = check.problems(Value::parse(row.record), profile(row.profile));
    EXPECT_EQ(p.refused, row.refused);
    EXPECT_EQ(p.found, row.found);
    EXPECT_EQ(p.empty(), !row.refused && row.found.empty());
  }
}

}  // namespace zelkor::test
