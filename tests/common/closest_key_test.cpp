#include "common/closest_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor {
namespace {

TEST(EditDistance, Table) {
  struct Case {
    std::string a, b;
    std::size_t distance;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"", "abc", 3},
      {"header", "headers", 1},
      {"tiemouts", "timeouts", 2},  // a swap is two edits
      {"kitten", "sitting", 3},
      {"retries", "retries", 0},
      {"Endpoint", "endpoint", 1},  // bytes, case-sensitive
      {"abc", "xyz", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance);
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance);
  }
}

TEST(ClosestKey, NearestWithinAThirdOfTheKey) {
  const std::vector<std::string> known = {"endpoint",      "timeouts", "retries", "banner_check",
                                          "banner_checks", "headers",  "send",    "body"};
  struct Case {
    const char* key;
    std::optional<std::string> nearest;
  };
  const std::vector<Case> cases = {
      {"header", "headers"},
      {"tiemouts", "timeouts"},  // 2 edits in 8 bytes
      {"retires", "retries"},    // 2 edits in 7 bytes
      {"endpoints", "endpoint"},
      {"Endpoint", "endpoint"},
      {"banner_chek", "banner_check"},
      // Of two keys equally near, the first in the list.
      {"banner_checkz", "banner_check"},
      {"retry", std::nullopt},  // 3 edits in 5 bytes
      {"sned", std::nullopt},   // 2 edits in 4 bytes: a third is 1
      {"bod", "body"},          // 1 edit in 3 bytes
      {"xy", std::nullopt},     // a key of two bytes has no neighbour
      {"completely_different", std::nullopt},
      {"", std::nullopt},
      {"send", "send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(closest_key(c.key, known), c.nearest);
  }
  EXPECT_EQ(closest_key("header", {}), std::nullopt);
  // A key far longer than any known one is answered without its table.
  EXPECT_EQ(closest_key(std::string(1 << 20, 'e'), known), std::nullopt);
}

}  // namespace
}  // namespace zelkor
